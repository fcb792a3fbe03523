// The retry sender: tries a failed request again after a randomised, exponentially growing delay,
// until it succeeds, the error is permanent, the time budget runs out, the request's context ends
// or the exporter shuts down.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/config/configretry/backoff.h"
#include "core/exporter/exporterhelper/internal/sender/sender.h"
#include "core/log/logger.h"

namespace kes::exporterhelper::internal {

// A failure after which the server asked for a pause: the retry sender waits at least delay.
// Text: "Throttle (<delay>), error: <cause>"; unwrapping gives the cause.
class ThrottleRetry final : public WrappedError {
 public:
  ThrottleRetry(Error cause, std::chrono::nanoseconds delay);
  std::chrono::nanoseconds delay() const { return delay_; }

 private:
  std::chrono::nanoseconds delay_;
};

Error NewThrottleRetry(const Error& err, std::chrono::nanoseconds delay);

// The delays of one send: each drawn uniformly around the current base, which grows by the
// multiplier up to the maximum interval.
class BackOff {
 public:
  // uniform gives a number in [0, 1).
  BackOff(const configretry::BackOffConfig& cfg, std::function<double()> uniform);
  std::chrono::nanoseconds Next();

 private:
  double base_;
  const double factor_;
  const double multiplier_;
  const double max_;
  std::function<double()> uniform_;
};

class RetrySender final : public sender::Sender {
 public:
  // uniform: the random source of the delays (a per-thread generator when not given).
  RetrySender(configretry::BackOffConfig cfg, log::Logger logger, std::shared_ptr<sender::Sender> next,
              std::function<double()> uniform = nullptr);

  Error Send(const Context& ctx, const request::RequestPtr& req) override;
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  // Ends every current and later wait at once with the shutdown error.
  Error Shutdown(const Context& ctx) override;

 private:
  enum class Woken { kElapsed, kStopped, kContextDone };
  Woken Wait(const Context& ctx, std::chrono::nanoseconds d);

  const configretry::BackOffConfig cfg_;
  log::Logger logger_;
  std::shared_ptr<sender::Sender> next_;
  std::function<double()> uniform_;

  std::mutex mu_;
  bool stopped_ = false;
  std::list<CancelFunc> waiters_;
};

}  // namespace kes::exporterhelper::internal

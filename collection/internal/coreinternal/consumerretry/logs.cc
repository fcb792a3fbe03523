/*
 * Passes log batches on to the next consumer and, with retry on, loops on the calling thread until
 * the batch is accepted or given up. LogsConsumer makes a fresh BackOff for each call, which
 * supplies the waits and tracks the time budget. After a failure the loop first rules out
 * permanent errors, then narrows the batch to what is left, then asks for a wait, and sleeps on
 * the context so that cancelling ends it. Each attempt and each planned retry is also recorded as
 * an event on the caller's span.
 */
#include "collection/internal/coreinternal/consumerretry/logs.h"

#include <algorithm>
#include <random>

#include "core/base/text.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/log/field.h"
#include "core/telemetryapi/trace.h"

namespace kes::consumerretry {
namespace {

constexpr double kRandomizationFactor = 0.5;
constexpr double kMultiplier = 1.5;

// The exponential back-off of one call.
class BackOff {
 public:
  explicit BackOff(const Config& cfg) : cfg_(cfg), current_(cfg.InitialInterval), start_(std::chrono::steady_clock::now()) {}

  // The next wait (the current interval within +-50 %), growing the interval; false when the wait
  // would run past the time budget.
  bool Next(std::chrono::nanoseconds* wait) {
    // One generator per thread, so concurrent calls need no lock around it.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const double cur = static_cast<double>(current_.count());
    // With a current interval of 1 s the wait falls between 0.5 s and 1.5 s; the next interval is
    // 1.5 s, giving 0.75 s to 2.25 s.
    std::uniform_real_distribution<double> dist(cur - kRandomizationFactor * cur, cur + kRandomizationFactor * cur);
    *wait = std::chrono::nanoseconds(static_cast<int64_t>(dist(rng)));
    // The cap holds the interval, not the wait: at a 30 s maximum a wait can still reach 45 s. An
    // initial interval of zero stays zero, since growth only multiplies.
    current_ = std::min(std::chrono::nanoseconds(static_cast<int64_t>(cur * kMultiplier)), cfg_.MaxInterval);
    if (cfg_.MaxElapsedTime.count() == 0) return true;
    // The coming wait counts against the budget, so the loop gives up before a sleep it could not
    // use: with 5 min allowed, 4 min 50 s gone and a 20 s wait, this is false. The time spent
    // inside the next consumer counts too.
    return std::chrono::steady_clock::now() - start_ + *wait <= cfg_.MaxElapsedTime;
  }

 private:
  // A reference, so the Config must outlive this object; ConsumeLogs binds it to the consumer's
  // own copy.
  const Config& cfg_;
  std::chrono::nanoseconds current_;
  std::chrono::steady_clock::time_point start_;
};

class LogsConsumer final : public consumer::Logs {
 public:
  LogsConsumer(const Config& cfg, log::Logger logger, std::shared_ptr<consumer::Logs> next)
      : next_(std::move(next)), cfg_(cfg), logger_(std::move(logger)) {}

  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }

  Error ConsumeLogs(const Context& ctx, const plog::Logs& logs) override {
    if (!cfg_.Enabled) {
      Error err = next_->ConsumeLogs(ctx, logs);
      if (err) {
        logger_.Error("ConsumeLogs() failed. Enable retry_on_failure to slow down reading logs and avoid dropping.",
                      log::Err(err));
      }
      return err;
    }
    BackOff backoff(cfg_);
    std::shared_ptr<telemetry::Span> span = telemetry::SpanFromContext(ctx);
    plog::Logs current = logs;
    for (int64_t retry_num = 0;; ++retry_num) {
      span->AddEvent("Sending logs.", {telemetry::attribute::Int64("retry_num", retry_num)});
      Error err = next_->ConsumeLogs(ctx, current);
      if (!err) return err;
      if (consumererror::IsPermanent(err)) {
        logger_.Error("ConsumeLogs() failed. The error is not retryable. Dropping data.", log::Err(err),
                      log::Int64("dropped_items", current.LogRecordCount()));
        return err;
      }
      // Only the part still to be sent is offered again.
      if (const auto* partial = errors::As<consumererror::Logs>(err)) current = partial->Data();
      std::chrono::nanoseconds wait;
      if (!backoff.Next(&wait)) {
        logger_.Error("Max elapsed time expired. Dropping data.", log::Err(err),
                      log::Int64("dropped_items", current.LogRecordCount()));
        return err;
      }
      const std::string interval = text::FormatDuration(wait);
      span->AddEvent("ConsumeLogs() failed. Will retry the request after interval.",
                     {telemetry::attribute::String("interval", interval), telemetry::attribute::String("error", err.Message())});
      logger_.Debug("ConsumeLogs() failed. Will retry the request after interval.", log::Err(err),
                    log::String("interval", interval), log::Int64("logs_count", current.LogRecordCount()));
      // A true result means the context ended during the wait; the last failure stays attached as
      // the cause.
      if (ctx.WaitFor(wait)) return WithCause("context is cancelled or timed out " + err.Message(), err);
    }
  }

 private:
  std::shared_ptr<consumer::Logs> next_;
  const Config cfg_;
  log::Logger logger_;
};

}  // namespace

std::shared_ptr<consumer::Logs> NewLogs(const Config& cfg, log::Logger logger, std::shared_ptr<consumer::Logs> next) {
  return std::make_shared<LogsConsumer>(cfg, std::move(logger), std::move(next));
}

}  // namespace kes::consumerretry

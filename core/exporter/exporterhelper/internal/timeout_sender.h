// The timeout of each export attempt.
#pragma once

#include <chrono>
#include <memory>

#include "core/base/error.h"
#include "core/confmap/confmap.h"
#include "core/exporter/exporterhelper/internal/sender/sender.h"

namespace kes::exporterhelper::internal {

struct TimeoutConfig {
  // 0: no timeout.
  std::chrono::nanoseconds Timeout{};

  template <class V>
  void Visit(V& v) {
    v("timeout", Timeout);
  }
  // "'timeout' must be non-negative"
  Error Validate() const;
};

// 5s.
TimeoutConfig NewDefaultTimeoutConfig();

// Gives next a context whose deadline is at most the timeout from now (an earlier deadline of the
// caller stays), and ends that context when next returns.
class TimeoutSender final : public sender::Sender {
 public:
  TimeoutSender(TimeoutConfig cfg, std::shared_ptr<sender::Sender> next) : cfg_(cfg), next_(std::move(next)) {}
  Error Send(const Context& ctx, const request::RequestPtr& req) override;
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  TimeoutConfig cfg_;
  std::shared_ptr<sender::Sender> next_;
};

}  // namespace kes::exporterhelper::internal

/*
 * Puts a deadline on each send before handing it to the next sender.
 */
#include "core/exporter/exporterhelper/internal/timeout_sender.h"

namespace kes::exporterhelper::internal {

Error TimeoutConfig::Validate() const {
  if (Timeout.count() < 0) return NewError("'timeout' must be non-negative");
  return Error();
}

TimeoutConfig NewDefaultTimeoutConfig() { return TimeoutConfig{std::chrono::seconds(5)}; }

Error TimeoutSender::Send(const Context& ctx, const request::RequestPtr& req) {
  // Validate rejects negative values; here they act like 0, and the caller's context goes on
  // unchanged.
  if (cfg_.Timeout.count() <= 0) return next_->Send(ctx, req);
  auto [tctx, cancel] = WithTimeout(ctx, cfg_.Timeout);
  Error err = next_->Send(tctx, req);
  // Runs on success and failure alike, once next has returned.
  cancel();
  return err;
}

}  // namespace kes::exporterhelper::internal

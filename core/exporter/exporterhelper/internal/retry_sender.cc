/*
 * Resends a failed request until it succeeds or a stop condition is met. Send draws each delay
 * from its own BackOff, checks the time limits before sleeping, and sleeps in Wait. Wait and
 * Shutdown share the stop flag and the list of cancel functions under one mutex, which is how a
 * shutdown reaches sends that are asleep.
 */
#include "core/exporter/exporterhelper/internal/retry_sender.h"

#include <algorithm>
#include <random>

#include "core/base/text.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/telemetryapi/trace.h"

namespace kes::exporterhelper::internal {

namespace {

double ThreadUniform() {
  // One generator per thread, so concurrent sends need no lock to draw.
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

// The cause is copied, not moved: its message is read in the same argument list, whose evaluation
// order is not fixed.
ThrottleRetry::ThrottleRetry(Error cause, std::chrono::nanoseconds delay)
    : WrappedError("Throttle (" + text::FormatDuration(delay) + "), error: " + cause.Message(), cause), delay_(delay) {}

Error NewThrottleRetry(const Error& err, std::chrono::nanoseconds delay) {
  return MakeError<ThrottleRetry>(err, delay);
}

BackOff::BackOff(const configretry::BackOffConfig& cfg, std::function<double()> uniform)
    : base_(static_cast<double>(cfg.InitialInterval.count())),
      factor_(cfg.RandomizationFactor),
      multiplier_(cfg.Multiplier),
      max_(static_cast<double>(cfg.MaxInterval.count())),
      uniform_(std::move(uniform)) {}

std::chrono::nanoseconds BackOff::Next() {
  double d = base_;
  if (factor_ != 0) {
    const double delta = factor_ * base_;
    const double lo = base_ - delta;
    // With base 5s and factor 0.5 the range starts at 2.5s and spans 5s, so a draw of 0.25 gives
    // 3.75s.
    d = lo + uniform_() * (2 * delta);
  }
  const double next = base_ * multiplier_;
  // The cap holds for the base, not the drawn delay: at a base of 30s and factor 0.5 a delay can
  // come close to 45s.
  base_ = next >= max_ ? max_ : next;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

RetrySender::RetrySender(configretry::BackOffConfig cfg, log::Logger logger, std::shared_ptr<sender::Sender> next,
                         std::function<double()> uniform)
    : cfg_(cfg),
      logger_(std::move(logger)),
      next_(std::move(next)),
      uniform_(uniform ? std::move(uniform) : std::function<double()>(ThreadUniform)) {}

Error RetrySender::Send(const Context& ctx, const request::RequestPtr& req) {
  using Clock = Context::Clock;
  // Fixed before the first attempt, so time spent inside next_->Send uses up the budget too.
  // Without a positive MaxElapsedTime it stays empty and sets no limit.
  std::optional<Clock::time_point> budget_end;
  if (cfg_.MaxElapsedTime.count() > 0) {
    budget_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(cfg_.MaxElapsedTime);
  }
  auto span = telemetry::SpanFromContext(ctx);
  BackOff backoff(cfg_, uniform_);
  request::RequestPtr current = req;
  for (int64_t attempt = 0;; ++attempt) {
    span->AddEvent("Sending request.", {telemetry::attribute::Int64("retry_num", attempt)});
    Error err = next_->Send(ctx, current);
    if (!err) return Error();
    if (consumererror::IsPermanent(err)) return WithCause("not retryable error: " + err.Message(), err);
    // Narrows the next attempt to what the handler says remains; a request that is no ErrorHandler
    // is sent again whole.
    if (auto* h = dynamic_cast<request::ErrorHandler*>(current.get())) current = h->OnError(err);

    std::chrono::nanoseconds delay = backoff.Next();
    if (const auto* t = errors::As<ThrottleRetry>(err)) delay = std::max(delay, t->delay());
    // Both limits are compared with the wake-up time, so a wait that would outlast them fails now
    // instead of sleeping first.
    const auto wake_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    if (budget_end && *budget_end < wake_at) return WithCause("no more retries left: " + err.Message(), err);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < wake_at) {
      return WithCause("request will be cancelled before next retry: " + err.Message(), err);
    }
    const std::string interval = text::FormatDuration(delay);
    span->AddEvent(
        "Exporting failed. Will retry the request after interval.",
        {telemetry::attribute::String("interval", interval), telemetry::attribute::String("error", err.Message())});
    logger_.Info("Exporting failed. Will retry the request after interval.", log::Err(err),
                 log::String("interval", interval));
    switch (Wait(ctx, delay)) {
      case Woken::kElapsed:
        break;
      case Woken::kStopped:
        return experr::NewShutdownErr(err);
      case Woken::kContextDone:
        return WithCause("request is cancelled or timed out: " + err.Message(), err);
    }
  }
}

RetrySender::Woken RetrySender::Wait(const Context& ctx, std::chrono::nanoseconds d) {
  auto [wctx, cancel] = WithCancel(ctx);
  std::list<CancelFunc>::iterator it;
  {
    // Checking the flag and registering under one lock leaves no gap: Shutdown either finds this
    // cancel function in the list or has already set the flag seen here.
    std::lock_guard lk(mu_);
    if (stopped_) return Woken::kStopped;
    waiters_.push_front(cancel);
    it = waiters_.begin();
  }
  wctx.WaitFor(d);
  std::lock_guard lk(mu_);
  waiters_.erase(it);
  // Tested before the context, so shutdown wins when both happened. The next test asks ctx rather
  // than wctx, because Shutdown cancels wctx as well.
  if (stopped_) return Woken::kStopped;
  if (ctx.Done()) return Woken::kContextDone;
  return Woken::kElapsed;
}

Error RetrySender::Shutdown(const Context&) {
  std::list<CancelFunc> waiters;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Copied rather than moved out, because each sleeping Wait still holds an iterator into
    // waiters_ and erases its own entry.
    waiters = waiters_;
  }
  // Runs without the lock, which the woken waits need to remove their entries.
  for (auto& w : waiters) w();
  return Error();
}

}  // namespace kes::exporterhelper::internal

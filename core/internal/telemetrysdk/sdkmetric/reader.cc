/*
 * Connects readers to the producer they collect from, either when asked or on a background thread
 * that passes the data to an exporter. Registration stores the producer once as a weak reference.
 * A collection turns it into a shared pointer under mu_ and produces after releasing that lock, so
 * the producer stays alive meanwhile and callbacks do not run under mu_. After Shutdown, Collect
 * and ForceFlush on the periodic reader fail, but its own last export still goes through.
 */
#include "core/internal/telemetrysdk/sdkmetric/reader.h"

namespace kes::sdkmetric {

const Error& ErrReaderShutdown() {
  static const Error e = NewError("reader is shutdown");
  return e;
}

const Error& ErrReaderNotRegistered() {
  static const Error e = NewError("reader is not registered");
  return e;
}

Temporality CumulativeTemporality(InstrumentKind) { return Temporality::kCumulative; }

Temporality DeltaTemporality(InstrumentKind k) {
  switch (k) {
    case InstrumentKind::kCounter:
    case InstrumentKind::kHistogram:
    case InstrumentKind::kObservableCounter:
      return Temporality::kDelta;
    // Takes in both gauge kinds as well as the up-down counters.
    default:
      return Temporality::kCumulative;
  }
}

Temporality LowMemoryTemporality(InstrumentKind k) {
  return k == InstrumentKind::kCounter || k == InstrumentKind::kHistogram ? Temporality::kDelta
                                                                          : Temporality::kCumulative;
}

Aggregation DefaultAggregation(InstrumentKind k) {
  switch (k) {
    case InstrumentKind::kCounter:
    case InstrumentKind::kUpDownCounter:
    case InstrumentKind::kObservableCounter:
    case InstrumentKind::kObservableUpDownCounter:
      return Aggregation::Sum();
    case InstrumentKind::kHistogram:
      return Aggregation{Aggregation::Kind::kExplicitBucketHistogram};
    case InstrumentKind::kGauge:
    case InstrumentKind::kObservableGauge:
      return Aggregation::LastValue();
  }
  return Aggregation::Drop();
}

namespace {

// The registered flag is never cleared, not even by Shutdown, so a reader cannot move to a second
// provider.
Error RegisterOnce(std::mutex& mu, bool& registered, bool shutdown, std::weak_ptr<Producer>& slot,
                   std::weak_ptr<Producer> producer) {
  std::lock_guard lock(mu);
  if (shutdown) return ErrReaderShutdown();
  if (registered) return NewError("reader is already registered with a meter provider");
  registered = true;
  slot = std::move(producer);
  return Error();
}

}  // namespace

ManualReader::ManualReader(TemporalitySelector temporality, AggregationSelector aggregation)
    : temporality_(std::move(temporality)), aggregation_(std::move(aggregation)) {}

Error ManualReader::Register(std::weak_ptr<Producer> producer) {
  return RegisterOnce(mu_, registered_, shutdown_, producer_, std::move(producer));
}

Error ManualReader::Collect(const Context& ctx, ResourceMetrics& out) {
  std::shared_ptr<Producer> p;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return ErrReaderShutdown();
    if (!registered_) return ErrReaderNotRegistered();
    p = producer_.lock();
  }
  // An expired producer means its provider is gone, which is reported like a shutdown.
  if (!p) return ErrReaderShutdown();
  return p->Produce(ctx, out);
}

Error ManualReader::Shutdown(const Context&) {
  std::lock_guard lock(mu_);
  if (shutdown_) return ErrReaderShutdown();
  shutdown_ = true;
  producer_.reset();
  return Error();
}

PeriodicReader::PeriodicReader(std::shared_ptr<Exporter> exporter, PeriodicReaderOptions opts)
    : exporter_(std::move(exporter)), opts_(std::move(opts)) {
  // Zero or negative settings fall back to the defaults; such an interval would otherwise make Run
  // export without pause.
  if (opts_.interval.count() <= 0) opts_.interval = std::chrono::milliseconds(60000);
  if (opts_.timeout.count() <= 0) opts_.timeout = std::chrono::milliseconds(30000);
}

PeriodicReader::~PeriodicReader() {
  bool running;
  {
    std::lock_guard lock(mu_);
    // Copied out because Shutdown locks mu_ itself and would deadlock if called with it held.
    running = !shutdown_;
  }
  if (running) Shutdown(Context()).IgnoreError();
}

Error PeriodicReader::Register(std::weak_ptr<Producer> producer) {
  if (Error e = RegisterOnce(mu_, registered_, shutdown_, producer_, std::move(producer))) return e;
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  return Error();
}

void PeriodicReader::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    // The predicate is always false, so the wait ends only after the interval or on a stop
    // request, and the next check tells them apart.
    if (cv_.wait_for(lock, st, opts_.interval, [] { return false; })) break;
    if (st.stop_requested()) break;
    // CollectAndExport locks mu_ itself, and an export may last as long as the timeout.
    lock.unlock();
    auto [ctx, cancel] = WithTimeout(Context(), opts_.timeout);
    Error e = CollectAndExport(ctx);
    cancel();
    if (e && opts_.on_error) opts_.on_error(e);
    lock.lock();
  }
}

Error PeriodicReader::Collect(const Context& ctx, ResourceMetrics& out) {
  std::shared_ptr<Producer> p;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return ErrReaderShutdown();
    if (!registered_) return ErrReaderNotRegistered();
    p = producer_.lock();
  }
  if (!p) return ErrReaderShutdown();
  return p->Produce(ctx, out);
}

// Does not check shutdown_, because Shutdown sets that flag before calling here for the last
// export.
Error PeriodicReader::CollectAndExport(const Context& ctx) {
  std::shared_ptr<Producer> p;
  {
    std::lock_guard lock(mu_);
    if (!registered_) return ErrReaderNotRegistered();
    p = producer_.lock();
  }
  if (!p) return Error();
  // Held across producing and exporting, so batches reach the exporter in the order they were
  // collected.
  std::lock_guard exporting(export_mu_);
  ResourceMetrics rm;
  Error collect_err = p->Produce(ctx, rm);
  if (rm.scope_metrics.empty()) return collect_err;
  return Join({collect_err, exporter_->Export(ctx, rm)}, "\n");
}

Error PeriodicReader::ForceFlush(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return ErrReaderShutdown();
  }
  // A braced list is evaluated left to right, so the export comes before the flush, which happens
  // even if the export failed.
  return Join({CollectAndExport(ctx), exporter_->ForceFlush(ctx)}, "\n");
}

Error PeriodicReader::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return ErrReaderShutdown();
    // Set first, so that of several Shutdown calls only one goes on to join the thread.
    shutdown_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    // Must run without mu_, which the thread needs to leave its wait.
    thread_.join();
  }
  Context c = ctx;
  CancelFunc cancel = [] {};
  // Bounds the last export only when the caller set no deadline.
  if (!ctx.Deadline()) std::tie(c, cancel) = WithTimeout(ctx, opts_.timeout);
  Error last = CollectAndExport(c);
  cancel();
  {
    std::lock_guard lock(mu_);
    producer_.reset();
  }
  // Uses the caller's ctx, since c may already be cancelled.
  return Join({last, exporter_->Shutdown(ctx)}, "\n");
}

}  // namespace kes::sdkmetric

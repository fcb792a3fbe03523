/*
 * Carries records from loggers to exporters. A provider and its loggers share one State with the
 * resource, the processors and the shutdown flag; Emit completes a record and passes it to each
 * processor in turn. The simple processor exports within the caller's Emit, while the batch
 * processor queues for a worker. Shutdown sets the flag first and then closes the processors, so
 * new records stop before the exporters go away.
 */
#include <atomic>
#include <mutex>

#include "core/internal/telemetrysdk/sdklog/sdklog.h"

namespace kes::sdklog {

// Shared ownership lets a logger outlive its provider: it then finds the flag set and drops its
// records. The processor list is filled in the provider's constructor and not changed afterwards,
// so it is read without a lock.
struct Logger::State {
  std::shared_ptr<const sdkresource::Resource> resource;
  std::vector<std::shared_ptr<Processor>> processors;
  std::atomic<bool> shutdown{false};
};

namespace {

class SimpleProcessor final : public Processor {
 public:
  SimpleProcessor(std::shared_ptr<Exporter> exporter, sdkbatch::ErrorHandler on_error)
      : exporter_(std::move(exporter)), on_error_(std::move(on_error)) {}
  void OnEmit(const Context& ctx, const ExportRecord& r) override {
    // Held through the export, which keeps calls to the exporter one at a time and makes Shutdown
    // wait for a running one. on_error also runs under this lock, so it must not call back into
    // this processor.
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    Error e = exporter_->Export(ctx, std::span<const ExportRecord>(&r, 1));
    if (e && on_error_) on_error_(e);
  }
  Error ForceFlush(const Context& ctx) override {
    std::lock_guard lock(mu_);
    return shutdown_ ? Error() : exporter_->ForceFlush(ctx);
  }
  Error Shutdown(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (shutdown_) return Error();
    // Set before the exporter is called, so a failed shutdown is reported once and not tried
    // again.
    shutdown_ = true;
    return exporter_->Shutdown(ctx);
  }

 private:
  std::shared_ptr<Exporter> exporter_;
  sdkbatch::ErrorHandler on_error_;
  std::mutex mu_;
  bool shutdown_ = false;
};

class BatchProcessor final : public Processor {
 public:
  // The worker's callback takes its own reference from exporter_, not from the parameter, which
  // has been moved from by then. This relies on exporter_ being declared before worker_.
  BatchProcessor(std::shared_ptr<Exporter> exporter, sdkbatch::Options opts, sdkbatch::ErrorHandler on_error)
      : exporter_(std::move(exporter)),
        worker_(opts,
                [exp = exporter_](const Context& ctx, std::vector<ExportRecord>& batch) {
                  return exp->Export(ctx, std::span<const ExportRecord>(batch));
                },
                std::move(on_error)) {}
  // The caller's context is dropped, since the export happens later and under the context that the
  // worker supplies.
  void OnEmit(const Context&, const ExportRecord& r) override { worker_.Enqueue(r); }
  // The braced list is evaluated from left to right: the worker hands its queue to the exporter
  // before the exporter is flushed. Both run even if the first fails, and their errors are joined.
  Error ForceFlush(const Context& ctx) override { return Join({worker_.ForceFlush(ctx), exporter_->ForceFlush(ctx)}, "\n"); }
  Error Shutdown(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (shutdown_) return Error();
    shutdown_ = true;
    // The same order matters here, because the worker may still export what it holds and needs an
    // exporter that is open.
    return Join({worker_.Shutdown(ctx), exporter_->Shutdown(ctx)}, "\n");
  }

 private:
  std::shared_ptr<Exporter> exporter_;
  sdkbatch::Worker<ExportRecord> worker_;
  std::mutex mu_;
  bool shutdown_ = false;
};

}  // namespace

std::shared_ptr<Processor> NewSimpleProcessor(std::shared_ptr<Exporter> exporter, sdkbatch::ErrorHandler on_error) {
  return std::make_shared<SimpleProcessor>(std::move(exporter), std::move(on_error));
}

std::shared_ptr<Processor> NewBatchProcessor(std::shared_ptr<Exporter> exporter, sdkbatch::Options opts,
                                             sdkbatch::ErrorHandler on_error) {
  return std::make_shared<BatchProcessor>(std::move(exporter), opts, std::move(on_error));
}

// A relaxed load is enough, as the flag publishes no other data; a record racing with Shutdown may
// still reach the processors.
bool Logger::Enabled() const { return !st_->processors.empty() && !st_->shutdown.load(std::memory_order_relaxed); }

void Logger::Emit(const Context& ctx, Record r) const {
  if (!Enabled()) return;
  // Zero stands for "not set"; a time given by the caller is kept.
  if (r.observed_timestamp == 0) {
    r.observed_timestamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  }
  // Built once and passed to all processors by const reference; one that keeps the record beyond
  // OnEmit has to copy it.
  ExportRecord er{std::move(r), scope_, st_->resource};
  for (const auto& p : st_->processors) p->OnEmit(ctx, er);
}

LoggerProvider::LoggerProvider(LoggerProviderOptions opts) : st_(std::make_shared<Logger::State>()) {
  st_->resource = std::make_shared<const sdkresource::Resource>(std::move(opts.resource));
  for (auto& p : opts.processors) {
    // Null entries are left out, so Enabled and HasProcessors need only look at whether the list
    // is empty.
    if (p) st_->processors.push_back(std::move(p));
  }
}

// Does nothing more if Shutdown was called before; otherwise its errors have nowhere to go and are
// ignored.
LoggerProvider::~LoggerProvider() { Shutdown(Context()).IgnoreError(); }

// Makes a new logger on each call, even for a name used before; they differ in scope but share the
// state.
std::shared_ptr<Logger> LoggerProvider::Logger(std::string_view name, const std::vector<telemetry::ScopeOption>& opts) {
  telemetry::ScopeConfig sc = telemetry::NewScopeConfig(opts);
  auto scope = std::make_shared<const sdkresource::InstrumentationScope>(sdkresource::InstrumentationScope{
      std::string(name), std::move(sc.version), std::move(sc.schema_url), std::move(sc.attributes)});
  return std::make_shared<sdklog::Logger>(st_, std::move(scope));
}

const sdkresource::Resource& LoggerProvider::Resource() const { return *st_->resource; }

bool LoggerProvider::HasProcessors() const { return !st_->processors.empty(); }

Error LoggerProvider::ForceFlush(const Context& ctx) {
  if (st_->shutdown.load()) return Error();
  std::vector<Error> errs;
  // A failing processor does not keep the later ones from being flushed; the errors are joined.
  for (const auto& p : st_->processors) errs.push_back(p->ForceFlush(ctx));
  return Join(errs, "\n");
}

Error LoggerProvider::Shutdown(const Context& ctx) {
  // The exchange lets exactly one caller through, even when several threads shut down at once; the
  // others return without waiting for it.
  if (st_->shutdown.exchange(true)) return Error();
  std::vector<Error> errs;
  for (const auto& p : st_->processors) errs.push_back(p->Shutdown(ctx));
  return Join(errs, "\n");
}

}  // namespace kes::sdklog

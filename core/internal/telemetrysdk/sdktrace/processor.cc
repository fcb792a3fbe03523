/*
 * Hands ended, sampled spans to an exporter, either one by one on the thread that ends the span or
 * in batches through a worker. Both processors drop unsampled spans and shut the exporter down
 * once, with later Shutdown calls returning no error. A mutex and a flag in each keep that single
 * shutdown.
 */
#include <mutex>

#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::sdktrace {

namespace {

class SimpleSpanProcessor final : public SpanProcessor {
 public:
  SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter, sdkbatch::ErrorHandler on_error)
      : exporter_(std::move(exporter)), on_error_(std::move(on_error)) {}
  void OnEnd(const SpanData& span) override {
    if (!span.span_context.IsSampled()) return;
    // Held through the export, so exports run one at a time and none starts after Shutdown.
    // on_error runs under it too and must not call back into this processor.
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    Error e = exporter_->Export(Context(), std::span<const SpanData>(&span, 1));
    if (e && on_error_) on_error_(e);
  }
  // Nothing is ever queued here: OnEnd returns only after the export.
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (shutdown_) return Error();
    shutdown_ = true;
    return exporter_->Shutdown(ctx);
  }

 private:
  std::shared_ptr<SpanExporter> exporter_;
  sdkbatch::ErrorHandler on_error_;
  std::mutex mu_;
  bool shutdown_ = false;
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, sdkbatch::Options opts, sdkbatch::ErrorHandler on_error)
      : exporter_(std::move(exporter)),
        worker_(opts,
                [exp = exporter_](const Context& ctx, std::vector<SpanData>& batch) {
                  return exp->Export(ctx, std::span<const SpanData>(batch));
                },
                std::move(on_error)) {}
  void OnEnd(const SpanData& span) override {
    if (span.span_context.IsSampled()) worker_.Enqueue(span);
  }
  Error ForceFlush(const Context& ctx) override { return worker_.ForceFlush(ctx); }
  Error Shutdown(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (shutdown_) return Error();
    shutdown_ = true;
    // A braced list is evaluated left to right, so the worker stops before the exporter it feeds,
    // and a worker error doesn't skip the exporter's shutdown.
    return Join({worker_.Shutdown(ctx), exporter_->Shutdown(ctx)}, "\n");
  }

 private:
  // Declared before worker_, whose export callback copies this pointer while being constructed.
  std::shared_ptr<SpanExporter> exporter_;
  sdkbatch::Worker<SpanData> worker_;
  std::mutex mu_;
  bool shutdown_ = false;
};

}  // namespace

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                                      sdkbatch::ErrorHandler on_error) {
  return std::make_shared<SimpleSpanProcessor>(std::move(exporter), std::move(on_error));
}

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, sdkbatch::Options opts,
                                                     sdkbatch::ErrorHandler on_error) {
  return std::make_shared<BatchSpanProcessor>(std::move(exporter), opts, std::move(on_error));
}

}  // namespace kes::sdktrace

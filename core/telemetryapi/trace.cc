/*
 * Keeps the current span in a Context and supplies the no-op tracer. ContextWithSpan stores both
 * the span and its span context; SpanFromContext reads both and returns the stored span only while
 * the two agree. The no-op tracer uses the same path, so its spans become current and still pass
 * on the parent's span context.
 */
#include "core/telemetryapi/trace.h"

namespace kes::telemetry {

namespace {

const ContextKey<std::shared_ptr<Span>> kSpanKey;

class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(trace::SpanContext sc) : sc_(std::move(sc)) {}
  void End() override {}
  bool IsRecording() const override { return false; }
  trace::SpanContext SpanContext() const override { return sc_; }
  void SetName(std::string_view) override {}
  void SetAttributes(const std::vector<attribute::KeyValue>&) override {}
  void AddEvent(std::string_view, const std::vector<attribute::KeyValue>&) override {}
  void RecordError(const Error&, const std::vector<attribute::KeyValue>&) override {}
  void SetStatus(StatusCode, std::string_view) override {}

 private:
  trace::SpanContext sc_;
};

class NoopTracer final : public Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string_view,
                                                  const SpanStartOptions& opts) override {
    // new_root drops the parent's identity, leaving an empty span context.
    trace::SpanContext sc = opts.new_root ? trace::SpanContext() : trace::SpanContextFromContext(parent);
    auto span = NewNonRecordingSpan(std::move(sc));
    return {ContextWithSpan(parent, span), span};
  }
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<telemetry::Tracer> Tracer(std::string_view, const std::vector<TracerOption>&) override {
    return tracer_;
  }

 private:
  // One tracer can serve every scope name because NoopTracer has no state.
  std::shared_ptr<telemetry::Tracer> tracer_ = std::make_shared<NoopTracer>();
};

}  // namespace

Context ContextWithSpan(const Context& parent, std::shared_ptr<Span> span) {
  // Must be read before span is moved below. A null span stores an empty span context, which hides
  // the parent's.
  trace::SpanContext sc = span ? span->SpanContext() : trace::SpanContext();
  return trace::ContextWithSpanContext(parent, std::move(sc)).WithValue(kSpanKey, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  const std::shared_ptr<Span>* s = ctx.Value(kSpanKey);
  trace::SpanContext sc = trace::SpanContextFromContext(ctx);
  // A later ContextWithSpanContext hides a stored span whose context differs.
  if (s != nullptr && *s && (*s)->SpanContext() == sc) return *s;
  // Reached when no span is stored, the stored one is null, or the contexts differ, so callers
  // never get a null pointer.
  return NewNonRecordingSpan(std::move(sc));
}

std::shared_ptr<Span> NewNonRecordingSpan(trace::SpanContext sc) { return std::make_shared<NonRecordingSpan>(std::move(sc)); }

std::shared_ptr<TracerProvider> NewNoopTracerProvider() { return std::make_shared<NoopTracerProvider>(); }

}  // namespace kes::telemetry

// The tracing API of the collector's own telemetry: a TracerProvider hands out Tracers by scope
// name; a Tracer starts Spans, and the current span travels in the Context. The span context is
// also stored where kes::trace::SpanContextFromContext finds it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/trace_context.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/scope.h"

namespace kes::telemetry {

enum class SpanKind : uint8_t { kUnspecified, kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode : uint8_t { kUnset, kError, kOk };

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<attribute::KeyValue> attributes;
  // Ignore any parent in the context.
  bool new_root = false;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual void End() = 0;
  virtual bool IsRecording() const = 0;
  virtual trace::SpanContext SpanContext() const = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void SetAttributes(const std::vector<attribute::KeyValue>& attrs) = 0;
  virtual void AddEvent(std::string_view name, const std::vector<attribute::KeyValue>& attrs = {}) = 0;
  // Adds an "exception" event with the error's text.
  virtual void RecordError(const Error& err, const std::vector<attribute::KeyValue>& attrs = {}) = 0;
  virtual void SetStatus(StatusCode code, std::string_view description = "") = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of the context's current span; returns the context that carries it.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string_view name,
                                                          const SpanStartOptions& opts = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<telemetry::Tracer> Tracer(std::string_view name, const std::vector<TracerOption>& opts = {}) = 0;
};

// A context whose current span is span.
Context ContextWithSpan(const Context& parent, std::shared_ptr<Span> span);
// The current span of ctx: the one stored by ContextWithSpan, or a non-recording span with the
// context's span context.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// A span that records nothing and carries the given span context.
std::shared_ptr<Span> NewNonRecordingSpan(trace::SpanContext sc);

// A provider whose tracers make non-recording spans that keep the parent's span context.
std::shared_ptr<TracerProvider> NewNoopTracerProvider();

}  // namespace kes::telemetry

// The trace side of the telemetry SDK: a tracer provider behind the telemetry API whose tracers
// start recording spans as the sampler decides, bounded by span limits; ended spans go to span
// processors that hand them to exporters one by one (simple) or in batches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/trace_context.h"
#include "core/telemetryapi/trace.h"
#include "core/internal/telemetrysdk/sdkbatch/batch.h"
#include "core/internal/telemetrysdk/sdkresource/resource.h"

namespace kes::sdktrace {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct Event {
  std::string name;
  uint64_t time = 0;
  std::vector<telemetry::attribute::KeyValue> attributes;
  uint32_t dropped_attributes = 0;
};

// An ended span as processors and exporters see it.
struct SpanData {
  std::string name;
  telemetry::SpanKind kind = telemetry::SpanKind::kInternal;
  trace::SpanContext span_context;
  // The parent's span context; invalid for a root span.
  trace::SpanContext parent;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  std::vector<telemetry::attribute::KeyValue> attributes;
  uint32_t dropped_attributes = 0;
  std::vector<Event> events;
  uint32_t dropped_events = 0;
  telemetry::StatusCode status = telemetry::StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const sdkresource::InstrumentationScope> scope;
  std::shared_ptr<const sdkresource::Resource> resource;
};

// Bounds on what one span keeps; a negative value means no bound.
struct SpanLimits {
  int attribute_count = 128;
  int attribute_value_length = -1;
  int event_count = 128;
  int event_attribute_count = 128;
  int link_count = 128;
  int link_attribute_count = 128;
};

enum class Decision : uint8_t { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  // The parent's span context (invalid for a root span).
  const trace::SpanContext& parent;
  const TraceID& trace_id;
  std::string_view name;
  telemetry::SpanKind kind;
  const std::vector<telemetry::attribute::KeyValue>& attributes;
};

struct SamplingResult {
  Decision decision = Decision::kDrop;
  std::vector<telemetry::attribute::KeyValue> attributes;
  trace::TraceState trace_state;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysSample();
std::shared_ptr<const Sampler> NeverSample();
// Samples a share of the traces decided by the trace id (the same decision for every span of a
// trace); ratio >= 1 samples all, <= 0 none.
std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio);
struct ParentBasedOptions {
  std::shared_ptr<const Sampler> remote_parent_sampled;      // default AlwaysSample
  std::shared_ptr<const Sampler> remote_parent_not_sampled;  // default NeverSample
  std::shared_ptr<const Sampler> local_parent_sampled;       // default AlwaysSample
  std::shared_ptr<const Sampler> local_parent_not_sampled;   // default NeverSample
};
// Root spans by root; spans with a parent by the sampler for the parent's kind.
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root, ParentBasedOptions opts = {});

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Never called concurrently by the processors of this package.
  virtual Error Export(const Context& ctx, std::span<const SpanData> spans) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called when a recording span ends; processors here export only sampled spans.
  virtual void OnEnd(const SpanData& span) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                                      sdkbatch::ErrorHandler on_error = nullptr);
std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, sdkbatch::Options opts,
                                                     sdkbatch::ErrorHandler on_error = nullptr);

// A tracer provider that takes span processors while it runs, as diagnostic pages need.
class RegisterableTracerProvider {
 public:
  virtual ~RegisterableTracerProvider() = default;
  // Adds a processor; spans that end from then on reach it. A processor already registered, a null
  // one, or any after Shutdown is ignored.
  virtual void RegisterSpanProcessor(std::shared_ptr<SpanProcessor> sp) = 0;
  // Removes a registered processor and shuts it down, returning the result of its Shutdown; a
  // processor not registered (or any after Shutdown) is left alone. A span ending on another thread
  // at the same moment may still reach it.
  virtual Error UnregisterSpanProcessor(const std::shared_ptr<SpanProcessor>& sp) = 0;
};

struct TracerProviderOptions {
  sdkresource::Resource resource;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  // Default: ParentBased(AlwaysSample()).
  std::shared_ptr<const Sampler> sampler;
  SpanLimits limits;
};

// Safe for concurrent use. Ending a span reads the processor list without a lock: registration
// publishes a new list and keeps the old one until the provider and its last span are gone, so a
// processor stays alive that long even after it is unregistered. Registration, unregistration,
// ForceFlush and Shutdown are serialised: ForceFlush reaches exactly the processors registered at
// that moment, and every processor is shut down once, by its unregistration or by Shutdown.
// A processor may call its provider back from a Shutdown that the provider's Shutdown started;
// it must not from its ForceFlush or from a Shutdown that its unregistration started.
class TracerProvider final : public telemetry::TracerProvider, public RegisterableTracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions opts);
  ~TracerProvider() override;

  std::shared_ptr<telemetry::Tracer> Tracer(std::string_view name,
                                            const std::vector<telemetry::TracerOption>& opts = {}) override;
  void RegisterSpanProcessor(std::shared_ptr<SpanProcessor> sp) override;
  Error UnregisterSpanProcessor(const std::shared_ptr<SpanProcessor>& sp) override;
  Error ForceFlush(const Context& ctx);
  // Shuts every registered processor down; spans started later do not record and spans ending
  // later reach no processor. A second call does nothing.
  Error Shutdown(const Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// New random identifiers (never all zero).
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace kes::sdktrace

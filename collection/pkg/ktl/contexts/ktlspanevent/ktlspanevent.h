// The span event context: KTL statements and conditions over one event of a span, with the span,
// its resource and instrumentation scope, a cache map of its own and an optional event index.
//
// Per event, a component takes a record with NewTransformContextPtr, evaluates its sequence on it
// and calls Close. A record belongs to one thread between the two calls; the pool may be used from
// any thread. Parsers and sequences are built once and shared by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::ktlspanevent {

struct WithEventIndex;

class TransformContext final : public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlspanevent.TransformContext";

  ptrace::SpanEvent GetSpanEvent() const { return span_event_; }
  ptrace::Span GetSpan() const { return span_; }
  pcommon::Resource GetResource() const { return resource_spans_.Resource(); }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_spans_.Scope(); }
  ptrace::ResourceSpans GetResourceSchemaURLItem() const { return resource_spans_; }
  ptrace::ScopeSpans GetScopeSchemaURLItem() const { return scope_spans_; }
  pcommon::Map GetCache() const { return cache_; }
  // The event's index: "no 'event_index' property has been set" without one, "found invalid value
  // for 'event_index'" for a negative one.
  Result<int64_t> GetEventIndex() const;

  // Forgets the views and the index, empties the cache and returns the record to the pool.
  void Close();

  // "resource", "scope", "span", "spanevent", "cache", then "event_index" when the record holds one.
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

  TransformContext() = default;
  TransformContext(const TransformContext&) = delete;
  TransformContext& operator=(const TransformContext&) = delete;

 private:
  template <class... Options>
  friend TransformContext* NewTransformContextPtr(ptrace::ResourceSpans, ptrace::ScopeSpans, ptrace::Span,
                                                  ptrace::SpanEvent, Options&&...);
  friend struct WithEventIndex;
  static TransformContext* Take();

  ptrace::ResourceSpans resource_spans_;
  ptrace::ScopeSpans scope_spans_;
  ptrace::Span span_;
  ptrace::SpanEvent span_event_;
  pcommon::OwnedMap cache_ = pcommon::NewMap();
  std::optional<int64_t> event_index_;
};

// A creation option that stores the event's index (read by the event_index path).
struct WithEventIndex {
  int64_t index;
  void operator()(TransformContext& t) const { t.event_index_ = index; }
};

// A record from the pool over the event, its span and containers; each option (a callable taking
// TransformContext&) is applied in order.
template <class... Options>
TransformContext* NewTransformContextPtr(ptrace::ResourceSpans resource_spans, ptrace::ScopeSpans scope_spans,
                                         ptrace::Span span, ptrace::SpanEvent span_event, Options&&... options) {
  TransformContext* t = TransformContext::Take();
  t->resource_spans_ = resource_spans;
  t->scope_spans_ = scope_spans;
  t->span_ = span;
  t->span_event_ = span_event;
  (std::forward<Options>(options)(*t), ...);
  return t;
}

using Parser = ktl::Parser<TransformContext>;
using Option = ktl::Option<TransformContext>;

// The span event context's parser: paths of the event, its span ("span."), resource, scope, the
// collector and the cache; the span enumeration symbols.
Result<Parser> NewParser(const std::map<std::string, Factory<TransformContext>>& functions,
                         component::TelemetrySettings settings, const std::vector<Option>& options = {});

// Requires every path to start with "spanevent", "span", "resource", "instrumentation_scope",
// "scope" or "kescol".
Option EnablePathContextNames();

StatementSequence<TransformContext> NewStatementSequence(const std::vector<Statement<TransformContext>>& statements,
                                                          component::TelemetrySettings settings,
                                                          const std::vector<StatementSequenceOption>& options = {});
ConditionSequence<TransformContext> NewConditionSequence(const std::vector<Condition<TransformContext>>& conditions,
                                                          component::TelemetrySettings settings,
                                                          const std::vector<ConditionSequenceOption>& options = {});
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktl::ktlspanevent

// The span event transform context: KTL statements and conditions over one event of a span, with
// the span, its resource and instrumentation scope and an optional event index.
//
// Paths (with EnablePathContextNames every path starts with `spanevent.`, `span.`, `resource.`,
// `instrumentation_scope.`, `scope.` or `kescol.`; without it the prefix `spanevent.` may be left
// out):
//   name                               text
//   time_unix_nano                     int64 nanoseconds; time as a time
//   attributes, attributes[<key>]...   the event's attributes (a live Map) or one entry
//   dropped_attributes_count           int64; a write stores the low 32 bits
//   event_index                        the index given with WithEventIndex ("no 'event_index'
//                                      property has been set" without one, "found invalid value
//                                      for 'event_index'" when negative); never written ("the
//                                      'event_index' path cannot be modified")
//   cache, cache[<key>]...             this record's scratch map, empty for every event
//   span.<path>                        the span that holds the event (see ktlspan.h)
//   resource.<path>, scope.<path>, instrumentation_scope.<path>, kescol.<path>
//                                      the owning resource and scope, the request
// Enum symbols: those of the span context (SPAN_KIND_*, STATUS_CODE_*).
//
// Records come from a per-thread pool: NewTransformContextPtr takes one, Close empties its cache
// and returns it. Pair every NewTransformContextPtr with exactly one Close; a closed record may be
// handed to another thread at once. A record is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktlspanevent {

class TransformContext final : public ctxcommon::TransformContextBase<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlspanevent.TransformContext";

  ptrace::SpanEvent GetSpanEvent() const { return span_event_; }
  ptrace::Span GetSpan() const { return span_; }
  pcommon::Resource GetResource() const { return resource_spans_.Resource(); }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_spans_.Scope(); }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return resource_spans_; }
  ctxcommon::SchemaURLItem GetScopeSchemaURLItem() const { return scope_spans_; }
  // The event's index: "no 'event_index' property has been set" without one, "found invalid value
  // for 'event_index'" for a negative one.
  Result<int64_t> GetEventIndex() const;

  // Called by the span's `events` path around a write of the whole list: when the held event is no
  // longer one of the span's events afterwards, the record keeps reading a detached copy of it
  // (the write freed the event it viewed).
  void BeforeEventsWrite();
  void AfterEventsWrite();

  // Forgets the event, its span and containers and the index, empties the cache (entries and
  // storage) and returns the record to the pool. The record must not be used afterwards. Inline: it
  // runs once per event.
  void Close() {
    resource_spans_ = ptrace::ResourceSpans();
    scope_spans_ = ptrace::ScopeSpans();
    span_ = ptrace::Span();
    span_event_ = ptrace::SpanEvent();
    event_index_.reset();
    detached_.reset();
    ReturnToPool();
  }

  // Writes "resource", "scope", "span", "spanevent", "cache", then "event_index" when the record
  // holds an index (negative ones too).
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend std::function<void(TransformContext&)> WithEventIndex(int64_t index);
  friend TransformContext* NewTransformContextPtr(ptrace::ResourceSpans, ptrace::ScopeSpans, ptrace::Span,
                                                  ptrace::SpanEvent,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  ptrace::ResourceSpans resource_spans_;
  ptrace::ScopeSpans scope_spans_;
  ptrace::Span span_;
  ptrace::SpanEvent span_event_;
  std::optional<int64_t> event_index_;
  std::optional<ptrace::OwnedSpanEventSlice> pending_;   // the copy taken before a write of `events`
  std::optional<ptrace::OwnedSpanEventSlice> detached_;  // what span_event_ views once it left the list
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the event, its span and containers, the options applied in order.
// Inline: it runs once per event on the data path.
inline TransformContext* NewTransformContextPtr(ptrace::ResourceSpans resource_spans, ptrace::ScopeSpans scope_spans,
                                                ptrace::Span span, ptrace::SpanEvent span_event,
                                                std::initializer_list<TransformContextOption> options = {}) {
  TransformContext* t = TransformContext::Take();
  t->resource_spans_ = resource_spans;
  t->scope_spans_ = scope_spans;
  t->span_ = span;
  t->span_event_ = span_event;
  for (const auto& o : options) o(*t);
  return t;
}
// The option that gives the record the event's index (the `event_index` path).
TransformContextOption WithEventIndex(int64_t index);

// The path-expression parser of the span event context (its own paths and `event_index`, `cache`,
// `span.`, `resource.`, `scope.`, `instrumentation_scope.`, `kescol.`).
ktl::PathExpressionParser<TransformContext> NewPathParser();
Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});
// Requires every path to start with `spanevent.`, `span.`, `resource.`, `instrumentation_scope.`,
// `scope.` or `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktlspanevent

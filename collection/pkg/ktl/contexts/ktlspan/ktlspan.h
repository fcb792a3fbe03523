// The span transform context: KTL statements and conditions over one span, with the resource and
// instrumentation scope that hold it.
//
// Paths (with EnablePathContextNames every path starts with `span.`, `resource.`,
// `instrumentation_scope.`, `scope.` or `kescol.`; without it the prefix `span.` may be left out):
//   trace_id, span_id, parent_span_id  the identifiers (values of their own type); `.string` gives
//                                      and takes them as hexadecimal text
//   trace_state                        the W3C tracestate text as stored (written unchecked)
//   trace_state["<key>"]               one member: "" when absent, nil when the text does not
//                                      parse; a write puts the member first (W3C rules, at most 32
//                                      members) and leaves the text alone when refused
//   name                               text
//   kind                               int64 (SPAN_KIND_*), written as the low 32 bits;
//                                      kind.string ("Server") and kind.deprecated_string
//                                      ("SPAN_KIND_SERVER") by name
//   start_time_unix_nano, end_time_unix_nano   int64 nanoseconds; start_time, end_time as times
//   attributes, attributes[<key>]...   the span's attributes (a live Map) or one entry
//   dropped_attributes_count, dropped_events_count, dropped_links_count
//                                      int64; a write stores the low 32 bits
//   events, links                      the lists (live views); a write copies a list in, nil
//                                      empties them
//   status                             the status record; status.code (STATUS_CODE_*, low 32 bits
//                                      written), status.message
//   flags                              int64 from 0 to 4294967295 ("value %d is out of range for
//                                      uint32" otherwise)
//   cache, cache[<key>]...             this record's scratch map, empty for every span
//   resource.<path>, scope.<path>, instrumentation_scope.<path>, kescol.<path>
//                                      the owning resource and scope, the request
// Enum symbols: SPAN_KIND_UNSPECIFIED (0) to SPAN_KIND_CONSUMER (5), STATUS_CODE_UNSET (0),
// STATUS_CODE_OK (1), STATUS_CODE_ERROR (2).
//
// Records come from a per-thread pool: NewTransformContextPtr takes one, Close empties its cache
// and returns it. Pair every NewTransformContextPtr with exactly one Close; a closed record may be
// handed to another thread at once. A record is used by one thread at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktlspan {

class TransformContext final : public ctxcommon::TransformContextBase<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlspan.TransformContext";

  ptrace::Span GetSpan() const { return span_; }
  pcommon::Resource GetResource() const { return resource_spans_.Resource(); }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_spans_.Scope(); }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return resource_spans_; }
  ctxcommon::SchemaURLItem GetScopeSchemaURLItem() const { return scope_spans_; }

  // Forgets the span and its containers, empties the cache (entries and storage) and returns the
  // record to the pool. The record must not be used afterwards. Inline: it runs once per span.
  void Close() {
    resource_spans_ = ptrace::ResourceSpans();
    scope_spans_ = ptrace::ScopeSpans();
    span_ = ptrace::Span();
    ReturnToPool();
  }

  // Writes "resource", "scope", "span" and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(ptrace::ResourceSpans, ptrace::ScopeSpans, ptrace::Span,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  ptrace::ResourceSpans resource_spans_;
  ptrace::ScopeSpans scope_spans_;
  ptrace::Span span_;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the span and its containers, the options applied in order. Inline:
// it runs once per span on the data path.
inline TransformContext* NewTransformContextPtr(ptrace::ResourceSpans resource_spans, ptrace::ScopeSpans scope_spans,
                                                ptrace::Span span,
                                                std::initializer_list<TransformContextOption> options = {}) {
  TransformContext* t = TransformContext::Take();
  t->resource_spans_ = resource_spans;
  t->scope_spans_ = scope_spans;
  t->span_ = span;
  for (const auto& o : options) o(*t);
  return t;
}

// The path-expression parser of the span context (its own paths, `cache`, `resource.`, `scope.`,
// `instrumentation_scope.`, `kescol.`).
ktl::PathExpressionParser<TransformContext> NewPathParser();
Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});
// Requires every path to start with `span.`, `resource.`, `instrumentation_scope.`, `scope.` or
// `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktlspan

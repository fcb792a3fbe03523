// The span context: KTL statements and conditions over one span, with the resource and
// instrumentation scope that hold it and a cache map of its own.
//
// Per span, a component takes a record with NewTransformContextPtr, evaluates its sequence on it
// and calls Close, which empties the cache and gives the record back to the pool. A record belongs
// to one thread between the two calls; the pool may be used from any thread. Parsers and
// sequences are built once and shared by every thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::ktlspan {

class TransformContext final : public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlspan.TransformContext";

  ptrace::Span GetSpan() const { return span_; }
  pcommon::Resource GetResource() const { return resource_spans_.Resource(); }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_spans_.Scope(); }
  ptrace::ResourceSpans GetResourceSchemaURLItem() const { return resource_spans_; }
  ptrace::ScopeSpans GetScopeSchemaURLItem() const { return scope_spans_; }
  // The cache map of the `cache` paths (empty whenever the record is handed out).
  pcommon::Map GetCache() const { return cache_; }

  // Forgets the views, empties the cache and returns the record to the pool; the caller must not
  // use it afterwards.
  void Close();

  // "resource", "scope", "span" and "cache", in that order.
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

  TransformContext() = default;
  TransformContext(const TransformContext&) = delete;
  TransformContext& operator=(const TransformContext&) = delete;

 private:
  template <class... Options>
  friend TransformContext* NewTransformContextPtr(ptrace::ResourceSpans, ptrace::ScopeSpans, ptrace::Span,
                                                  Options&&...);
  static TransformContext* Take();

  ptrace::ResourceSpans resource_spans_;
  ptrace::ScopeSpans scope_spans_;
  ptrace::Span span_;
  pcommon::OwnedMap cache_ = pcommon::NewMap();
};

// A record from the pool over the span and its containers; each option (a callable taking
// TransformContext&) is applied in order.
template <class... Options>
TransformContext* NewTransformContextPtr(ptrace::ResourceSpans resource_spans, ptrace::ScopeSpans scope_spans,
                                         ptrace::Span span, Options&&... options) {
  TransformContext* t = TransformContext::Take();
  t->resource_spans_ = resource_spans;
  t->scope_spans_ = scope_spans;
  t->span_ = span;
  (std::forward<Options>(options)(*t), ...);
  return t;
}

using Parser = ktl::Parser<TransformContext>;
using Option = ktl::Option<TransformContext>;

// The span context's parser: paths of the span, its resource ("resource."), its scope ("scope.",
// "instrumentation_scope."), the collector ("kescol.") and the cache; the span enumeration symbols.
Result<Parser> NewParser(const std::map<std::string, Factory<TransformContext>>& functions,
                         component::TelemetrySettings settings, const std::vector<Option>& options = {});

// Requires every path to start with "span", "resource", "instrumentation_scope", "scope" or "kescol".
Option EnablePathContextNames();

StatementSequence<TransformContext> NewStatementSequence(const std::vector<Statement<TransformContext>>& statements,
                                                          component::TelemetrySettings settings,
                                                          const std::vector<StatementSequenceOption>& options = {});
ConditionSequence<TransformContext> NewConditionSequence(const std::vector<Condition<TransformContext>>& conditions,
                                                          component::TelemetrySettings settings,
                                                          const std::vector<ConditionSequenceOption>& options = {});
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktl::ktlspan

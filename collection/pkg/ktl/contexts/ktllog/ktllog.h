// The log context: KTL statements and conditions over one log record, with the resource and
// instrumentation scope that hold it and a cache map of its own.
//
// Per record, a component takes a record with NewTransformContextPtr, evaluates its sequence on it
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
#include "core/pdata/plog/generated_wrappers.h"

namespace kes::ktl::ktllog {

class TransformContext final : public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktllog.TransformContext";

  plog::LogRecord GetLogRecord() const { return log_record_; }
  pcommon::Resource GetResource() const { return resource_logs_.Resource(); }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_logs_.Scope(); }
  plog::ResourceLogs GetResourceSchemaURLItem() const { return resource_logs_; }
  plog::ScopeLogs GetScopeSchemaURLItem() const { return scope_logs_; }
  // The cache map of the `cache` paths (empty whenever the record is handed out).
  pcommon::Map GetCache() const { return cache_; }

  // Forgets the views, empties the cache and returns the record to the pool; the caller must not
  // use it afterwards.
  void Close();

  // "resource", "scope", "log_record" and "cache", in that order.
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

  TransformContext() = default;
  TransformContext(const TransformContext&) = delete;
  TransformContext& operator=(const TransformContext&) = delete;

 private:
  template <class... Options>
  friend TransformContext* NewTransformContextPtr(plog::ResourceLogs, plog::ScopeLogs, plog::LogRecord,
                                                  Options&&...);
  static TransformContext* Take();

  plog::ResourceLogs resource_logs_;
  plog::ScopeLogs scope_logs_;
  plog::LogRecord log_record_;
  pcommon::OwnedMap cache_ = pcommon::NewMap();
};

// A record from the pool over the log record and its containers; each option (a callable taking
// TransformContext&) is applied in order.
template <class... Options>
TransformContext* NewTransformContextPtr(plog::ResourceLogs resource_logs, plog::ScopeLogs scope_logs,
                                         plog::LogRecord log_record, Options&&... options) {
  TransformContext* t = TransformContext::Take();
  t->resource_logs_ = resource_logs;
  t->scope_logs_ = scope_logs;
  t->log_record_ = log_record;
  (std::forward<Options>(options)(*t), ...);
  return t;
}

using Parser = ktl::Parser<TransformContext>;
using Option = ktl::Option<TransformContext>;

// The log context's parser: paths of the log record, its resource ("resource."), its scope
// ("scope.", "instrumentation_scope."), the collector ("kescol.") and the cache; the severity symbols.
Result<Parser> NewParser(const std::map<std::string, Factory<TransformContext>>& functions,
                         component::TelemetrySettings settings, const std::vector<Option>& options = {});

// Requires every path to start with "log", "instrumentation_scope", "scope", "resource" or "kescol".
Option EnablePathContextNames();

StatementSequence<TransformContext> NewStatementSequence(const std::vector<Statement<TransformContext>>& statements,
                                                          component::TelemetrySettings settings,
                                                          const std::vector<StatementSequenceOption>& options = {});
ConditionSequence<TransformContext> NewConditionSequence(const std::vector<Condition<TransformContext>>& conditions,
                                                          component::TelemetrySettings settings,
                                                          const std::vector<ConditionSequenceOption>& options = {});
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktl::ktllog

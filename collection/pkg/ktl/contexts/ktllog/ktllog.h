// The log transform context: KTL statements and conditions over one log record, with the resource
// and instrumentation scope that hold it.
//
// Paths (with EnablePathContextNames every path starts with `log.`, `instrumentation_scope.`,
// `scope.`, `resource.` or `kescol.`; without it the prefix `log.` may be left out):
//   time_unix_nano, observed_time_unix_nano   int64 nanoseconds; time, observed_time as times
//   severity_number                    int64 (SEVERITY_NUMBER_*), written as the low 32 bits
//   severity_text, event_name          texts
//   body                               the body's value (maps and lists as live views); a write
//                                      converts any value into it
//   body.string                        the body's string form (maps and lists as JSON, bytes in
//                                      Base64); a written text becomes the body
//   body[<key or index>]...            into a map or list body ("log bodies of type %s cannot be
//                                      indexed" for any other)
//   attributes, attributes[<key>]...   the record's attributes (a live Map) or one entry
//   dropped_attributes_count, flags    int64; a write stores the low 32 bits
//   trace_id, span_id                  the identifiers; `.string` as hexadecimal text
//   cache, cache[<key>]...             this record's scratch map, empty for every log record
//   resource.<path>, scope.<path>, instrumentation_scope.<path>, kescol.<path>
//                                      the owning resource and scope, the request
// Enum symbols: SEVERITY_NUMBER_UNSPECIFIED (0), SEVERITY_NUMBER_TRACE (1) to
// SEVERITY_NUMBER_FATAL4 (24).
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
#include "core/pdata/plog/generated_wrappers.h"

namespace kes::ktllog {

class TransformContext final : public ctxcommon::TransformContextBase<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktllog.TransformContext";

  plog::LogRecord GetLogRecord() const { return log_record_; }
  pcommon::Resource GetResource() const { return resource_logs_.Resource(); }
  pcommon::InstrumentationScope GetInstrumentationScope() const { return scope_logs_.Scope(); }
  ctxcommon::SchemaURLItem GetResourceSchemaURLItem() const { return resource_logs_; }
  ctxcommon::SchemaURLItem GetScopeSchemaURLItem() const { return scope_logs_; }

  // Forgets the log record and its containers, empties the cache (entries and storage) and
  // returns the record to the pool. The record must not be used afterwards. Inline: it runs once
  // per log record.
  void Close() {
    resource_logs_ = plog::ResourceLogs();
    scope_logs_ = plog::ScopeLogs();
    log_record_ = plog::LogRecord();
    ReturnToPool();
  }

  // Writes "resource", "scope", "log_record" and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(plog::ResourceLogs, plog::ScopeLogs, plog::LogRecord,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  plog::ResourceLogs resource_logs_;
  plog::ScopeLogs scope_logs_;
  plog::LogRecord log_record_;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the log record and its containers, the options applied in order.
// Inline: it runs once per log record on the data path.
inline TransformContext* NewTransformContextPtr(plog::ResourceLogs resource_logs, plog::ScopeLogs scope_logs,
                                                plog::LogRecord log_record,
                                                std::initializer_list<TransformContextOption> options = {}) {
  TransformContext* t = TransformContext::Take();
  t->resource_logs_ = resource_logs;
  t->scope_logs_ = scope_logs;
  t->log_record_ = log_record;
  for (const auto& o : options) o(*t);
  return t;
}

// The path-expression parser of the log context (its own paths, `cache`, `resource.`, `scope.`,
// `instrumentation_scope.`, `kescol.`).
ktl::PathExpressionParser<TransformContext> NewPathParser();
Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});
// Requires every path to start with `log.`, `instrumentation_scope.`, `scope.`, `resource.` or
// `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktllog

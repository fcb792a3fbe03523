#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"

#include "collection/pkg/ktl/contexts/internal/ctxlog/ctxlog.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/interim.h"
#include "collection/pkg/ktl/debug_encoding.h"
#include "core/base/pool.h"

namespace kes::ktl::ktllog {

namespace {
using K = TransformContext;
using Pool = ThreadLocalPool<TransformContext>;

pcommon::Map GetCache(K& k) { return k.GetCache(); }

// The enumeration parser first, so that the caller's options may replace it.
std::vector<Option> WithOptions(const std::vector<Option>& options) {
  std::vector<Option> all{WithEnumParser<K>(&ctxlog::ParseEnum)};
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

// The "log_record" object of debug entries.
class LogRecordView final : public log::ObjectMarshaler, public PDataView {
 public:
  explicit LogRecordView(plog::LogRecord r) : r_(r) {}
  bool IsGone() const override { return r_.orig() == nullptr; }
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    Error err;
    enc.AddString("body", r_.Body().AsString());
    enc.AddUint64("dropped_attribute_count", r_.DroppedAttributesCount());
    enc.AddUint64("flags", static_cast<uint32_t>(r_.Flags()));
    enc.AddUint64("observed_time_unix_nano", r_.ObservedTimestamp().AsUint64());
    enc.AddInt64("severity_number", static_cast<int32_t>(r_.SeverityNumber()));
    enc.AddString("severity_text", r_.SeverityText());
    enc.AddString("span_id", r_.SpanID().Hex());
    enc.AddUint64("time_unix_nano", r_.Timestamp().AsUint64());
    enc.AddString("trace_id", r_.TraceID().Hex());
    enc.AddString("event_name", r_.EventName());
    return err;
  }

 private:
  plog::LogRecord r_;
};
}  // namespace

TransformContext* TransformContext::Take() { return Pool::Get(); }

void TransformContext::Close() {
  resource_logs_ = plog::ResourceLogs();
  scope_logs_ = plog::ScopeLogs();
  log_record_ = plog::LogRecord();
  cache_.Clear();
  Pool::Put(this);
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  return enc.AddObject("log_record", LogRecordView(log_record_));
}

Result<Parser> NewParser(const std::map<std::string, Factory<K>>& functions, component::TelemetrySettings settings,
                         const std::vector<Option>& options) {
  std::map<std::string, interim::PathTable<K>, std::less<>> tables;
  tables.emplace("log", &ctxlog::PathGetSetter<K>);
  return Parser::New(functions,
                     interim::Frame<K>(std::string(ctxlog::kName), std::string(ctxlog::kDocRef), &GetCache,
                                       std::move(tables)),
                     std::move(settings), WithOptions(options));
}

Option EnablePathContextNames() {
  return WithPathContextNames<K>({"log", "instrumentation_scope", "scope", "resource", "kescol"});
}

StatementSequence<K> NewStatementSequence(const std::vector<Statement<K>>& statements,
                                          component::TelemetrySettings settings,
                                          const std::vector<StatementSequenceOption>& options) {
  return ktl::NewStatementSequence<K>(statements, std::move(settings), options);
}

ConditionSequence<K> NewConditionSequence(const std::vector<Condition<K>>& conditions,
                                          component::TelemetrySettings settings,
                                          const std::vector<ConditionSequenceOption>& options) {
  return ktl::NewConditionSequence<K>(conditions, std::move(settings), options);
}

}  // namespace kes::ktl::ktllog

/*
 * Sets up the log context: NewParser builds parsers whose paths are resolved by their prefix
 * through one table, covering the log record itself, its scope and resource, and the request. When
 * a record is written to a debug entry, the same three parts of telemetry and the cache are
 * rendered in a fixed order, with the log record going through a small view class of its own.
 */
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"

#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"
#include "collection/pkg/ktl/contexts/internal/ctxlog/ctxlog.h"
#include "collection/pkg/ktl/contexts/internal/ctxresource/ctxresource.h"
#include "collection/pkg/ktl/contexts/internal/ctxscope/ctxscope.h"
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"
#include "collection/pkg/ktl/debug_encoding.h"

namespace kes::ktllog {

using K = TransformContext;

namespace {
pcommon::Map GetCache(K& k) { return k.GetCache(); }

// The "log_record" object of debug entries: a second view of the context's log record.
class LogRecordView final : public log::ObjectMarshaler, public ktl::PDataView {
 public:
  explicit LogRecordView(plog::LogRecord r) : r_(r) {}
  // True when the handle has no log record behind it. MarshalLogObject reads the fields without
  // asking, so this is the place to find out first.
  bool IsGone() const override { return r_.orig() == nullptr; }
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    // Only this error is kept, and it is returned after the other fields are written, so a failure
    // in the attributes does not cut the entry short.
    Error err = enc.AddObject("attributes", ktl::logging::Map(r_.Attributes()));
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

ktl::PathExpressionParser<K> NewPathParser() {
  // Both scope names lead to the same handler, so a path behaves alike under either.
  return ctxcommon::PathExpressionParser<K>(std::string(ctxlog::kName), std::string(ctxlog::kPathReference), GetCache,
                                            {{std::string(ctxresource::kName), ctxresource::PathGetSetter<K>},
                                             {std::string(ctxscope::kName), ctxscope::PathGetSetter<K>},
                                             {std::string(ctxscope::kLegacyName), ctxscope::PathGetSetter<K>},
                                             {std::string(ctxlog::kName), ctxlog::PathGetSetter<K>},
                                             {std::string(ctxkescol::kName), ctxkescol::PathGetSetter<K>}});
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ctxlog::ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  // The same five names as in the path table above: a context added there has to be added here
  // too, or its prefix is not among the names this option passes on.
  return ktl::WithPathContextNames<K>({std::string(ctxlog::kName), std::string(ctxscope::kLegacyName),
                                       std::string(ctxscope::kName), std::string(ctxresource::kName),
                                       std::string(ctxkescol::kName)});
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  // Errors are collected rather than returned at once, so a failure in the resource still leaves
  // the scope, the log record and the cache in the entry.
  ktl::logging::JoinedErrors errs;
  errs.Add(enc.AddObject("resource", ktl::logging::Resource(GetResource())));
  errs.Add(enc.AddObject("scope", ktl::logging::InstrumentationScope(GetInstrumentationScope())));
  errs.Add(enc.AddObject("log_record", LogRecordView(log_record_)));
  errs.Add(enc.AddObject("cache", ktl::logging::Map(GetCache())));
  return errs.Take();
}

}  // namespace kes::ktllog

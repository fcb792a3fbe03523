// The log record paths, written once for every transform context that offers GetLogRecord() (the
// paths are listed in ktllog.h), and the severity-number enumeration symbols.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/field_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/plog/generated_wrappers.h"

namespace kes::ctxlog {

inline constexpr std::string_view kName = "log";
// Where the log paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktllog/ktllog.h";

// The value of a severity symbol (SEVERITY_NUMBER_UNSPECIFIED, SEVERITY_NUMBER_TRACE ...
// SEVERITY_NUMBER_FATAL4): "enum symbol not provided" for none, "enum symbol, %s, not found" for
// any other.
Result<int64_t> ParseEnum(const std::string* symbol);

// body[...]: the keyed read and write of a map or list body; any other body fails with
// "log bodies of type %s cannot be indexed".
Result<ktl::Value> GetBodyValue(const Context& ctx, ktl::dyn::TCtx t, pcommon::Value body, const ktl::KeyList& keys);
Error SetBodyValue(const Context& ctx, ktl::dyn::TCtx t, pcommon::Value body, const ktl::KeyList& keys,
                   const ktl::Value& v);

// What the log paths need of a transform context.
template <class K>
concept LogContext = requires(const K& k) {
  { k.GetLogRecord() } -> std::same_as<plog::LogRecord>;
};

namespace internal {

inline Error PathError(std::string_view segment, std::string_view path) {
  return ctxerror::New(segment, path, kName, kPathReference);
}

template <class K>
Result<ktl::GetSetter<K>> BodyPath(ktl::Path& p) {
  static constexpr auto body = [](K& k) { return k.GetLogRecord().Body(); };
  if (ktl::Path* next = p.Next()) {
    if (next->Name() != "string") return PathError(next->Name(), p.String());
    return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
        [](const Context&, K& k) -> Result<ktl::Value> { return ktl::Value::Str(body(k).AsString()); },
        ctxutil::TypedSetter<std::string_view, K>([](K& k, std::string_view s) { body(k).SetStr(s); })});
  }
  const ktl::KeyList& keys = p.Keys();
  if (keys.empty()) {
    return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
        [](const Context&, K& k) -> Result<ktl::Value> { return ktlcommon::GetValue(body(k)); },
        [](const Context&, K& k, const ktl::Value& v) -> Error { return ctxutil::SetValue(body(k), v); }});
  }
  return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
      [keys](const Context& ctx, K& k) -> Result<ktl::Value> {
        return GetBodyValue(ctx, ktl::Handle(k), body(k), keys);
      },
      [keys](const Context& ctx, K& k, const ktl::Value& v) -> Error {
        return SetBodyValue(ctx, ktl::Handle(k), body(k), keys, v);
      }});
}

}  // namespace internal

// The getter-setter of a log path (the segment after `log.`, or the first one in the log
// context). Accessors are called anew on every run.
template <LogContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& p) {
  namespace fields = ctxspan::fields;
  const std::string_view name = p.Name();
  static constexpr auto rec = [](K& k) { return k.GetLogRecord(); };
  if (name == "time_unix_nano" || name == "time") {
    auto read = [](K& k) { return rec(k).Timestamp(); };
    auto write = [](K& k, pcommon::Timestamp t) { rec(k).SetTimestamp(t); };
    if (name == "time") return fields::TimePath<K>(read, write);
    return fields::UnixNanoPath<K>(read, write);
  }
  if (name == "observed_time_unix_nano" || name == "observed_time") {
    auto read = [](K& k) { return rec(k).ObservedTimestamp(); };
    auto write = [](K& k, pcommon::Timestamp t) { rec(k).SetObservedTimestamp(t); };
    if (name == "observed_time") return fields::TimePath<K>(read, write);
    return fields::UnixNanoPath<K>(read, write);
  }
  if (name == "severity_number") {
    return fields::Int32Path<K>([](K& k) { return rec(k).SeverityNumber(); },
                            [](K& k, int32_t v) { rec(k).SetSeverityNumber(static_cast<plog::SeverityNumber>(v)); });
  }
  if (name == "severity_text") {
    return ctxutil::TextPath<K>([](K& k) { return rec(k).SeverityText(); },
                           [](K& k, std::string_view v) { rec(k).SetSeverityText(v); });
  }
  if (name == "body") return internal::BodyPath<K>(p);
  if (name == "attributes") return ctxutil::MapPath<K>([](K& k) { return rec(k).Attributes(); }, p.Keys());
  if (name == "dropped_attributes_count") {
    return ctxutil::Uint32Path<K>([](K& k) { return rec(k).DroppedAttributesCount(); },
                             [](K& k, uint32_t v) { rec(k).SetDroppedAttributesCount(v); });
  }
  if (name == "flags") {
    return ctxutil::Uint32Path<K>([](K& k) { return static_cast<uint32_t>(rec(k).Flags()); },
                             [](K& k, uint32_t v) { rec(k).SetFlags(static_cast<plog::LogRecordFlags>(v)); });
  }
  if (name == "trace_id") {
    return fields::IdentifierPath<K, pcommon::TraceID>(
        p, kName, kPathReference, [](K& k) { return rec(k).TraceID(); },
        [](K& k, const pcommon::TraceID& id) { rec(k).SetTraceID(id); });
  }
  if (name == "span_id") {
    return fields::IdentifierPath<K, pcommon::SpanID>(
        p, kName, kPathReference, [](K& k) { return rec(k).SpanID(); },
        [](K& k, const pcommon::SpanID& id) { rec(k).SetSpanID(id); });
  }
  if (name == "event_name") {
    return ctxutil::TextPath<K>([](K& k) { return rec(k).EventName(); },
                           [](K& k, std::string_view v) { rec(k).SetEventName(v); });
  }
  return internal::PathError(name, p.String());
}

}  // namespace kes::ctxlog

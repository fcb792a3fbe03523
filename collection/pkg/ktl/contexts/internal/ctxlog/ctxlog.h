// The log record paths, written once over any transform context K that offers GetLogRecord(),
// and the severity-number enumeration symbols.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxspan/fields.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/interim.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/plog/generated_wrappers.h"

namespace kes::ktl::ctxlog {

inline constexpr std::string_view kName = "log";
inline constexpr std::string_view kDocRef = "docs/ktl/contexts/log.md";

// The value of a severity symbol (SEVERITY_NUMBER_UNSPECIFIED, SEVERITY_NUMBER_TRACE ...
// SEVERITY_NUMBER_FATAL4): "enum symbol not provided" for none, "enum symbol, %s, not found" for
// any other.
Result<int64_t> ParseEnum(const std::string* symbol);

// body[...]: the keyed read and write of a map or list body; any other body fails with
// "log bodies of type %s cannot be indexed".
Result<Value> GetBodyValue(const Context& ctx, dyn::TCtx t, pcommon::Value body, const KeyList& keys);
Error SetBodyValue(const Context& ctx, dyn::TCtx t, pcommon::Value body, const KeyList& keys, const Value& v);

namespace internal {

inline Error PathError(std::string_view segment, std::string_view path) {
  return interim::PathError(segment, path, kName, kDocRef);
}

template <class K>
Result<GetSetter<K>> BodyPath(Path& p) {
  auto body = [](K& k) { return k.GetLogRecord().Body(); };
  if (Path* next = p.Next()) {
    if (next->Name() != "string") return PathError(next->Name(), p.String());
    return GetSetter<K>(StandardGetSetter<K>{
        [body](const Context&, K& k) -> Result<Value> { return Value::Str(body(k).AsString()); },
        [body](const Context&, K& k, const Value& v) -> Error {
          auto s = interim::ExpectString(v);
          if (!s.ok()) return s.error();
          body(k).SetStr(*s);
          return Error();
        }});
  }
  const KeyList& keys = p.Keys();
  if (keys.empty()) {
    return GetSetter<K>(StandardGetSetter<K>{
        [body](const Context&, K& k) -> Result<Value> { return ktlcommon::GetValue(body(k)); },
        [body](const Context&, K& k, const Value& v) -> Error { return interim::SetValue(body(k), v); }});
  }
  return GetSetter<K>(StandardGetSetter<K>{
      [body, keys](const Context& ctx, K& k) -> Result<Value> { return GetBodyValue(ctx, Handle(k), body(k), keys); },
      [body, keys](const Context& ctx, K& k, const Value& v) -> Error {
        return SetBodyValue(ctx, Handle(k), body(k), keys, v);
      }});
}

template <class K, class ID, class Read, class Write>
Result<GetSetter<K>> IDPath(Path& p, Read read, Write write) {
  Path* next = p.Next();
  if (next == nullptr) return fields::Identifier<K, ID>(read, write);
  if (next->Name() != "string") return PathError(next->Name(), p.String());
  return fields::IdentifierText<K, ID>(read, write);
}

}  // namespace internal

// The getter-setter of one log path (the path starts after any "log." prefix).
template <class K>
Result<GetSetter<K>> PathGetSetter(Path* path) {
  if (path == nullptr) return internal::PathError("nil", "nil");
  Path& p = *path;
  const std::string_view name = p.Name();
  auto rec = [](K& k) { return k.GetLogRecord(); };
  if (name == "time_unix_nano" || name == "time") {
    auto read = [rec](K& k) { return rec(k).Timestamp(); };
    auto write = [rec](K& k, pcommon::Timestamp t) { rec(k).SetTimestamp(t); };
    if (name == "time") return fields::Time<K>(read, write);
    return fields::UnixNano<K>(read, write);
  }
  if (name == "observed_time_unix_nano" || name == "observed_time") {
    auto read = [rec](K& k) { return rec(k).ObservedTimestamp(); };
    auto write = [rec](K& k, pcommon::Timestamp t) { rec(k).SetObservedTimestamp(t); };
    if (name == "observed_time") return fields::Time<K>(read, write);
    return fields::UnixNano<K>(read, write);
  }
  if (name == "severity_number") {
    return fields::Int32<K>([rec](K& k) { return rec(k).SeverityNumber(); },
                            [rec](K& k, int32_t v) { rec(k).SetSeverityNumber(static_cast<plog::SeverityNumber>(v)); });
  }
  if (name == "severity_text") {
    return fields::Text<K>([rec](K& k) { return rec(k).SeverityText(); },
                           [rec](K& k, std::string_view v) { rec(k).SetSeverityText(v); });
  }
  if (name == "body") return internal::BodyPath<K>(p);
  if (name == "attributes") return fields::Attributes<K>([rec](K& k) { return rec(k).Attributes(); }, p.Keys());
  if (name == "dropped_attributes_count") {
    return fields::Uint32<K>([rec](K& k) { return rec(k).DroppedAttributesCount(); },
                             [rec](K& k, uint32_t v) { rec(k).SetDroppedAttributesCount(v); });
  }
  if (name == "flags") {
    return fields::Uint32<K>([rec](K& k) { return static_cast<uint32_t>(rec(k).Flags()); },
                             [rec](K& k, uint32_t v) { rec(k).SetFlags(static_cast<plog::LogRecordFlags>(v)); });
  }
  if (name == "trace_id") {
    return internal::IDPath<K, pcommon::TraceID>(
        p, [rec](K& k) { return rec(k).TraceID(); }, [rec](K& k, const pcommon::TraceID& id) { rec(k).SetTraceID(id); });
  }
  if (name == "span_id") {
    return internal::IDPath<K, pcommon::SpanID>(
        p, [rec](K& k) { return rec(k).SpanID(); }, [rec](K& k, const pcommon::SpanID& id) { rec(k).SetSpanID(id); });
  }
  if (name == "event_name") {
    return fields::Text<K>([rec](K& k) { return rec(k).EventName(); },
                           [rec](K& k, std::string_view v) { rec(k).SetEventName(v); });
  }
  return internal::PathError(name, p.String());
}

}  // namespace kes::ktl::ctxlog

// The span paths, written once over any transform context K that offers GetSpan(): the span
// context's own paths and the span event context's "span." paths. Also the span enumeration
// symbols (span kinds and status codes) that both contexts accept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxspan/fields.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/interim.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/internal/coreinternal/traceutil/traceutil.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::ctxspan {

inline constexpr std::string_view kName = "span";
inline constexpr std::string_view kDocRef = "docs/ktl/contexts/span.md";

// The value of a span enumeration symbol: "enum symbol not provided" for none, "enum symbol, %s,
// not found" for a symbol outside the table.
Result<int64_t> ParseEnum(const std::string* symbol);

// The span kind of a name written to kind.string ("Client") or kind.deprecated_string
// ("SPAN_KIND_CLIENT"); the errors name the text given.
Result<ptrace::SpanKind> KindFromString(std::string_view s);
Result<ptrace::SpanKind> KindFromDeprecatedString(std::string_view s);

// trace_state[key]: the member's value ("" when absent), or nil when the stored text does not parse.
Result<Value> TraceStateMember(const Context& ctx, dyn::TCtx t, const Key& key, std::string_view stored);
// Inserts key=value at the front; an unparsable stored text or a member the W3C rules refuse
// leaves the text as it is. Fails only for a key that is not a string literal.
Error SetTraceStateMember(const Context& ctx, dyn::TCtx t, const Key& key, pcommon::TraceState stored,
                          std::string_view value);

// The error of a segment that names no span path.
inline Error PathError(std::string_view segment, std::string_view path) {
  return interim::PathError(segment, path, kName, kDocRef);
}

namespace internal {

template <class K>
ptrace::Span SpanOf(K& k) {
  return k.GetSpan();
}

template <class K>
Result<GetSetter<K>> IDPath(Path& path, Path* next, bool trace) {
  if (next != nullptr && next->Name() != "string") return PathError(next->Name(), path.String());
  const std::string_view name = path.Name();
  const bool text = next != nullptr;
  if (trace) {
    auto read = [](K& k) { return SpanOf(k).TraceID(); };
    auto write = [](K& k, const pcommon::TraceID& id) { SpanOf(k).SetTraceID(id); };
    if (text) return fields::IdentifierText<K, pcommon::TraceID>(read, write);
    return fields::Identifier<K, pcommon::TraceID>(read, write);
  }
  if (name == "span_id") {
    auto read = [](K& k) { return SpanOf(k).SpanID(); };
    auto write = [](K& k, const pcommon::SpanID& id) { SpanOf(k).SetSpanID(id); };
    if (text) return fields::IdentifierText<K, pcommon::SpanID>(read, write);
    return fields::Identifier<K, pcommon::SpanID>(read, write);
  }
  auto read = [](K& k) { return SpanOf(k).ParentSpanID(); };
  auto write = [](K& k, const pcommon::SpanID& id) { SpanOf(k).SetParentSpanID(id); };
  if (text) return fields::IdentifierText<K, pcommon::SpanID>(read, write);
  return fields::Identifier<K, pcommon::SpanID>(read, write);
}

template <class K>
Result<GetSetter<K>> KindPath(Path& path, Path* next) {
  if (next == nullptr) {
    return fields::Int32<K>([](K& k) { return SpanOf(k).Kind(); },
                            [](K& k, int32_t v) { SpanOf(k).SetKind(static_cast<ptrace::SpanKind>(v)); });
  }
  const bool deprecated = next->Name() == "deprecated_string";
  if (next->Name() != "string" && !deprecated) return PathError(next->Name(), path.String());
  return GetSetter<K>(StandardGetSetter<K>{
      [deprecated](const Context&, K& k) -> Result<Value> {
        const ptrace::SpanKind kind = SpanOf(k).Kind();
        return Value::StrView(deprecated ? traceutil::SpanKindStr(kind) : ptrace::String(kind));
      },
      [deprecated](const Context&, K& k, const Value& v) -> Error {
        auto s = interim::ExpectString(v);
        if (!s.ok()) return s.error();
        auto kind = deprecated ? KindFromDeprecatedString(*s) : KindFromString(*s);
        if (!kind.ok()) return kind.error();
        SpanOf(k).SetKind(*kind);
        return Error();
      }});
}

template <class K>
Result<GetSetter<K>> StatusPath(Path& path, Path* next) {
  if (next == nullptr) {
    return GetSetter<K>(StandardGetSetter<K>{
        [](const Context&, K& k) -> Result<Value> { return interim::ViewValue(SpanOf(k).Status()); },
        [](const Context&, K& k, const Value& v) -> Error {
          auto s = interim::ExpectView<ptrace::Status>(v);
          if (!s.ok()) return s.error();
          s->CopyTo(SpanOf(k).Status());
          return Error();
        }});
  }
  if (next->Name() == "code") {
    return fields::Int32<K>([](K& k) { return SpanOf(k).Status().Code(); },
                            [](K& k, int32_t v) { SpanOf(k).Status().SetCode(static_cast<ptrace::StatusCode>(v)); });
  }
  if (next->Name() == "message") {
    return fields::Text<K>([](K& k) { return SpanOf(k).Status().Message(); },
                           [](K& k, std::string_view v) { SpanOf(k).Status().SetMessage(v); });
  }
  return PathError(next->Name(), path.String());
}

template <class K>
Result<GetSetter<K>> TraceStatePath(Path& path) {
  const KeyList& keys = path.Keys();
  if (keys.empty()) {
    return fields::Text<K>([](K& k) { return SpanOf(k).TraceState().AsRaw(); },
                           [](K& k, std::string_view v) { SpanOf(k).TraceState().FromRaw(v); });
  }
  if (keys.size() != 1) return NewError("must provide exactly 1 key when accessing trace_state");
  return GetSetter<K>(StandardGetSetter<K>{
      [key = keys[0]](const Context& ctx, K& k) -> Result<Value> {
        return TraceStateMember(ctx, Handle(k), *key, SpanOf(k).TraceState().AsRaw());
      },
      [key = keys[0]](const Context& ctx, K& k, const Value& v) -> Error {
        auto s = interim::ExpectString(v);
        if (!s.ok()) return s.error();
        return SetTraceStateMember(ctx, Handle(k), *key, SpanOf(k).TraceState(), *s);
      }});
}

template <class K, class List, class Make>
GetSetter<K> ListPath(List (*list_of)(ptrace::Span), Make make) {
  return StandardGetSetter<K>{
      [list_of](const Context&, K& k) -> Result<Value> { return interim::ViewValue(list_of(SpanOf(k))); },
      [list_of, make](const Context&, K& k, const Value& v) -> Error {
        return interim::SetPSliceValue(list_of(SpanOf(k)), make, v);
      }};
}

inline ptrace::SpanEventSlice EventsOf(ptrace::Span s) { return s.Events(); }
inline ptrace::SpanLinkSlice LinksOf(ptrace::Span s) { return s.Links(); }

}  // namespace internal

// The getter-setter of one span path (the path starts after any "span." prefix).
template <class K>
Result<GetSetter<K>> PathGetSetter(Path* path) {
  using internal::SpanOf;
  if (path == nullptr) return PathError("nil", "nil");
  Path& p = *path;
  const std::string_view name = p.Name();
  if (name == "trace_id" || name == "span_id" || name == "parent_span_id") {
    return internal::IDPath<K>(p, p.Next(), name == "trace_id");
  }
  if (name == "kind") return internal::KindPath<K>(p, p.Next());
  if (name == "status") return internal::StatusPath<K>(p, p.Next());
  if (name == "trace_state") return internal::TraceStatePath<K>(p);
  if (name == "name") {
    return fields::Text<K>([](K& k) { return SpanOf(k).Name(); },
                           [](K& k, std::string_view v) { SpanOf(k).SetName(v); });
  }
  if (name == "start_time_unix_nano" || name == "start_time") {
    auto read = [](K& k) { return SpanOf(k).StartTimestamp(); };
    auto write = [](K& k, pcommon::Timestamp t) { SpanOf(k).SetStartTimestamp(t); };
    if (name == "start_time") return fields::Time<K>(read, write);
    return fields::UnixNano<K>(read, write);
  }
  if (name == "end_time_unix_nano" || name == "end_time") {
    auto read = [](K& k) { return SpanOf(k).EndTimestamp(); };
    auto write = [](K& k, pcommon::Timestamp t) { SpanOf(k).SetEndTimestamp(t); };
    if (name == "end_time") return fields::Time<K>(read, write);
    return fields::UnixNano<K>(read, write);
  }
  if (name == "attributes") return fields::Attributes<K>([](K& k) { return SpanOf(k).Attributes(); }, p.Keys());
  if (name == "dropped_attributes_count") {
    return fields::Uint32<K>([](K& k) { return SpanOf(k).DroppedAttributesCount(); },
                             [](K& k, uint32_t v) { SpanOf(k).SetDroppedAttributesCount(v); });
  }
  if (name == "events") return internal::ListPath<K>(&internal::EventsOf, &ptrace::NewSpanEventSlice);
  if (name == "dropped_events_count") {
    return fields::Uint32<K>([](K& k) { return SpanOf(k).DroppedEventsCount(); },
                             [](K& k, uint32_t v) { SpanOf(k).SetDroppedEventsCount(v); });
  }
  if (name == "links") return internal::ListPath<K>(&internal::LinksOf, &ptrace::NewSpanLinkSlice);
  if (name == "dropped_links_count") {
    return fields::Uint32<K>([](K& k) { return SpanOf(k).DroppedLinksCount(); },
                             [](K& k, uint32_t v) { SpanOf(k).SetDroppedLinksCount(v); });
  }
  if (name == "flags") {
    return IntPath<K>([](K& k) { return static_cast<int64_t>(SpanOf(k).Flags()); },
                      [](const Context&, K& k, const Value& v) -> Error {
                        auto i = interim::ExpectInt(v);
                        if (!i.ok()) return i.error();
                        if (*i < 0 || *i > int64_t{UINT32_MAX}) {
                          return NewError("value " + std::to_string(*i) + " is out of range for uint32");
                        }
                        SpanOf(k).SetFlags(static_cast<uint32_t>(*i));
                        return Error();
                      });
  }
  return PathError(name, p.String());
}

}  // namespace kes::ktl::ctxspan

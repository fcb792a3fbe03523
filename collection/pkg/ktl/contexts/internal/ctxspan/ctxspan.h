// The span paths, written once for every transform context that offers GetSpan(): the span
// context's own paths and the span event context's `span.` paths (the paths are listed in
// ktlspan.h). Also the span enumeration symbols (span kinds and status codes) of both contexts,
// and the value kinds of the span's status, events and links.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <string_view>

#include "collection/internal/coreinternal/traceutil/traceutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/field_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ctxutil {
template <>
struct ObjectType<ptrace::Status> {
  static constexpr std::string_view kName = "ptrace.Status";
};
template <>
struct ObjectType<ptrace::SpanEventSlice> {
  static constexpr std::string_view kName = "ptrace.SpanEventSlice";
};
template <>
struct ObjectType<ptrace::SpanLinkSlice> {
  static constexpr std::string_view kName = "ptrace.SpanLinkSlice";
};
}  // namespace kes::ctxutil

namespace kes::ctxspan {

inline constexpr std::string_view kName = "span";
// Where the span paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktlspan/ktlspan.h";

// The value of a span enumeration symbol: "enum symbol not provided" for none, "enum symbol, %s,
// not found" for a symbol outside the table.
Result<int64_t> ParseEnum(const std::string* symbol);

// The span kind named by kind.string ("Client") or kind.deprecated_string ("SPAN_KIND_CLIENT"),
// exactly as written: "unknown span kind string, %v" / "unknown span kind deprecated string, %v".
Result<ptrace::SpanKind> KindFromString(std::string_view s);
Result<ptrace::SpanKind> KindFromDeprecatedString(std::string_view s);

// trace_state[key]: the member's value ("" when absent), nil when the stored text does not parse.
Result<ktl::Value> GetTraceStateMember(const Context& ctx, ktl::dyn::TCtx t, const ktl::Key& key,
                                       std::string_view stored);
// Puts key=value first; an unparsable stored text or a member the W3C rules refuse leaves the
// text as it is, without an error. Fails for a key that is not a string literal.
Error SetTraceStateMember(const Context& ctx, ktl::dyn::TCtx t, const ktl::Key& key, pcommon::TraceState stored,
                          std::string_view value);

// What the span paths need of a transform context.
template <class K>
concept SpanContext = requires(const K& k) {
  { k.GetSpan() } -> std::same_as<ptrace::Span>;
};

namespace internal {

inline Error PathError(std::string_view segment, std::string_view path) {
  return ctxerror::New(segment, path, kName, kPathReference);
}

template <class K>
ptrace::Span SpanOf(K& k) {
  return k.GetSpan();
}

template <class K>
Result<ktl::GetSetter<K>> KindPath(ktl::Path& path) {
  ktl::Path* next = path.Next();
  if (next == nullptr) {
    return fields::Int32Path<K>([](K& k) { return SpanOf(k).Kind(); },
                                [](K& k, int32_t v) { SpanOf(k).SetKind(static_cast<ptrace::SpanKind>(v)); });
  }
  const bool deprecated = next->Name() == "deprecated_string";
  if (next->Name() != "string" && !deprecated) return PathError(next->Name(), path.String());
  return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
      [deprecated](const Context&, K& k) -> Result<ktl::Value> {
        const ptrace::SpanKind kind = SpanOf(k).Kind();
        return ktl::Value::StrView(deprecated ? traceutil::SpanKindStr(kind) : ptrace::String(kind));
      },
      ctxutil::TypedSetter<std::string_view, K>([deprecated](K& k, std::string_view s) -> Error {
        auto kind = deprecated ? KindFromDeprecatedString(s) : KindFromString(s);
        if (!kind.ok()) return kind.error();
        SpanOf(k).SetKind(*kind);
        return Error();
      })});
}

template <class K>
Result<ktl::GetSetter<K>> StatusPath(ktl::Path& path) {
  ktl::Path* next = path.Next();
  if (next == nullptr) {
    return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
        [](const Context&, K& k) -> Result<ktl::Value> { return ctxutil::NewObject(SpanOf(k).Status()); },
        ctxutil::TypedSetter<ptrace::Status, K>([](K& k, ptrace::Status s) { s.CopyTo(SpanOf(k).Status()); })});
  }
  if (next->Name() == "code") {
    return fields::Int32Path<K>(
        [](K& k) { return SpanOf(k).Status().Code(); },
        [](K& k, int32_t v) { SpanOf(k).Status().SetCode(static_cast<ptrace::StatusCode>(v)); });
  }
  if (next->Name() == "message") {
    return ctxutil::TextPath<K>([](K& k) { return SpanOf(k).Status().Message(); },
                                [](K& k, std::string_view v) { SpanOf(k).Status().SetMessage(v); });
  }
  return PathError(next->Name(), path.String());
}

template <class K>
Result<ktl::GetSetter<K>> TraceStatePath(ktl::Path& path) {
  const ktl::KeyList& keys = path.Keys();
  if (keys.empty()) {
    return ctxutil::TextPath<K>([](K& k) { return SpanOf(k).TraceState().AsRaw(); },
                                [](K& k, std::string_view v) { SpanOf(k).TraceState().FromRaw(v); });
  }
  if (keys.size() != 1) return NewError("must provide exactly 1 key when accessing trace_state");
  return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
      [key = keys[0]](const Context& ctx, K& k) -> Result<ktl::Value> {
        return GetTraceStateMember(ctx, ktl::Handle(k), *key, SpanOf(k).TraceState().AsRaw());
      },
      [key = keys[0]](const Context& ctx, K& k, const ktl::Value& v) -> Error {
        auto s = ctxutil::ExpectType<std::string_view>(v);
        if (!s.ok()) return s.error();
        return SetTraceStateMember(ctx, ktl::Handle(k), *key, SpanOf(k).TraceState(), *s);
      }});
}

// `events` or `links`: the list (a live view); a write deep-copies a list of the same type over
// it and no value empties it. A record that holds one of the span's events (the span event
// context) is told before and after a write of `events` (K's BeforeEventsWrite and
// AfterEventsWrite), so that the event it holds outlives its removal from the list.
template <class K, class List, class MakeEmpty>
ktl::GetSetter<K> ListPath(List (*list_of)(ptrace::Span), MakeEmpty make_empty) {
  return ktl::StandardGetSetter<K>{
      [list_of](const Context&, K& k) -> Result<ktl::Value> { return ctxutil::NewObject(list_of(SpanOf(k))); },
      [list_of, make_empty](const Context&, K& k, const ktl::Value& v) -> Error {
        if constexpr (std::is_same_v<List, ptrace::SpanEventSlice> && requires(K& h) { h.BeforeEventsWrite(); }) {
          k.BeforeEventsWrite();
          Error err = ctxutil::SetPSliceValue(list_of(SpanOf(k)), make_empty, v);
          k.AfterEventsWrite();
          return err;
        } else {
          return ctxutil::SetPSliceValue(list_of(SpanOf(k)), make_empty, v);
        }
      }};
}
inline ptrace::SpanEventSlice EventsOf(ptrace::Span s) { return s.Events(); }
inline ptrace::SpanLinkSlice LinksOf(ptrace::Span s) { return s.Links(); }

template <class K, class Read, class Write>
ktl::GetSetter<K> CountPath(Read read, Write write) {
  return ctxutil::Uint32Path<K>([read](K& k) { return static_cast<int64_t>((SpanOf(k).*read)()); },
                                [write](K& k, uint32_t v) { (SpanOf(k).*write)(v); });
}

template <class K, class Read, class Write>
Result<ktl::GetSetter<K>> TimestampPath(bool as_time, Read read, Write write) {
  auto r = [read](K& k) { return (SpanOf(k).*read)(); };
  auto w = [write](K& k, pcommon::Timestamp t) { (SpanOf(k).*write)(t); };
  if (as_time) return fields::TimePath<K>(r, w);
  return fields::UnixNanoPath<K>(r, w);
}

template <class K>
ktl::GetSetter<K> FlagsPath() {
  return ktl::IntPath<K>([](K& k) { return static_cast<int64_t>(SpanOf(k).Flags()); },
                         ctxutil::TypedSetter<int64_t, K>([](K& k, int64_t v) -> Error {
                           if (v < 0 || v > int64_t{UINT32_MAX}) {
                             return NewError("value " + std::to_string(v) + " is out of range for uint32");
                           }
                           SpanOf(k).SetFlags(static_cast<uint32_t>(v));
                           return Error();
                         }));
}

}  // namespace internal

// The getter-setter of a span path (the segment after `span.`, or the first one in the span
// context). Accessors are called anew on every run.
template <SpanContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  using internal::SpanOf;
  using ptrace::Span;
  const std::string_view name = path.Name();
  if (name == "trace_id") {
    return fields::IdentifierPath<K, pcommon::TraceID>(
        path, kName, kPathReference, [](K& k) { return SpanOf(k).TraceID(); },
        [](K& k, const pcommon::TraceID& id) { SpanOf(k).SetTraceID(id); });
  }
  if (name == "span_id") {
    return fields::IdentifierPath<K, pcommon::SpanID>(
        path, kName, kPathReference, [](K& k) { return SpanOf(k).SpanID(); },
        [](K& k, const pcommon::SpanID& id) { SpanOf(k).SetSpanID(id); });
  }
  if (name == "parent_span_id") {
    return fields::IdentifierPath<K, pcommon::SpanID>(
        path, kName, kPathReference, [](K& k) { return SpanOf(k).ParentSpanID(); },
        [](K& k, const pcommon::SpanID& id) { SpanOf(k).SetParentSpanID(id); });
  }
  if (name == "trace_state") return internal::TraceStatePath<K>(path);
  if (name == "name") {
    return ctxutil::TextPath<K>([](K& k) { return SpanOf(k).Name(); },
                                [](K& k, std::string_view v) { SpanOf(k).SetName(v); });
  }
  if (name == "kind") return internal::KindPath<K>(path);
  if (name == "start_time_unix_nano" || name == "start_time") {
    return internal::TimestampPath<K>(name == "start_time", &Span::StartTimestamp, &Span::SetStartTimestamp);
  }
  if (name == "end_time_unix_nano" || name == "end_time") {
    return internal::TimestampPath<K>(name == "end_time", &Span::EndTimestamp, &Span::SetEndTimestamp);
  }
  if (name == "attributes") return ctxutil::MapPath<K>([](K& k) { return SpanOf(k).Attributes(); }, path.Keys());
  if (name == "dropped_attributes_count") {
    return internal::CountPath<K>(&Span::DroppedAttributesCount, &Span::SetDroppedAttributesCount);
  }
  if (name == "events") return internal::ListPath<K>(&internal::EventsOf, &ptrace::NewSpanEventSlice);
  if (name == "dropped_events_count") {
    return internal::CountPath<K>(&Span::DroppedEventsCount, &Span::SetDroppedEventsCount);
  }
  if (name == "links") return internal::ListPath<K>(&internal::LinksOf, &ptrace::NewSpanLinkSlice);
  if (name == "dropped_links_count") {
    return internal::CountPath<K>(&Span::DroppedLinksCount, &Span::SetDroppedLinksCount);
  }
  if (name == "status") return internal::StatusPath<K>(path);
  if (name == "flags") return internal::FlagsPath<K>();
  return internal::PathError(name, path.String());
}

}  // namespace kes::ctxspan

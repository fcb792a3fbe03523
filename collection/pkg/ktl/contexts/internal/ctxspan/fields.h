// Path shapes shared by the span, span event and log paths: text, integer, count, timestamp, time,
// identifier and attribute fields of one record. Each builder takes a read and a write of the
// record over the transform context K and returns the path's getter-setter; the typed writes
// check their value before they change anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxspan/interim.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pcommon/ids.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/timestamp.h"

namespace kes::ktl::fields {

using ktlcommon::Kind;

// A text field: Get borrows the record's text; Set takes a string only.
template <class K, class Read, class Write>
GetSetter<K> Text(Read read, Write write) {
  return StringPath<K>(std::move(read), [write = std::move(write)](const Context&, K& k, const Value& v) -> Error {
    auto s = interim::ExpectString(v);
    if (!s.ok()) return s.error();
    write(k, *s);
    return Error();
  });
}

// A signed 32-bit field (kinds, codes, severities): read sign-extended, written as its low 32 bits.
template <class K, class Read, class Write>
GetSetter<K> Int32(Read read, Write write) {
  return IntPath<K>([read = std::move(read)](K& k) { return static_cast<int64_t>(static_cast<int32_t>(read(k))); },
                    [write = std::move(write)](const Context&, K& k, const Value& v) -> Error {
                      auto i = interim::ExpectInt(v);
                      if (!i.ok()) return i.error();
                      write(k, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*i))));
                      return Error();
                    });
}

// An unsigned 32-bit count: read zero-extended, written as its low 32 bits without a range check.
template <class K, class Read, class Write>
GetSetter<K> Uint32(Read read, Write write) {
  return IntPath<K>([read = std::move(read)](K& k) { return static_cast<int64_t>(static_cast<uint32_t>(read(k))); },
                    [write = std::move(write)](const Context&, K& k, const Value& v) -> Error {
                      auto i = interim::ExpectInt(v);
                      if (!i.ok()) return i.error();
                      write(k, static_cast<uint32_t>(static_cast<uint64_t>(*i)));
                      return Error();
                    });
}

// A timestamp as an integer of nanoseconds since the Unix epoch (the stored 64 bits, signed).
template <class K, class Read, class Write>
GetSetter<K> UnixNano(Read read, Write write) {
  return IntPath<K>([read = std::move(read)](K& k) { return static_cast<int64_t>(read(k).AsUint64()); },
                    [write = std::move(write)](const Context&, K& k, const Value& v) -> Error {
                      auto i = interim::ExpectInt(v);
                      if (!i.ok()) return i.error();
                      write(k, pcommon::Timestamp(static_cast<uint64_t>(*i)));
                      return Error();
                    });
}

// A timestamp as a point in time in UTC.
template <class K, class Read, class Write>
GetSetter<K> Time(Read read, Write write) {
  return StandardGetSetter<K>{
      [read = std::move(read)](const Context&, K& k) -> Result<Value> {
        return Value::TimeOf(ktlcommon::Time{static_cast<int64_t>(read(k).AsUint64()), nullptr});
      },
      [write = std::move(write)](const Context&, K& k, const Value& v) -> Error {
        auto t = interim::ExpectTime(v);
        if (!t.ok()) return t.error();
        write(k, pcommon::Timestamp(static_cast<uint64_t>(t->unix_nanos)));
        return Error();
      }};
}

// An identifier (TraceID, SpanID) as a value of its own type.
template <class K, class ID, class Read, class Write>
GetSetter<K> Identifier(Read read, Write write) {
  return StandardGetSetter<K>{
      [read = std::move(read)](const Context&, K& k) -> Result<Value> { return interim::IDValue<ID>(read(k)); },
      [write = std::move(write)](const Context&, K& k, const Value& v) -> Error {
        auto id = interim::ExpectID<ID>(v);
        if (!id.ok()) return id.error();
        write(k, *id);
        return Error();
      }};
}

// An identifier as lower-case hexadecimal text (every byte, an empty identifier as zeros); a
// written text is parsed first and a parse failure changes nothing.
template <class K, class ID, class Read, class Write>
GetSetter<K> IdentifierText(Read read, Write write) {
  return StandardGetSetter<K>{
      [read = std::move(read)](const Context&, K& k) -> Result<Value> { return Value::Str(read(k).Hex()); },
      [write = std::move(write)](const Context&, K& k, const Value& v) -> Error {
        auto s = interim::ExpectString(v);
        if (!s.ok()) return s.error();
        auto id = interim::ParseID<ID>(*s);
        if (!id.ok()) return id.error();
        write(k, *id);
        return Error();
      }};
}

// An attribute map: without keys the whole map, with keys the value they select. A single key
// written as a text reads the entry directly, so comparisons with constants stay cheap.
template <class K, class MapOf>
GetSetter<K> Attributes(MapOf map_of, const KeyList& keys) {
  if (keys.empty()) {
    return StandardGetSetter<K>{
        [map_of](const Context&, K& k) -> Result<Value> { return Value::PMap(map_of(k)); },
        [map_of](const Context&, K& k, const Value& v) -> Error { return interim::SetMap(map_of(k), v); }};
  }
  PathSetter<K> set = [map_of, keys](const Context& ctx, K& k, const Value& v) -> Error {
    return interim::SetMapValue(ctx, Handle(k), map_of(k), keys, v);
  };
  if (keys.size() == 1) {
    auto literal = keys[0]->String(Context(), nullptr);
    if (literal.ok() && *literal != nullptr) return MapEntryPath<K>(map_of, **literal, std::move(set));
  }
  return StandardGetSetter<K>{
      [map_of, keys](const Context& ctx, K& k) -> Result<Value> {
        return interim::GetMapValue(ctx, Handle(k), map_of(k), keys);
      },
      std::move(set)};
}

}  // namespace kes::ktl::fields

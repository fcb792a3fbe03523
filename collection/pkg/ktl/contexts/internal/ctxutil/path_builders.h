// Getter-setter pairs that many paths of many contexts share: attribute-like maps with or
// without keys, and typed field setters.
#pragma once

#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/ktl.h"

namespace kes::ctxutil {

// The path of a map of the record (map_of(K&) gives it) with the path's keys:
//   no keys: Get yields the map itself (a live view), Set replaces it with SetMap;
//   keys: Get is GetMapValue and Set is SetMapValue with all keys. With one key written as a
//   text, the path is a ktl::MapEntryPath, so comparisons with constants read the entry directly,
//   and Set writes the entry of that key (what SetMapValue does with the one literal key).
template <class K, class MapOf>
ktl::GetSetter<K> MapPath(MapOf map_of, const ktl::KeyList& keys) {
  if (keys.empty()) {
    return ktl::StandardGetSetter<K>{
        [map_of](const Context&, K& k) -> Result<Value> { return Value::PMap(map_of(k)); },
        [map_of](const Context&, K& k, const Value& v) -> Error { return SetMap(map_of(k), v); }};
  }
  auto literal = keys[0]->String(Context(), nullptr);
  if (keys.size() == 1 && literal.ok() && *literal != nullptr) {
    return ktl::MapEntryPath<K>(map_of, **literal,
                                [map_of, key = **literal](const Context&, K& k, const Value& v) -> Error {
                                  return SetValue(map_of(k).GetOrPutEmpty(key).first, v);
                                });
  }
  auto setter = [map_of, keys](const Context& ctx, K& k, const Value& v) -> Error {
    return SetMapValue(ctx, ktl::Handle(k), map_of(k), keys, v);
  };
  return ktl::StandardGetSetter<K>{
      [map_of, keys](const Context& ctx, K& k) -> Result<Value> {
        return GetMapValue(ctx, ktl::Handle(k), map_of(k), keys);
      },
      std::move(setter)};
}

// The setter of a field of type T: ExpectType<T>, then apply(K&, T) stores it (apply may return
// an Error of its own). A value of another type changes nothing.
template <class T, class K, class Apply>
ktl::PathSetter<K> TypedSetter(Apply apply) {
  return [apply = std::move(apply)](const Context&, K& k, const Value& v) -> Error {
    auto t = ExpectType<T>(v);
    if (!t.ok()) return t.error();
    if constexpr (std::is_same_v<decltype(apply(k, std::move(*t))), Error>) {
      return apply(k, std::move(*t));
    } else {
      apply(k, std::move(*t));
      return Error();
    }
  };
}

// A text field: read(K&) gives a std::string_view into the record, write(K&, std::string_view)
// stores a text; other values fail ExpectType and change nothing.
template <class K, class Read, class Write>
ktl::GetSetter<K> TextPath(Read read, Write write) {
  return ktl::StringPath<K>(std::move(read), TypedSetter<std::string_view, K>(std::move(write)));
}

// An unsigned 32-bit field (counts, flags) read as an int64: a written int64 is stored as its low
// 32 bits, without a range check (-1 becomes 4294967295); other values fail and change nothing.
template <class K, class Read, class Write>
ktl::GetSetter<K> Uint32Path(Read read, Write write) {
  return ktl::IntPath<K>(std::move(read), TypedSetter<int64_t, K>([write = std::move(write)](K& k, int64_t v) {
                           write(k, static_cast<uint32_t>(v));
                         }));
}

}  // namespace kes::ctxutil

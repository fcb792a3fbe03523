// The `cache` paths that every context offers: the transform context's own scratch map.
#pragma once

#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"

namespace kes::ctxcache {

// How a context reaches the cache map of its record. Called anew on every get and set.
template <class K>
using CacheGetter = pcommon::Map (*)(K&);

// The path-expression parser of the segment `cache`: without keys the whole map (read as a live
// view, written with SetMap), with keys the entry they select (GetMapValue / SetMapValue).
template <class K>
ktl::PathExpressionParser<K> PathExpressionParser(CacheGetter<K> cache_getter) {
  return [cache_getter](ktl::Path& path) -> Result<ktl::GetSetter<K>> {
    return ctxutil::MapPath<K>(cache_getter, path.Keys());
  };
}

// "access to cache must be performed using the same context, please replace \"<path>\" with
// \"<path with the first '<path context>.' replaced by '<own context>.'>\"".
Error NewError(std::string_view own_context, std::string_view path_context, std::string_view full_path);

}  // namespace kes::ctxcache

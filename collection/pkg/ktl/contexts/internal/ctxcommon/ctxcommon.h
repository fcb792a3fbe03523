// The frame every KTL path context builds its parser from: the path-expression parser that routes
// a path by context name to the path table of the context itself or of a higher context (or to
// the cache), the parser constructor, identifiers from hexadecimal text, and the schema URL
// holder of resource- and scope-level containers.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxcache/ctxcache.h"
#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/base/pool.h"
#include "core/component/telemetry.h"
#include "core/pdata/pcommon/ids.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pprofile/profile_id.h"

namespace kes::ctxcommon {

// The resource- or scope-level container of any signal as the `schema_url` paths see it
// (ResourceSpans, ScopeLogs, ResourceMetrics, ScopeProfiles, ...): a copy of the container's
// view, kept inline (no allocation), with the two calls it needs. An unset holder reads "" and
// must not be written.
class SchemaURLItem {
 public:
  SchemaURLItem() = default;
  template <class C>
    requires(!std::is_same_v<C, SchemaURLItem> && requires(const C& c, std::string_view s) {
      { c.SchemaUrl() } -> std::convertible_to<std::string_view>;
      c.SetSchemaUrl(s);
    })
  SchemaURLItem(C container)  // NOLINT: implicit by design, every container is one
      : ops_(&kOps<C>) {
    static_assert(std::is_trivially_copyable_v<C> && sizeof(C) <= sizeof(buf_) && alignof(C) <= alignof(void*));
    std::memcpy(buf_, &container, sizeof(C));
  }

  std::string_view SchemaUrl() const { return ops_ != nullptr ? ops_->get(buf_) : std::string_view(); }
  void SetSchemaUrl(std::string_view url) const;
  bool IsSet() const { return ops_ != nullptr; }

 private:
  struct Ops {
    std::string_view (*get)(const void*);
    void (*set)(const void*, std::string_view);
  };
  template <class C>
  static constexpr Ops kOps = {
      [](const void* b) -> std::string_view {
        C c;
        std::memcpy(static_cast<void*>(&c), b, sizeof(C));
        return c.SchemaUrl();
      },
      [](const void* b, std::string_view url) {
        C c;
        std::memcpy(static_cast<void*>(&c), b, sizeof(C));
        c.SetSchemaUrl(url);
      }};

  alignas(void*) unsigned char buf_[2 * sizeof(void*)] = {};
  const Ops* ops_ = nullptr;
};

// The `schema_url` path of a container: schema_of(K&) gives its SchemaURLItem.
template <class K, class SchemaOf>
ktl::GetSetter<K> SchemaURLPath(SchemaOf schema_of) {
  return ctxutil::TextPath<K>([schema_of](K& k) { return schema_of(k).SchemaUrl(); },
                              [schema_of](K& k, std::string_view url) { schema_of(k).SetSchemaUrl(url); });
}

// The paths that resources and scopes (item_of(K&)) share: `attributes` with or without keys,
// `dropped_attributes_count` and `schema_url` (of the container, schema_of(K&)). Null for any
// other name.
template <class K, class ItemOf, class SchemaOf>
std::optional<ktl::GetSetter<K>> AttributedItemPath(ktl::Path& path, ItemOf item_of, SchemaOf schema_of) {
  const std::string_view name = path.Name();
  if (name == "attributes") {
    return ctxutil::MapPath<K>([item_of](K& k) { return item_of(k).Attributes(); }, path.Keys());
  }
  if (name == "dropped_attributes_count") {
    return ctxutil::Uint32Path<K>([item_of](K& k) { return item_of(k).DroppedAttributesCount(); },
                                  [item_of](K& k, uint32_t n) { item_of(k).SetDroppedAttributesCount(n); });
  }
  if (name == "schema_url") return SchemaURLPath<K>(std::move(schema_of));
  return std::nullopt;
}

// What every transform context record shares: the cache map it owns and the per-thread pool of
// records (the core's ThreadLocalPool). Derived declares
//   friend class ThreadLocalPool<Derived>;  and a private default constructor,
// takes records with Take() and, in its Close, forgets its references and calls ReturnToPool().
template <class Derived>
class TransformContextBase {
 public:
  // The record's scratch map (the `cache` paths); empty whenever the record is handed out.
  pcommon::Map GetCache() const { return cache_.view(); }

 protected:
  TransformContextBase() = default;
  static Derived* Take() { return ThreadLocalPool<Derived>::Get(); }
  // Empties the cache (entries and storage; the map object stays) and puts the record back. A
  // cache that never held storage (most items never touch it) needs no clearing, unless it was made
  // read-only, which fails as Clear does.
  void ReturnToPool() {
    const pcommon::Map cache = cache_.view();
    if (cache.orig()->capacity() != 0 || cache.state()->IsReadOnly()) cache.Clear();
    ThreadLocalPool<Derived>::Put(static_cast<Derived*>(this));
  }

 private:
  pcommon::OwnedMap cache_ = pcommon::NewMap();
};

// The path tables a context routes to, by context name: its own and those of higher contexts,
// each instantiated for this context's record.
template <class K>
using ContextParsers = std::map<std::string, ktl::PathExpressionParser<K>, std::less<>>;

// The path-expression parser of one context (own name, documentation reference for messages,
// its cache, its context parsers):
//   the context written in front of the path (with path context names) or else a first segment
//   that names a context of the map picks the table; a bare context name fails with the segment
//   error; `cache` is reached only from the own context ("access to cache must be performed using
//   the same context, ..."); a context outside the map fails with the segment error.
template <class K>
ktl::PathExpressionParser<K> PathExpressionParser(std::string context_name, std::string path_reference,
                                                  ctxcache::CacheGetter<K> cache_getter, ContextParsers<K> parsers) {
  return [context_name = std::move(context_name), path_reference = std::move(path_reference),
          cache = ctxcache::PathExpressionParser<K>(cache_getter),
          parsers = std::move(parsers)](ktl::Path& path) -> Result<ktl::GetSetter<K>> {
    const std::string_view full = path.String();
    ktl::Path* p = &path;
    std::string_view target = path.Context();
    if (target.empty()) {
      target = context_name;
      if (parsers.find(p->Name()) != parsers.end()) {
        target = p->Name();
        p = p->Next();
        if (p == nullptr) return ctxerror::New(target, full, context_name, path_reference);
      }
    }
    if (p->Name() == "cache") {
      if (target == context_name) return cache(*p);
      return ctxcache::NewError(context_name, target, full);
    }
    auto it = parsers.find(target);
    if (it == parsers.end()) return ctxerror::New(target, full, context_name, path_reference);
    return it->second(*p);
  };
}

// The core parser of a context: its functions, settings and path-expression parser, with the
// context's enum parser set first and then the caller's options applied in order (so an option
// may replace the enum parser). Fails with "logger cannot be nil" when settings carry no logger.
template <class K>
Result<ktl::Parser<K>> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                                 const component::TelemetrySettings& settings, ktl::PathExpressionParser<K> path_parser,
                                 ktl::EnumParser enum_parser, const std::vector<ktl::Option<K>>& options) {
  std::vector<ktl::Option<K>> all;
  all.reserve(options.size() + 1);
  all.push_back(ktl::WithEnumParser<K>(std::move(enum_parser)));
  all.insert(all.end(), options.begin(), options.end());
  return ktl::Parser<K>::New(functions, std::move(path_parser), settings, all);
}

// Identifiers from hexadecimal text (upper or lower case): a text whose half length, rounded
// down, is not the identifier's size fails with "trace ids must be 32 hex characters", "span ids
// must be 16 hex characters" or "profile ids must be 32 hex characters"; a bad digit or an odd
// length fails with the hexadecimal decoder's message.
Result<pcommon::TraceID> ParseTraceID(std::string_view text);
Result<pcommon::SpanID> ParseSpanID(std::string_view text);
Result<pprofile::ProfileID> ParseProfileID(std::string_view text);

}  // namespace kes::ctxcommon

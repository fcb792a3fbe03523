// The resource cache of the span metrics connector: a least-recently-used cache of fixed capacity
// whose entries, once evicted by capacity or removed, stay reachable (Get revives them, ForEach
// visits them) until RemoveEvictedItems, which the connector calls after each flush, so the
// metrics of an evicted resource are emitted one last time. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/internal/common/lru/lru.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::spanmetricsconnector::cache {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  // Fails with "must provide a positive size" for a size of 0 or less.
  static Result<std::unique_ptr<Cache>> NewCache(int64_t size) {
    if (size <= 0) return NewError("must provide a positive size");
    return std::unique_ptr<Cache>(new Cache(static_cast<size_t>(size)));
  }

  // The value under key (marked most recently used); an evicted entry is brought back first,
  // which may evict another one.
  std::optional<V> Get(const K& key) {
    if (auto v = lru_.Get(key)) return v;
    auto it = evicted_items_.find(key);
    if (it == evicted_items_.end()) return std::nullopt;
    V v = std::move(it->second);
    evicted_items_.erase(it);
    lru_.Add(key, v);
    return v;
  }

  // Adds or replaces the entry as the most recently used; true when another entry was evicted.
  bool Add(const K& key, V value) { return lru_.Add(key, std::move(value)); }

  // Moves the entry into the evicted area; true when it was present.
  bool Remove(const K& key) { return lru_.Remove(key); }

  // Drops every entry, the evicted area included.
  void Purge() {
    lru_.Purge();
    evicted_items_.clear();
  }

  // The entries of the cache proper (the evicted area is not counted).
  size_t Len() const { return lru_.Len(); }

  // Calls fn(key, value) for the entries from least to most recently used, then for the evicted
  // area's entries in no fixed order. fn may remove the entry it is given.
  template <class Fn>
  void ForEach(Fn&& fn) {
    for (const K& key : lru_.Keys()) {
      if (auto v = lru_.Get(key)) fn(key, *v);
    }
    std::vector<std::pair<K, V>> evicted(evicted_items_.begin(), evicted_items_.end());
    for (auto& [k, v] : evicted) fn(k, v);
  }

  // Forgets the evicted area.
  void RemoveEvictedItems() { evicted_items_.clear(); }

 private:
  explicit Cache(size_t size)
      : lru_(size, [this](const K& k, const V& v) { evicted_items_.insert_or_assign(k, v); }) {}

  lru::Cache<K, V, Hash> lru_;
  std::unordered_map<K, V, Hash> evicted_items_;
};

}  // namespace kes::spanmetricsconnector::cache

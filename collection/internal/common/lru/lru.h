// A thread-safe cache of at most a fixed number of entries that drops the least recently used one
// when a new key arrives in a full cache.
//
// Get marks its entry as the most recently used; Peek and Contains do not. Add of a present key
// replaces its value and marks it used. An entry that leaves the cache because it was the least
// recently used (Add into a full cache), was removed (Remove), or purged (Purge) is handed to the
// eviction callback, after the cache's lock is released, so the callback may use the cache.
//
// Keys may be looked up by any type the hash and equality accept (std::string keys by
// std::string_view with the defaults), so a lookup does not build a key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace kes::lru {

// Transparent hash for std::string keys looked up by std::string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class K, class V, class Hash = std::conditional_t<std::is_same_v<K, std::string>, StringHash, std::hash<K>>,
          class Eq = std::equal_to<>>
class Cache {
 public:
  using EvictCallback = std::function<void(const K& key, const V& value)>;

  // A capacity of 0 is taken as 1.
  explicit Cache(size_t capacity, EvictCallback on_evict = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), on_evict_(std::move(on_evict)) {
    // The index grows with the entries: a large configured capacity costs nothing until it fills.
    index_.reserve(std::min<size_t>(capacity_, kInitialReserve));
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value under key, marked as the most recently used.
  template <class Q>
  std::optional<V> Get(const Q& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.end(), entries_, it->second);
    return it->second->second;
  }

  // The value under key, leaving the order as it is.
  template <class Q>
  std::optional<V> Peek(const Q& key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  template <class Q>
  bool Contains(const Q& key) const {
    std::lock_guard lock(mu_);
    return index_.find(key) != index_.end();
  }

  // Puts the value under key as the most recently used entry. Returns true when an entry was
  // evicted to make room.
  bool Add(K key, V value) {
    std::optional<Entry> evicted;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        it->second->second = std::move(value);
        entries_.splice(entries_.end(), entries_, it->second);
        return false;
      }
      if (index_.size() >= capacity_) {
        index_.erase(entries_.front().first);
        evicted.emplace(std::move(entries_.front()));
        entries_.pop_front();
      }
      entries_.emplace_back(std::move(key), std::move(value));
      index_.emplace(entries_.back().first, std::prev(entries_.end()));
    }
    if (evicted && on_evict_) on_evict_(evicted->first, evicted->second);
    return evicted.has_value();
  }

  // The value under key (marked used), or else the value make() yields, added under key. make
  // runs without the lock, so two threads missing the same key may both make a value (the later
  // Add wins); a failure is returned and nothing is added.
  template <class Q, class Make>
  Result<V> GetOrCreate(const Q& key, Make&& make) {
    if (auto v = Get(key)) return std::move(*v);
    Result<V> made = make();
    if (made.ok()) Add(K(key), *made);
    return made;
  }

  // Removes the entry under key; true when there was one.
  template <class Q>
  bool Remove(const Q& key) {
    std::optional<Entry> removed;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return false;
      removed.emplace(std::move(*it->second));
      entries_.erase(it->second);
      index_.erase(it);
    }
    if (on_evict_) on_evict_(removed->first, removed->second);
    return true;
  }

  // Removes every entry, handing each to the callback, oldest first.
  void Purge() {
    std::list<Entry> gone;
    {
      std::lock_guard lock(mu_);
      index_.clear();
      gone.swap(entries_);
    }
    if (on_evict_) {
      for (const auto& [k, v] : gone) on_evict_(k, v);
    }
  }

  // The keys from the least to the most recently used.
  std::vector<K> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<K> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  using List = std::list<Entry>;

  static constexpr size_t kInitialReserve = 64;
  const size_t capacity_;
  const EvictCallback on_evict_;
  mutable std::mutex mu_;
  List entries_;  // least recently used first
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

}  // namespace kes::lru

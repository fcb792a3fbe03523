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
//
// TryGet and TryAdd are Get and Add for a cache that only saves work: when another thread holds
// the lock they give up at once (no value, nothing stored) instead of waiting for it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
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
    return GetLocked(key);
  }
  // As Get; nothing when the lock is held by another thread.
  template <class Q>
  std::optional<V> TryGet(const Q& key) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return GetLocked(key);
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
    std::unique_lock lock(mu_);
    return AddLocked(lock, std::move(key), std::move(value));
  }
  // As Add when the lock is free, and then true; false (nothing stored) when another thread holds it.
  bool TryAdd(K key, V value) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    AddLocked(lock, std::move(key), std::move(value));
    return true;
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

  template <class Q>
  std::optional<V> GetLocked(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.end(), entries_, it->second);
    return it->second->second;
  }

  // Add with the lock held by `lock`, which it releases before the eviction callback runs.
  bool AddLocked(std::unique_lock<std::mutex>& lock, K key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.end(), entries_, it->second);
      return false;
    }
    std::optional<Entry> evicted;
    if (index_.size() >= capacity_) {
      index_.erase(entries_.front().first);
      evicted.emplace(std::move(entries_.front()));
      entries_.pop_front();
    }
    entries_.emplace_back(std::move(key), std::move(value));
    index_.emplace(entries_.back().first, std::prev(entries_.end()));
    lock.unlock();
    if (evicted && on_evict_) on_evict_(evicted->first, evicted->second);
    return evicted.has_value();
  }

  static constexpr size_t kInitialReserve = 64;
  const size_t capacity_;
  const EvictCallback on_evict_;
  mutable std::mutex mu_;
  List entries_;  // least recently used first
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

// A Cache split into independently locked shards by key hash, for caches read from many threads at
// once: a lookup locks one shard, not the whole cache. Small capacities keep one shard (an exact
// least-recently-used order); larger ones split it, each shard evicting its own least recently
// used entry, and never hold more than the capacity in all.
template <class K, class V, class Hash = std::conditional_t<std::is_same_v<K, std::string>, StringHash, std::hash<K>>,
          class Eq = std::equal_to<>>
class ShardedCache {
 public:
  using Shard = Cache<K, V, Hash, Eq>;

  explicit ShardedCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    size_t n = 1;
    while (n < kMaxShards && capacity_ / (n * 2) >= kMinPerShard) n *= 2;
    shards_.reserve(n);
    for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>(capacity_ / n + (i < capacity_ % n)));
    shift_ = n == 1 ? 64 : 64 - static_cast<unsigned>(std::countr_zero(n));
  }

  template <class Q>
  std::optional<V> Get(const Q& key) {
    return ShardOf(key).Get(key);
  }
  template <class Q>
  std::optional<V> Peek(const Q& key) const {
    return ShardOf(key).Peek(key);
  }
  template <class Q>
  bool Contains(const Q& key) const {
    return ShardOf(key).Contains(key);
  }
  bool Add(K key, V value) {
    Shard& shard = ShardOf(key);
    return shard.Add(std::move(key), std::move(value));
  }
  // Each waits for no other thread: see Cache.
  template <class Q>
  std::optional<V> TryGet(const Q& key) {
    return ShardOf(key).TryGet(key);
  }
  bool TryAdd(K key, V value) {
    Shard& shard = ShardOf(key);
    return shard.TryAdd(std::move(key), std::move(value));
  }

  // The keys shard by shard, each from its least to its most recently used (with one shard, the
  // cache's exact order).
  std::vector<K> Keys() const {
    std::vector<K> out;
    for (const auto& s : shards_) {
      std::vector<K> keys = s->Keys();
      out.insert(out.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    }
    return out;
  }
  size_t Len() const {
    size_t n = 0;
    for (const auto& s : shards_) n += s->Len();
    return n;
  }
  size_t Capacity() const { return capacity_; }
  size_t ShardCount() const { return shards_.size(); }

 private:
  static constexpr size_t kMaxShards = 64;
  static constexpr size_t kMinPerShard = 128;

  template <class Q>
  Shard& ShardOf(const Q& key) const {
    if (shift_ == 64) return *shards_.front();
    // The hash's high bits, mixed: the shard's own table uses the low ones.
    const uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return *shards_[h >> shift_];
  }

  const size_t capacity_;
  unsigned shift_ = 64;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace kes::lru

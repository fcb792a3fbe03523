// A concurrent hash map split into shards, each under its own reader-writer lock: the per-stream
// state tables of the temporality processors. Lookups of present keys from many threads share
// their shard's lock; only an insertion or a removal takes it exclusively. A key's hash is
// computed once per call and chooses both the shard and the bucket.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace kes::exp::metrics::shardedmap {

// K: the stored key; Hash and Eq accept K and every lookup type Q (transparent, as
// std::hash<std::string_view> with std::equal_to<> for string keys). V is built in place (it need
// be neither copyable nor movable) and guards its own fields where several threads share it.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>, size_t kShards = 64>
class ShardedMap {
  static_assert((kShards & (kShards - 1)) == 0, "the shard count is a power of two");

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Calls f(V&, inserted) with the value under key and returns what f returns. A present value
  // is passed under its shard's shared lock, so other threads may hold the same value meanwhile;
  // when the key is absent, a default value is made, init(V&) fills it, and f runs under the
  // shard's exclusive lock (inserted true). No removal of the key can run while f runs.
  template <class Q, class Init, class F>
  decltype(auto) LoadOrStore(const Q& key, Init&& init, F&& f) {
    const size_t h = Hash{}(key);
    Shard& s = shards_[ShardOf(h)];
    {
      std::shared_lock lock(s.mu);
      auto it = s.map.find(Probe<Q>{&key, h});
      if (it != s.map.end()) return f(it->second, false);
    }
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(Slot{K(key), h});
    if (inserted) {
      init(it->second);
      size_.fetch_add(1, std::memory_order_relaxed);
    }
    return f(it->second, inserted);
  }

  // Calls f(V&) under the shard's shared lock when key is present; whether it was.
  template <class Q, class F>
  bool Load(const Q& key, F&& f) {
    const size_t h = Hash{}(key);
    Shard& s = shards_[ShardOf(h)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(Probe<Q>{&key, h});
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Removes key, first handing its value to f(V&) under the shard's exclusive lock; whether it
  // was present.
  template <class Q, class F>
  bool Delete(const Q& key, F&& f) {
    const size_t h = Hash{}(key);
    Shard& s = shards_[ShardOf(h)];
    std::unique_lock lock(s.mu);
    auto it = s.map.find(Probe<Q>{&key, h});
    if (it == s.map.end()) return false;
    f(it->second);
    s.map.erase(it);
    size_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // Visits every entry, one shard at a time under its exclusive lock, and removes those for which
  // pred(const K&, V&) is true. Returns the number removed.
  template <class Pred>
  size_t RemoveIf(Pred&& pred) {
    size_t removed = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (pred(it->first.key, it->second)) {
          it = s.map.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    size_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
  }

  // Visits every entry, one shard at a time under its shared lock; f(const K&, V&) -> void.
  template <class F>
  void Range(F&& f) {
    for (Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (auto& [k, v] : s.map) f(k.key, v);
    }
  }

  // The number of entries (exact when no call is under way).
  size_t Len() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    K key;
    size_t hash;
  };
  template <class Q>
  struct Probe {
    const Q* key;
    size_t hash;
  };
  struct SlotHash {
    using is_transparent = void;
    size_t operator()(const Slot& s) const { return s.hash; }
    template <class Q>
    size_t operator()(const Probe<Q>& p) const {
      return p.hash;
    }
  };
  struct SlotEq {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const { return a.hash == b.hash && Eq{}(a.key, b.key); }
    template <class Q>
    bool operator()(const Probe<Q>& p, const Slot& s) const {
      return p.hash == s.hash && Eq{}(s.key, *p.key);
    }
    template <class Q>
    bool operator()(const Slot& s, const Probe<Q>& p) const {
      return p.hash == s.hash && Eq{}(s.key, *p.key);
    }
  };
  struct alignas(64) Shard {
    std::shared_mutex mu;
    std::unordered_map<Slot, V, SlotHash, SlotEq> map;
  };

  // The high bits of a mixed hash, so that hashes differing only in their low bits (which pick
  // buckets) spread over the shards too.
  static size_t ShardOf(size_t h) {
    return static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ULL) >> 32) & (kShards - 1);
  }

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace kes::exp::metrics::shardedmap

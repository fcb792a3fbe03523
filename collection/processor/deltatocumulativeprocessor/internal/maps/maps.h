// A concurrent map bounded by a limit that several maps share: admission claims a slot with
// atomic counters (no lock), so the number of stored entries of all maps of one context never
// exceeds the limit, even under races.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "collection/internal/exp/metrics/shardedmap/shardedmap.h"

namespace kes::deltatocumulativeprocessor::maps {

class Context {
 public:
  explicit Context(int64_t limit) : limit_(limit), counters_(std::make_shared<Counters>()) {}
  // Entries stored in every map of this context.
  int64_t Size() const { return counters_->total.load(); }
  int64_t Limit() const { return limit_; }

 private:
  template <class K, class V, class H>
  friend class Parallel;
  struct Counters {
    std::atomic<int64_t> guard{0};  // entries stored plus slots being claimed
    std::atomic<int64_t> total{0};  // entries stored
  };
  int64_t limit_;
  std::shared_ptr<Counters> counters_;
};

// V: a cheap copyable handle (a shared pointer); an empty V stands for "refused".
template <class K, class V, class H = std::hash<K>>
class Parallel {
 public:
  explicit Parallel(const Context& ctx) : ctx_(ctx) {}

  // (the stored value, true) when key is present; (value, false) when value was stored now;
  // (empty, false) when the limit refused the new key.
  std::pair<V, bool> LoadOrStore(const K& key, const V& value) {
    V got;
    if (elems_.Load(key, [&](V& v) { got = v; })) return {got, true};
    auto& c = *ctx_.counters_;
    while (c.total.load() < ctx_.limit_) {
      if (c.guard.fetch_add(1) + 1 <= ctx_.limit_) {
        bool inserted = false;
        got = elems_.LoadOrStore(
            key, [&](V& slot) { slot = value; },
            [&](V& slot, bool ins) {
              inserted = ins;
              return slot;
            });
        if (!inserted) {
          c.guard.fetch_sub(1);
          return {got, true};
        }
        c.total.fetch_add(1);
        return {got, false};
      }
      c.guard.fetch_sub(1);
    }
    if (elems_.Load(key, [&](V& v) { got = v; })) return {got, true};
    return {V{}, false};
  }

  // Removes key; (its value, true) when it was present.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    V got;
    if (!elems_.Delete(key, [&](V& v) { got = std::move(v); })) return {V{}, false};
    ctx_.counters_->total.fetch_sub(1);
    ctx_.counters_->guard.fetch_sub(1);
    return {got, true};
  }

  int64_t Size() const { return ctx_.Size(); }

 private:
  Context ctx_;
  exp::metrics::shardedmap::ShardedMap<K, V, H, std::equal_to<K>> elems_;
};

// Whether LoadOrStore refused a new key.
template <class V>
bool Exceeded(const V& v, bool loaded) {
  return !loaded && !v;
}

}  // namespace kes::deltatocumulativeprocessor::maps

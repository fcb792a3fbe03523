// A string-keyed map whose entries a sweeper thread removes once they are older than a maximum
// age (whole seconds of the map's Clock, counted from the entry's last Put). The map holds at most a fixed number of
// entries: a Put of a new key into a full map first drops the entry put longest ago.
//
// Put, Get and the sweep each hold the map's lock for their whole work; any number of threads may
// use the map while the sweeper runs. The sweeper is a thread owned by the map, started by Start
// and joined by Shutdown (or the destructor); it sweeps on the ticks of a Ticker of the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/base/clock.h"

namespace kes::ttlmap {

template <class V>
class TTLMap {
 public:
  static constexpr size_t kDefaultMaxEntries = 1 << 16;

  // clock: the component's (ClockFrom of its creation context); null is the system clock.
  TTLMap(int64_t max_age_seconds, int64_t sweep_interval_seconds, size_t max_entries = kDefaultMaxEntries,
         std::shared_ptr<const Clock> clock = nullptr)
      : max_age_(max_age_seconds),
        sweep_interval_(sweep_interval_seconds),
        max_entries_(max_entries == 0 ? 1 : max_entries),
        clock_(clock != nullptr ? std::move(clock) : SystemClock()) {}

  ~TTLMap() { Shutdown(); }
  TTLMap(const TTLMap&) = delete;
  TTLMap& operator=(const TTLMap&) = delete;

  // Starts the sweeper: every sweep interval, entries older than the maximum age go.
  void Start() {
    std::lock_guard lock(thread_mu_);
    if (sweeper_.joinable()) return;
    // Made before the thread starts: ticks from this moment on count.
    std::shared_ptr<Ticker> ticker = clock_->NewTicker(std::chrono::seconds(sweep_interval_));
    sweeper_ = std::jthread([this, ticker](std::stop_token stop) {
      while (ticker->Wait(stop)) Sweep(NowSeconds());
    });
  }

  // Stores value under key with the current time, replacing any earlier entry (its age restarts).
  void Put(std::string_view key, V value) {
    const int64_t now = NowSeconds();
    std::lock_guard lock(mu_);
    if (auto it = index_.find(std::string(key)); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    } else if (index_.size() >= max_entries_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{std::string(key), std::move(value), now});
    index_.emplace(order_.back().key, std::prev(order_.end()));
  }

  // The stored value, also when it is older than the maximum age (until the next sweep).
  std::optional<V> Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return std::nullopt;
    return it->second->value;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

  // Removes every entry for which now - its put time > the maximum age (an entry exactly that old
  // stays). The sweeper calls it on every tick.
  void Sweep(int64_t now) {
    std::lock_guard lock(mu_);
    // Entries are kept in put order, so the expired ones are at the front.
    while (!order_.empty() && now - order_.front().create_time > max_age_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  // Stops the sweeper; Put and Get keep working.
  void Shutdown() {
    std::lock_guard lock(thread_mu_);
    if (sweeper_.joinable()) {
      sweeper_.request_stop();
      sweeper_.join();
    }
  }

 private:
  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  }

  struct Entry {
    std::string key;
    V value;
    int64_t create_time;
  };

  const int64_t max_age_;
  const int64_t sweep_interval_;
  const size_t max_entries_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
  std::mutex thread_mu_;
  std::jthread sweeper_;
};

}  // namespace kes::ttlmap

/*
 * Thins out repeated log entries: within a tick it passes the first few of a level and message,
 * then one in every so many. Check makes the decision by picking a counter from the level and the
 * hashed message, and it hands what is kept to the wrapped core. Cores derived through With share
 * the counters. Time is taken from the entries, not from a clock.
 */
#include <array>
#include <atomic>

#include "core/base/hash.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"

namespace kes::logcore {

namespace {

constexpr size_t kLevels = 7;  // debug .. fatal
// Messages whose hashes fall on the same counter share one limit, which keeps memory fixed however
// many messages there are.
constexpr size_t kCountersPerLevel = 4096;

// Entries counted within the current tick; the first entry after the tick ends starts a new one.
class Counter {
 public:
  // Returns the entry's position in its tick. With a tick of 10s, an entry at 1s returns 1 and
  // sets the end to 11s, one at 2s returns 2, and one at exactly 11s starts the next tick.
  uint64_t IncCheckReset(int64_t now, int64_t tick) {
    int64_t reset_after = reset_at_.load(std::memory_order_acquire);
    if (reset_after > now) return count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The count is reset before the new end is published, so a thread that sees the new end adds
    // to a fresh count.
    count_.store(1, std::memory_order_release);
    if (!reset_at_.compare_exchange_strong(reset_after, now + tick, std::memory_order_acq_rel)) {
      // Another thread started the tick (and reset the count) first: count this entry in it.
      return count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    return 1;
  }

 private:
  std::atomic<int64_t> reset_at_{0};
  std::atomic<uint64_t> count_{0};
};

// Holds 7 * 4096 counters, several hundred kilobytes, so it belongs on the heap and is shared
// rather than copied.
struct Counts {
  std::array<std::array<Counter, kCountersPerLevel>, kLevels> counters;

  Counter& Get(log::Level l, std::string_view msg) {
    uint32_t h = hash::Fnv1a32(msg);
    // Levels start at -1 for debug, and adding 1 gives the indexes 0 to 6.
    return counters[static_cast<size_t>(static_cast<int>(l) + 1)][h % kCountersPerLevel];
  }
};

class Sampler final : public log::Core {
 public:
  Sampler(std::shared_ptr<log::Core> core, std::shared_ptr<Counts> counts, int64_t tick, uint64_t first,
          uint64_t thereafter)
      : core_(std::move(core)), counts_(std::move(counts)), tick_(tick), first_(first), thereafter_(thereafter) {}

  bool Enabled(log::Level l) const override { return core_->Enabled(l); }

  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override {
    return std::make_shared<Sampler>(core_->With(fields), counts_, tick_, first_, thereafter_);
  }

  void Check(const log::Entry& e, log::CheckedEntry& ce) const override {
    // Comes before the counting, so entries below the level don't use up the allowance.
    if (!core_->Enabled(e.level)) return;
    const int li = static_cast<int>(e.level);
    // A level outside this range has no row of counters and passes unsampled.
    if (li >= static_cast<int>(log::Level::kDebug) && li <= static_cast<int>(log::Level::kFatal)) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count();
      const uint64_t n = counts_->Get(e.level, e.message).IncCheckReset(now, tick_);
      // With first 10 and thereafter 100, n = 110 gives 100 % 100 = 0 and is kept, while 111 is
      // dropped. Testing thereafter for zero first also avoids a division by zero.
      if (n > first_ && (thereafter_ == 0 || (n - first_) % thereafter_ != 0)) return;
    }
    core_->Check(e, ce);
  }

  // Doesn't sample: an entry that gets here is written without being counted.
  Error Write(const log::Entry& e, std::span<const log::Field> fields) override { return core_->Write(e, fields); }
  Error Sync() override { return core_->Sync(); }

 private:
  std::shared_ptr<log::Core> core_;
  std::shared_ptr<Counts> counts_;
  int64_t tick_;
  uint64_t first_;
  uint64_t thereafter_;
};

}  // namespace

std::shared_ptr<log::Core> NewSampler(std::shared_ptr<log::Core> core, std::chrono::nanoseconds tick, uint64_t first,
                                      uint64_t thereafter) {
  return std::make_shared<Sampler>(std::move(core), std::make_shared<Counts>(), tick.count(), first, thereafter);
}

}  // namespace kes::logcore

/*
 * Watches the process's memory on a background thread and decides whether incoming data must be
 * refused. NewMemoryLimiter turns the Config into byte limits; the first Start launches the thread
 * and the last Shutdown joins it, with a reference count between them for several users of one
 * limiter. On each tick CheckMemLimits takes a reading, may force a GC, and stores the verdict in
 * the atomic must_refuse_. CheckLimitAndBackoff spaces out forced GCs that free too little. Memory
 * readings, GC and the clock for GC spacing go through hooks that can be replaced.
 */
#include "core/internal/memorylimiter/memorylimiter.h"

#include <algorithm>
#include <utility>

#include "core/internal/memorylimiter/allocator.h"
#include "core/internal/memorylimiter/iruntime/total_memory.h"

namespace kes::memorylimiter {

namespace {

constexpr int kMiBShift = 20;
constexpr uint64_t kMiB = uint64_t{1} << kMiBShift;

log::Field CurMemMiB(uint64_t bytes) { return log::Uint64("cur_mem_mib", bytes >> kMiBShift); }

struct Limits {
  uint64_t alloc;
  uint64_t spike;
};

// A fixed limit wins over the percentages, and the total memory is then not looked up at all. The
// product of a 32-bit MiB count and 2^20 fits in 64 bits. Without a spike setting a fifth is used:
// a limit of 100 MiB gives 20 MiB.
Result<Limits> GetMemUsageChecker(const Config& cfg, const log::Logger& logger, const Hooks& hooks) {
  if (cfg.MemoryLimitMiB > 0) {
    const uint64_t alloc = uint64_t{cfg.MemoryLimitMiB} * kMiB;
    const uint64_t spike = cfg.MemorySpikeLimitMiB > 0 ? uint64_t{cfg.MemorySpikeLimitMiB} * kMiB : alloc / 5;
    return Limits{alloc, spike};
  }
  auto total = hooks.TotalMemory ? hooks.TotalMemory() : iruntime::TotalMemory();
  if (!total.ok()) {
    return WithCause("failed to get total memory, use fixed memory settings (limit_mib): " + total.error().Message(),
                     total.error());
  }
  const uint64_t t = *total;
  logger.Info("Using percentage memory limiter", log::Uint64("total_memory_mib", t >> kMiBShift),
              log::Uint64("limit_percentage", cfg.MemoryLimitPercentage),
              log::Uint64("spike_limit_percentage", cfg.MemorySpikePercentage));
  // Products are formed before the division, in 128 bits so that they cannot wrap.
  auto share = [t](uint64_t percent, uint64_t divisor) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(t) * percent / divisor);
  };
  const uint64_t alloc = share(cfg.MemoryLimitPercentage, 100);
  uint64_t spike = share(cfg.MemorySpikePercentage, 100);
  // Dividing by 500 takes a fifth of the percentage limit in one step, so rounding happens once:
  // 80 percent of 1000 bytes gives a limit of 800 and a spike of 160.
  if (spike == 0) spike = share(cfg.MemoryLimitPercentage, 500);
  return Limits{alloc, spike};
}

}  // namespace

const Error& ErrRefusedHighMemory() {
  static const Error err = NewError("data refused due to high memory usage");
  return err;
}

Result<std::shared_ptr<MemoryLimiter>> NewMemoryLimiter(const Config& cfg, const log::Logger& logger, Hooks hooks) {
  auto limits = GetMemUsageChecker(cfg, logger, hooks);
  if (!limits.ok()) return limits.error();
  logger.Info("Memory limiter configured", log::Uint64("limit_mib", limits->alloc >> kMiBShift),
              log::Uint64("spike_limit_mib", limits->spike >> kMiBShift),
              log::Duration("check_interval", cfg.CheckInterval));
  return std::shared_ptr<MemoryLimiter>(
      new MemoryLimiter(cfg, logger, std::move(hooks), limits->alloc, limits->spike));
}

MemoryLimiter::MemoryLimiter(const Config& cfg, log::Logger logger, Hooks hooks, uint64_t alloc_limit,
                             uint64_t spike_limit)
    : mem_alloc_limit_(alloc_limit),
      mem_spike_limit_(spike_limit),
      mem_check_wait_(cfg.CheckInterval),
      min_gc_interval_when_soft_limited_(cfg.MinGCIntervalWhenSoftLimited),
      min_gc_interval_when_hard_limited_(cfg.MinGCIntervalWhenHardLimited),
      max_gc_interval_when_soft_limited_(cfg.MaxGCIntervalWhenSoftLimited),
      max_gc_interval_when_hard_limited_(cfg.MaxGCIntervalWhenHardLimited),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)) {
  if (!hooks_.ReadMemStats) hooks_.ReadMemStats = ReadMemoryInUse;
  if (!hooks_.RunGC) hooks_.RunGC = ReleaseFreeMemory;
  if (!hooks_.Now) hooks_.Now = [] { return std::chrono::steady_clock::now(); };
  // Counting from construction means that the first forced GC also has to wait out its interval.
  last_gc_done_ = hooks_.Now();
  // The schedule runs on the real steady clock even when Now is replaced. The interval must be
  // above zero, as Validate demands, or the catch-up loop in Run would not end.
  next_tick_ = std::chrono::steady_clock::now() + mem_check_wait_;
}

MemoryLimiter::~MemoryLimiter() {
  // A limiter dropped while started stops its thread here, before the members it waits on go.
  ticker_stopped_.store(true);
  // The waits in Run take the stop token, so this request wakes the thread at once instead of at
  // its next tick.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Error MemoryLimiter::Start(const Context&, const std::shared_ptr<component::Host>& host) {
  {
    std::lock_guard lk(host_mu_);
    host_ = host;
  }
  std::lock_guard lk(ref_counter_lock_);
  // Only the first user starts the thread; later ones replace the host and raise the count.
  if (ref_counter_ == 0) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }
  ++ref_counter_;
  return Error();
}

// Calls beyond the number of Starts do nothing. The lock is held during the join, so a concurrent
// Start waits until the thread has ended. It must not be called from the check thread, for
// instance by a hook, because that thread would then join itself.
Error MemoryLimiter::Shutdown(const Context&) {
  std::lock_guard lk(ref_counter_lock_);
  if (ref_counter_ == 0) return Error();
  if (ref_counter_ == 1) {
    ticker_stopped_.store(true);
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  --ref_counter_;
  return Error();
}

void MemoryLimiter::Run(std::stop_token stop) {
  std::unique_lock lk(wait_mu_);
  while (!stop.stop_requested()) {
    // Once the ticker has stopped no more checks run, and the thread sleeps until its stop
    // request.
    if (ticker_stopped_.load()) {
      wait_cv_.wait(lk, stop, [] { return false; });
      continue;
    }
    const auto deadline = next_tick_;
    // The predicate is never true, so only the deadline or a stop request ends the wait, not a
    // spurious wakeup.
    wait_cv_.wait_until(lk, stop, deadline, [] { return false; });
    if (stop.stop_requested()) return;
    // With ticks due each second and a check for second 1 lasting until 3.2, the tick for 2 runs
    // late at 3.2 and the next one is set to 4.
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) continue;
    // Ticks missed while a check ran are dropped, as a ticker does.
    while (next_tick_ <= now) next_tick_ += mem_check_wait_;
    // The mutex is not held while the hooks and the status report run.
    lk.unlock();
    CheckMemLimits();
    lk.lock();
  }
}

uint64_t MemoryLimiter::ReadMemStats() { return hooks_.ReadMemStats(); }

uint64_t MemoryLimiter::DoGCAndReadMemStats() {
  hooks_.RunGC();
  // Taken after the GC, so the time the GC itself needs does not count towards the next interval.
  last_gc_done_ = hooks_.Now();
  const uint64_t reading = ReadMemStats();
  logger_.Info("Memory usage after GC.", CurMemMiB(reading));
  return reading;
}

void MemoryLimiter::ReportStatus(bool refusing) {
  std::shared_ptr<component::Host> host;
  {
    // The host is copied under the lock and used after it is released, so reporting does not hold
    // up a Start that sets a new host. With no host nothing is reported.
    std::lock_guard lk(host_mu_);
    host = host_;
  }
  if (host == nullptr) return;
  componentstatus::ReportStatus(host, refusing ? componentstatus::NewRecoverableErrorEvent(ErrRefusedHighMemory())
                                               : componentstatus::NewEvent(componentstatus::StatusOK));
}

void MemoryLimiter::CheckMemLimits() {
  uint64_t reading = ReadMemStats();
  logger_.Debug("Currently used memory.", CurMemMiB(reading));

  // With gc_done false this can clear the back-off but not extend it. It also stores the reading,
  // against which a GC later in this check is measured.
  CheckLimitAndBackoff(reading, false);

  if (reading < SoftLimit()) {
    if (must_refuse_.load(std::memory_order_relaxed)) {
      logger_.Info("Memory usage back within limits. Resuming normal operation.", CurMemMiB(reading));
    }
    ReportStatus(false);
    must_refuse_.store(false, std::memory_order_release);
    return;
  }

  // Stays true when it is too soon for another GC: usage is above the soft limit, so data is
  // refused even without a new attempt.
  bool refuse = true;
  const auto since_gc = hooks_.Now() - last_gc_done_;
  if (reading < mem_alloc_limit_) {
    // The configured minimum still applies while the back-off is zero, as it is after recovery.
    if (since_gc > std::max(min_gc_interval_when_soft_limited_, current_soft_gc_interval_)) {
      logger_.Info("Memory usage is above soft limit. Forcing a GC.", CurMemMiB(reading));
      reading = DoGCAndReadMemStats();
      refuse = CheckLimitAndBackoff(reading, true);
    }
  } else {
    if (since_gc > std::max(min_gc_interval_when_hard_limited_, current_hard_gc_interval_)) {
      logger_.Warn("Memory usage is above hard limit. Forcing a GC.", CurMemMiB(reading));
      reading = DoGCAndReadMemStats();
      refuse = CheckLimitAndBackoff(reading, true);
    }
  }

  // Refusal is reported only when it begins, not again on each check that keeps it up. The other
  // branch covers a GC that brought usage below the soft limit within this check.
  if (!must_refuse_.load(std::memory_order_relaxed) && refuse) {
    ReportStatus(true);
    logger_.Warn("Memory usage is above soft limit. Refusing data.", CurMemMiB(reading));
  } else if (!refuse) {
    ReportStatus(false);
  }
  must_refuse_.store(refuse, std::memory_order_release);
}

// Records the reading, adjusts the waits before the next forced GC and returns whether data must
// be refused. The verdict depends on the soft limit alone; a GC that freed much but left usage
// above it still gives true.
bool MemoryLimiter::CheckLimitAndBackoff(uint64_t reading, bool gc_done) {
  const bool below = reading < SoftLimit();
  // A drop of at least 5 percent counts as progress: after 1000, a reading of 950 does and 951
  // does not. It has to be computed before last_stats_ is overwritten.
  const bool reclaimed =
      static_cast<unsigned __int128>(reading) <= static_cast<unsigned __int128>(last_stats_) * 95 / 100;
  last_stats_ = reading;
  if (below || reclaimed) {
    current_soft_gc_interval_ = std::chrono::nanoseconds(0);
    current_hard_gc_interval_ = std::chrono::nanoseconds(0);
  } else if (gc_done) {
    const auto floor_wait = std::chrono::nanoseconds(
        static_cast<int64_t>(0.95 * static_cast<double>(mem_check_wait_.count())));
    auto back_off = [&](std::chrono::nanoseconds current, std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
      if (max == std::chrono::nanoseconds(0)) return min;
      // The floor keeps a minimum of 0 from doubling to 0 for ever. With a 1s check, a hard
      // minimum of 0 and a ceiling of 30s, the waits go 1.9s, 3.8s, 7.6s, 15.2s and then stay at
      // 30s.
      const auto floor = std::max(min, floor_wait);
      const auto ceiling = std::max(max, min);
      return std::min(ceiling, 2 * std::max(current, floor));
    };
    // Both waits grow after a poor GC, whichever limit caused it, so crossing from one range to
    // the other does not bring back rapid GCs.
    current_soft_gc_interval_ =
        back_off(current_soft_gc_interval_, min_gc_interval_when_soft_limited_, max_gc_interval_when_soft_limited_);
    current_hard_gc_interval_ =
        back_off(current_hard_gc_interval_, min_gc_interval_when_hard_limited_, max_gc_interval_when_hard_limited_);
    logger_.Warn("Forced GC did not reclaim enough memory. Will back off GC frequency to preserve CPU for recovery.",
                 log::Duration("next_soft_gc_interval", current_soft_gc_interval_),
                 log::Duration("next_hard_gc_interval", current_hard_gc_interval_), CurMemMiB(reading));
  }
  return !below;
}

}  // namespace kes::memorylimiter

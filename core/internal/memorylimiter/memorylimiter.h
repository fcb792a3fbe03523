// The memory limiter core: watches the process's memory in use at a fixed interval and keeps one
// shared flag, MustRefuse, that the memory limiter processor and extension consult for every
// piece of data or request.
//
// The hard limit and the spike allowance come from the configuration, as fixed sizes or as shares
// of the memory available to the process; the soft limit is the hard limit less the spike
// allowance. At or above the soft limit the limiter releases free memory back to the system (a
// "forced GC"), no more often than a minimum interval that backs off while releases fail to bring
// usage down, and refuses data for as long as the latest reading stays at or above the soft limit.
//
// One checking thread per limiter, started by the first Start and stopped by the matching last
// Shutdown; MustRefuse is one atomic read and may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/log/logger.h"
#include "core/internal/memorylimiter/config.h"

namespace kes::memorylimiter {

// The one refusal error: "data refused due to high memory usage".
const Error& ErrRefusedHighMemory();

// The parts of the limiter's surroundings that can be replaced; unset members take the defaults.
struct Hooks {
  // A reading of the bytes in use. Default: ReadMemoryInUse (allocator.h).
  std::function<uint64_t()> ReadMemStats;
  // Lowers the bytes in use if it can. Default: ReleaseFreeMemory (allocator.h).
  std::function<void()> RunGC;
  // The memory available to the process, asked once in percentage mode. Default:
  // iruntime::TotalMemory.
  std::function<Result<uint64_t>()> TotalMemory;
  // The clock of the collection intervals. Default: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

class MemoryLimiter {
 public:
  MemoryLimiter(const MemoryLimiter&) = delete;
  MemoryLimiter& operator=(const MemoryLimiter&) = delete;
  ~MemoryLimiter();

  // Records the host; the first of several Starts starts the checking thread. Never fails.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  // The Shutdown matching the first Start stops the timer and waits for the checking thread; a
  // Shutdown with nothing started does nothing. Never fails.
  Error Shutdown(const Context& ctx);

  // Whether data must be refused now: one atomic read.
  bool MustRefuse() const { return must_refuse_.load(std::memory_order_acquire); }

  // One check; the checking thread calls it on every tick. Status events (OK after a check that
  // ends with the flag clear, a recoverable error carrying ErrRefusedHighMemory when the flag
  // goes from clear to set) go to the host of the latest Start when it takes status reports.
  void CheckMemLimits();

  // The hard limit and the spike allowance in bytes.
  uint64_t MemAllocLimit() const { return mem_alloc_limit_; }
  uint64_t MemSpikeLimit() const { return mem_spike_limit_; }
  // The current backed-off intervals (0 when not backed off).
  std::chrono::nanoseconds CurrentSoftGCInterval() const { return current_soft_gc_interval_; }
  std::chrono::nanoseconds CurrentHardGCInterval() const { return current_hard_gc_interval_; }

 private:
  friend Result<std::shared_ptr<MemoryLimiter>> NewMemoryLimiter(const Config&, const log::Logger&, Hooks);

  MemoryLimiter(const Config& cfg, log::Logger logger, Hooks hooks, uint64_t alloc_limit, uint64_t spike_limit);

  uint64_t SoftLimit() const { return mem_alloc_limit_ - mem_spike_limit_; }
  uint64_t ReadMemStats();
  uint64_t DoGCAndReadMemStats();
  bool CheckLimitAndBackoff(uint64_t reading, bool gc_done);
  // The status OK, or a recoverable error carrying ErrRefusedHighMemory, to the started host.
  void ReportStatus(bool refusing);
  void Run(std::stop_token stop);

  const uint64_t mem_alloc_limit_;
  const uint64_t mem_spike_limit_;
  const std::chrono::nanoseconds mem_check_wait_;
  std::atomic<bool> must_refuse_{false};

  const std::chrono::nanoseconds min_gc_interval_when_soft_limited_;
  const std::chrono::nanoseconds min_gc_interval_when_hard_limited_;
  const std::chrono::nanoseconds max_gc_interval_when_soft_limited_;
  const std::chrono::nanoseconds max_gc_interval_when_hard_limited_;

  Hooks hooks_;
  log::Logger logger_;

  // Used only by the checking thread (or a test calling CheckMemLimits while none runs).
  std::chrono::steady_clock::time_point last_gc_done_;
  std::chrono::nanoseconds current_soft_gc_interval_{0};
  std::chrono::nanoseconds current_hard_gc_interval_{0};
  uint64_t last_stats_ = 0;

  // The periodic timer: ticks at construction + k * interval; stopped by the last Shutdown.
  std::chrono::steady_clock::time_point next_tick_;
  std::atomic<bool> ticker_stopped_{false};

  std::mutex ref_counter_lock_;  // over ref_counter_ and the thread's start and stop
  int64_t ref_counter_ = 0;
  std::jthread thread_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;

  mutable std::mutex host_mu_;
  std::shared_ptr<component::Host> host_;
};

// Computes the limits, logs the configuration and starts the periodic timer. In percentage mode
// the memory available to the process is looked up; when that fails: "failed to get total memory,
// use fixed memory settings (limit_mib): <cause>".
Result<std::shared_ptr<MemoryLimiter>> NewMemoryLimiter(const Config& cfg, const log::Logger& logger, Hooks hooks = {});

}  // namespace kes::memorylimiter

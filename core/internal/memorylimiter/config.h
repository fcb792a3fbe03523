// The configuration of the memory limiter, shared by the memory limiter processor and extension.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::memorylimiter {

struct Config {
  // Period of the memory check; must be above zero.
  std::chrono::nanoseconds CheckInterval{};
  // Least time between forced releases while usage is between the soft and the hard limit.
  std::chrono::nanoseconds MinGCIntervalWhenSoftLimited{};
  // Least time between forced releases while usage is at or above the hard limit.
  std::chrono::nanoseconds MinGCIntervalWhenHardLimited{};
  // Ceilings of the backed-off intervals; 0 switches the back-off off.
  std::chrono::nanoseconds MaxGCIntervalWhenSoftLimited{};
  std::chrono::nanoseconds MaxGCIntervalWhenHardLimited{};
  // Hard limit as a fixed size in MiB; when above zero the percentages are not used.
  uint32_t MemoryLimitMiB = 0;
  // Spike allowance in MiB; 0 means one fifth of the hard limit.
  uint32_t MemorySpikeLimitMiB = 0;
  // Hard limit as a share of the memory available to the process.
  uint32_t MemoryLimitPercentage = 0;
  // Spike allowance as a share of that memory; 0 means one fifth of the hard limit.
  uint32_t MemorySpikePercentage = 0;

  template <class V>
  void Visit(V& v) {
    v("check_interval", CheckInterval);
    v("min_gc_interval_when_soft_limited", MinGCIntervalWhenSoftLimited);
    v("min_gc_interval_when_hard_limited", MinGCIntervalWhenHardLimited);
    v("max_gc_interval_when_soft_limited", MaxGCIntervalWhenSoftLimited);
    v("max_gc_interval_when_hard_limited", MaxGCIntervalWhenHardLimited);
    v("limit_mib", MemoryLimitMiB);
    v("spike_limit_mib", MemorySpikeLimitMiB);
    v("limit_percentage", MemoryLimitPercentage);
    v("spike_limit_percentage", MemorySpikePercentage);
  }

  // The first failing rule gives its error.
  Error Validate() const;
};

// check_interval 0s, min soft 10s, min hard 0s, max soft and hard 30s, every size 0.
Config NewDefaultConfig();

}  // namespace kes::memorylimiter

/*
 * Supplies the starting values of the limiter's settings and checks a filled-in Config. The
 * defaults leave the check interval and both limits at zero, so Validate rejects them until a user
 * sets an interval and at least one limit. Validate changes nothing and stops at the first broken
 * rule, so the order of the checks decides which message a Config with several faults gets.
 */
#include "core/internal/memorylimiter/config.h"

namespace kes::memorylimiter {

using namespace std::chrono_literals;

Config NewDefaultConfig() {
  Config c;
  c.MinGCIntervalWhenSoftLimited = 10s;
  c.MaxGCIntervalWhenSoftLimited = 30s;
  c.MaxGCIntervalWhenHardLimited = 30s;
  return c;
}

Error Config::Validate() const {
  if (CheckInterval <= 0ns) return NewError("'check_interval' must be greater than zero");
  // Equal minimums pass, for example 2s and 2s.
  if (MinGCIntervalWhenSoftLimited < MinGCIntervalWhenHardLimited) {
    return NewError("'min_gc_interval_when_soft_limited' should be larger than 'min_gc_interval_when_hard_limited'");
  }
  if (MaxGCIntervalWhenSoftLimited < 0ns) return NewError("'max_gc_interval_when_soft_limited' must be non-negative");
  if (MaxGCIntervalWhenHardLimited < 0ns) return NewError("'max_gc_interval_when_hard_limited' must be non-negative");
  // A ceiling of 0 means no back-off and is exempt. Raising only the minimum can trip this rule: a
  // soft minimum of 40s fails against the default ceiling of 30s.
  if (MaxGCIntervalWhenSoftLimited > 0ns && MaxGCIntervalWhenSoftLimited < MinGCIntervalWhenSoftLimited) {
    return NewError(
        "'max_gc_interval_when_soft_limited' must be greater than or equal to 'min_gc_interval_when_soft_limited' (or "
        "0 to disable)");
  }
  if (MaxGCIntervalWhenHardLimited > 0ns && MaxGCIntervalWhenHardLimited < MinGCIntervalWhenHardLimited) {
    return NewError(
        "'max_gc_interval_when_hard_limited' must be greater than or equal to 'min_gc_interval_when_hard_limited' (or "
        "0 to disable)");
  }
  // Compared only when both ceilings are in use: soft 20s with hard 25s fails, soft 0s with hard
  // 25s passes.
  if (MaxGCIntervalWhenSoftLimited > 0ns && MaxGCIntervalWhenHardLimited > 0ns &&
      MaxGCIntervalWhenSoftLimited < MaxGCIntervalWhenHardLimited) {
    return NewError(
        "'max_gc_interval_when_soft_limited' should be larger than or equal to 'max_gc_interval_when_hard_limited' "
        "(when both are set)");
  }
  if (MemoryLimitMiB == 0 && MemoryLimitPercentage == 0) {
    return NewError("'limit_mib' or 'limit_percentage' must be greater than zero");
  }
  if (MemoryLimitPercentage > 100 || MemorySpikePercentage > 100) {
    return NewError(
        "'limit_percentage' and 'spike_limit_percentage' must be greater than zero and less than or equal to hundred");
  }
  // A spike of 0 passes with any limit, and 99 passes with a limit of 100, but 100 does not. The
  // strict comparison keeps the spike from taking up the whole limit.
  if (MemoryLimitMiB > 0 && MemorySpikeLimitMiB >= MemoryLimitMiB) {
    return NewError("'spike_limit_mib' must be smaller than 'limit_mib'");
  }
  if (MemoryLimitPercentage > 0 && MemorySpikePercentage >= MemoryLimitPercentage) {
    return NewError("'spike_limit_percentage' must be smaller than 'limit_percentage'");
  }
  return Error();
}

}  // namespace kes::memorylimiter

// The configuration of the memory limiter processor: the shared memory limiter core's record, whose
// keys are check_interval, limit_mib, spike_limit_mib, limit_percentage, spike_limit_percentage
// and the min_/max_gc_interval_when_soft_limited / _hard_limited pairs (listed once, in its Visit,
// in core/internal/memorylimiter/config.h). Validate() and the defaults (memorylimiter::
// NewDefaultConfig) live there too; NewMemoryLimiter interprets it once into the running core.
#pragma once

#include "core/internal/memorylimiter/config.h"

namespace kes::memorylimiterprocessor {

using Config = memorylimiter::Config;

}  // namespace kes::memorylimiterprocessor

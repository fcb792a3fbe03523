/*
 * Supplies the default retry back-off numbers and checks a configured set, sign and range rules
 * first and the comparisons between intervals last.
 */
#include "core/config/configretry/backoff.h"

namespace kes::configretry {

using namespace std::chrono_literals;

BackOffConfig NewDefaultBackOffConfig() {
  return BackOffConfig{
      .Enabled = true,
      .InitialInterval = 5s,
      .RandomizationFactor = 0.5,
      .Multiplier = 1.5,
      .MaxInterval = 30s,
      .MaxElapsedTime = 300s,
  };
}

Error BackOffConfig::Validate() const {
  if (InitialInterval < 0ns) return NewError("'initial_interval' must be non-negative");
  if (RandomizationFactor < 0 || RandomizationFactor > 1) return NewError("'randomization_factor' must be within [0, 1]");
  if (Multiplier < 0) return NewError("'multiplier' must be non-negative");
  if (MaxInterval < 0ns) return NewError("'max_interval' must be non-negative");
  if (MaxElapsedTime < 0ns) return NewError("'max_elapsed_time' must be non-negative");
  // Zero means no limit, so the comparisons apply only above it. With the default 30s maximum
  // interval, a limit of 10s is refused, while 0s passes with any non-negative intervals.
  if (MaxElapsedTime > 0ns) {
    if (MaxElapsedTime < InitialInterval) return NewError("'max_elapsed_time' must not be less than 'initial_interval'");
    if (MaxElapsedTime < MaxInterval) return NewError("'max_elapsed_time' must not be less than 'max_interval'");
  }
  return Error();
}

}  // namespace kes::configretry

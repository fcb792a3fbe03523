/*
 * Resolves the configuration into ready-to-use sampler settings, stopping with the telemetry
 * builder's error before any sampler is made.
 */
#include "collection/processor/probabilisticsamplerprocessor/settings.h"

#include <utility>

namespace kes::probabilisticsamplerprocessor {

Result<SamplerSettings> NewSamplerSettings(const Config& cfg, const processor::Settings& set) {
  auto telemetry = metadata::NewTelemetryBuilder(set);
  if (!telemetry.ok()) return telemetry.error();
  SamplerSettings s;
  s.precision = cfg.SamplingPrecision;
  // Comes before MakeSampler so that sampler and settings agree: -3 is logged as -3 but both use
  // 1.
  if (s.precision < 0) {
    set.Logger.Warn("sampling_precision is negative, using 1", log::Int("sampling_precision", cfg.SamplingPrecision));
    s.precision = 1;
  }
  s.sampler = MakeSampler(cfg, s.precision);
  s.fail_closed = cfg.FailClosed;
  s.logger = set.Logger;
  s.telemetry = std::move(telemetry).value();
  return s;
}

}  // namespace kes::probabilisticsamplerprocessor

// What the probabilistic sampler runs on, made from the configuration once per create.
#pragma once

#include <memory>

#include "collection/processor/probabilisticsamplerprocessor/config.h"
#include "collection/processor/probabilisticsamplerprocessor/internal/metadata/telemetry.h"
#include "collection/processor/probabilisticsamplerprocessor/sampler.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/processor/processor.h"

namespace kes::probabilisticsamplerprocessor {

// What both signals share: the sampler, fail_closed, the precision of priorities, the logger and
// the telemetry; fixed at creation and read by every pipeline thread without locks.
struct SamplerSettings {
  std::shared_ptr<const DataSampler> sampler;
  bool fail_closed = true;
  // sampling_precision, a negative value taken as 1.
  int precision = 4;
  log::Logger logger;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry;
};

// Builds the settings once per create: the telemetry builder (its error is the create's), the
// sampler, and the precision, warning "sampling_precision is negative, using 1" when it is.
Result<SamplerSettings> NewSamplerSettings(const Config& cfg, const processor::Settings& set);

}  // namespace kes::probabilisticsamplerprocessor

// The behaviour of the probabilistic sampler: every span or log record is decided on its own,
// dropped items are removed from the container in place (with scopes and resources left empty),
// and kept items carry the threshold that was applied.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "collection/processor/probabilisticsamplerprocessor/config.h"
#include "collection/processor/probabilisticsamplerprocessor/internal/metadata/metadata.h"
#include "collection/processor/probabilisticsamplerprocessor/sampler.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"
#include "core/processor/processor.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/metric.h"

namespace kes::probabilisticsamplerprocessor {

// One signal's decision counter with its attribute sets (policy x sampled) made once.
class DecisionCounter {
 public:
  DecisionCounter(std::shared_ptr<telemetry::Int64Counter> counter, std::string_view hashed_attribute);
  void Add(const Context& ctx, RandomnessKind kind, bool sampled) const;

 private:
  std::shared_ptr<telemetry::Int64Counter> counter_;
  std::array<telemetry::attribute::Set, 2 * kRandomnessKinds> sets_;
};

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

class TracesProcessor {
 public:
  explicit TracesProcessor(SamplerSettings settings);
  // Filters td in place; returns the processor helper's skip error when nothing is left.
  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;

 private:
  bool Keep(const Context& ctx, const ptrace::Span& span) const;

  SamplerSettings settings_;
  DecisionCounter counter_;
};

class LogsProcessor {
 public:
  LogsProcessor(SamplerSettings settings, std::string sampling_priority);
  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;

 private:
  bool Keep(const Context& ctx, const plog::LogRecord& record) const;

  SamplerSettings settings_;
  DecisionCounter counter_;
  const std::string sampling_priority_;
};

}  // namespace kes::probabilisticsamplerprocessor

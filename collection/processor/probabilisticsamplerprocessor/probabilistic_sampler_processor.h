// The behaviour of the probabilistic sampler: every span or log record is decided on its own,
// dropped items are removed from the container in place (with scopes and resources left empty),
// and kept items carry the threshold that was applied.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "collection/processor/probabilisticsamplerprocessor/config.h"
#include "collection/processor/probabilisticsamplerprocessor/sampler.h"
#include "collection/processor/probabilisticsamplerprocessor/settings.h"
#include "core/base/context.h"
#include "core/base/result.h"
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

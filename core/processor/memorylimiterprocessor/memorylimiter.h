// The state shared by every memory limiter processor built from one configuration entry: the
// memory limiter core with its one checking thread, and the counters of accepted and refused
// items. Data is refused with memorylimiter::ErrRefusedHighMemory() (not permanent, so senders
// may retry) while the core says memory use is at or above the soft limit; accepted data passes
// on unchanged.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/log/logger.h"
#include "core/internal/memorylimiter/memorylimiter.h"
#include "core/telemetryapi/attribute.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/processor/memorylimiterprocessor/internal/metadata/telemetry.h"
#include "core/processor/processor.h"

namespace kes::memorylimiterprocessor {

// The processor's counters, every measurement with the attribute processor = component ID.
class ObsReport {
 public:
  static Result<std::shared_ptr<ObsReport>> New(const component::TelemetrySettings& telemetry,
                                                const component::ID& id);
  // Count the items of a signal ("traces", "metrics", "logs"; "profiles" records nothing).
  void Accepted(const Context& ctx, int64_t num, std::string_view signal) const;
  void Refused(const Context& ctx, int64_t num, std::string_view signal) const;

 private:
  ObsReport() = default;
  telemetry::attribute::Set attrs_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_builder_;
};

class MemoryLimiterProcessor {
 public:
  MemoryLimiterProcessor(std::shared_ptr<memorylimiter::MemoryLimiter> ml, std::shared_ptr<ObsReport> obsrep)
      : memlimiter_(std::move(ml)), obsrep_(std::move(obsrep)) {}

  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;
  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;
  Result<pprofile::Profiles> ProcessProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  const std::shared_ptr<memorylimiter::MemoryLimiter>& memlimiter() const { return memlimiter_; }

 private:
  std::shared_ptr<memorylimiter::MemoryLimiter> memlimiter_;
  std::shared_ptr<ObsReport> obsrep_;
};

// Builds the core (configuration, logger, hooks) and the counters; either's error is returned.
Result<std::shared_ptr<MemoryLimiterProcessor>> NewMemoryLimiterProcessor(const processor::Settings& set,
                                                                          const memorylimiter::Config& cfg,
                                                                          memorylimiter::Hooks hooks = {});

}  // namespace kes::memorylimiterprocessor

// The statement records of the transform processor as its per-signal processors see them: one
// record per configured group, run in configured order on a batch that it changes in place.
#pragma once

#include "collection/processor/transformprocessor/internal/common/context_statements.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::transformprocessor::common {

// Each operation returns an error only for a group whose error mode is "propagate"; the items
// visited before the failing one keep their changes. Context() names the record's KTL context.
// Records are immutable and shared by every thread that runs the processor.
class TracesConsumer {
 public:
  virtual ~TracesConsumer() = default;
  virtual Error ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const = 0;
  virtual ContextID Context() const = 0;
};

class MetricsConsumer {
 public:
  virtual ~MetricsConsumer() = default;
  virtual Error ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const = 0;
  virtual ContextID Context() const = 0;
};

class LogsConsumer {
 public:
  virtual ~LogsConsumer() = default;
  virtual Error ConsumeLogs(const kes::Context& ctx, const plog::Logs& ld) const = 0;
  virtual ContextID Context() const = 0;
};

class ProfilesConsumer {
 public:
  virtual ~ProfilesConsumer() = default;
  virtual Error ConsumeProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const = 0;
  virtual ContextID Context() const = 0;
};

}  // namespace kes::transformprocessor::common

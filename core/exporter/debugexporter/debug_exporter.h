// The debug exporter's behaviour: for every batch one summary entry with the batch's counts and,
// above the basic verbosity, one entry whose message is the whole batch rendered as text.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/config/configtelemetry/level.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::debugexporter {

// Read-only after creation; the push functions may run on many threads at once.
class DebugExporter {
 public:
  // The detailed renderers for the detailed verbosity, the normal ones otherwise.
  DebugExporter(log::Logger logger, configtelemetry::Level verbosity);

  Error PushTraces(const Context& ctx, const ptrace::Traces& td) const;
  Error PushMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Error PushLogs(const Context& ctx, const plog::Logs& ld) const;
  Error PushProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  const log::Logger& logger() const { return logger_; }

 private:
  // Writes the rendered text as one entry, unless the verbosity is basic or the renderer fails.
  template <class Render>
  Error WriteText(Render&& render) const;

  const configtelemetry::Level verbosity_;
  const log::Logger logger_;
  std::unique_ptr<const ptrace::Marshaler> traces_marshaler_;
  std::unique_ptr<const pmetric::Marshaler> metrics_marshaler_;
  std::unique_ptr<const plog::Marshaler> logs_marshaler_;
  std::unique_ptr<const pprofile::Marshaler> profiles_marshaler_;
};

}  // namespace kes::debugexporter

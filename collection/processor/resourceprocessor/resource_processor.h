// The resource processor's behaviour: the compiled actions applied to the attributes of every
// resource of a batch, for each signal. Built once at create and only read afterwards; any number
// of pipeline threads call one record at once, each on data it alone holds.
#pragma once

#include <utility>

#include "collection/internal/coreinternal/attraction/attraction.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::resourceprocessor {

class ResourceProcessor {
 public:
  ResourceProcessor(log::Logger logger, attraction::AttrProc attr_proc)
      : logger_(std::move(logger)), attr_proc_(std::move(attr_proc)) {}

  // Each edits every resource in order and hands the batch on; none fails.
  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;
  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;
  Result<pprofile::Profiles> ProcessProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

 private:
  template <class Resources>
  void EditResources(const Context& ctx, const Resources& resources) const {
    for (int64_t i = 0; i < resources.Len(); ++i) attr_proc_.Process(ctx, logger_, resources.At(i).Resource().Attributes());
  }

  log::Logger logger_;
  attraction::AttrProc attr_proc_;
};

}  // namespace kes::resourceprocessor

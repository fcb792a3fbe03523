/*
 * Passes the resources of each signal's batch to EditResources and returns the batch it was given.
 * The parameters are const, yet the edits show in the result, because pdata types are handles on
 * shared data.
 */
#include "collection/processor/resourceprocessor/resource_processor.h"

namespace kes::resourceprocessor {

Result<ptrace::Traces> ResourceProcessor::ProcessTraces(const Context& ctx, const ptrace::Traces& td) const {
  EditResources(ctx, td.ResourceSpans());
  return td;
}

Result<pmetric::Metrics> ResourceProcessor::ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  EditResources(ctx, md.ResourceMetrics());
  return md;
}

Result<plog::Logs> ResourceProcessor::ProcessLogs(const Context& ctx, const plog::Logs& ld) const {
  EditResources(ctx, ld.ResourceLogs());
  return ld;
}

Result<pprofile::Profiles> ResourceProcessor::ProcessProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  EditResources(ctx, pd.ResourceProfiles());
  return pd;
}

}  // namespace kes::resourceprocessor

/*
 * Runs the life cycle and the per-batch path around the shared provider. Start builds an HTTP
 * client, detects once with it and only then hands it to the refresh loop. The Process functions
 * merge the snapshot through const batches: pdata types are handles on shared data, so the
 * returned batch shows the edits.
 */
#include "collection/processor/resourcedetectionprocessor/resource_detection_processor.h"

#include <optional>

namespace kes::resourcedetectionprocessor {

Error ResourceDetectionProcessor::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  std::optional<confighttp::Extensions> exts;
  if (host) exts = host->GetExtensions();
  // ToClient may fill in defaults of the settings: it works on a copy.
  confighttp::ClientConfig cc = http_client_settings_;
  auto client = cc.ToClient(ctx, exts ? &*exts : nullptr, telemetry_settings_);
  if (!client.ok()) return client.error();
  // A failed first detection fails Start here, before the refresh loop begins.
  if (Error err = provider_->Refresh(internal::ContextWithClient(ctx, *client), *client)) return err;
  provider_->StartRefreshing(refresh_interval_, *client);
  return Error();
}

Error ResourceDetectionProcessor::Shutdown(const Context&) {
  provider_->StopRefreshing();
  // The exchange lets one call through even if two Shutdowns overlap; an empty release_ is
  // skipped.
  if (!shut_down_.exchange(true) && release_) release_();
  return Error();
}

Result<ptrace::Traces> ResourceDetectionProcessor::ProcessTraces(const Context&, const ptrace::Traces& td) const {
  MergeInto(td.ResourceSpans());
  return td;
}

Result<pmetric::Metrics> ResourceDetectionProcessor::ProcessMetrics(const Context&,
                                                                    const pmetric::Metrics& md) const {
  MergeInto(md.ResourceMetrics());
  return md;
}

Result<plog::Logs> ResourceDetectionProcessor::ProcessLogs(const Context&, const plog::Logs& ld) const {
  MergeInto(ld.ResourceLogs());
  return ld;
}

Result<pprofile::Profiles> ResourceDetectionProcessor::ProcessProfiles(const Context&,
                                                                       const pprofile::Profiles& pd) const {
  MergeInto(pd.ResourceProfiles());
  return pd;
}

}  // namespace kes::resourcedetectionprocessor

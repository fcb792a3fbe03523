// The resource detection processor's behaviour: each instance shares its component id's resource
// provider; Start runs a detection and starts the refresh loop, every batch merges the provider's
// current snapshot into its resources.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "collection/processor/resourcedetectionprocessor/internal/resource_provider.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/config/confighttp/client.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::resourcedetectionprocessor {

class ResourceDetectionProcessor {
 public:
  // release runs once, at the first Shutdown: the factory's cache lets go of the provider when its
  // last instance is shut down.
  ResourceDetectionProcessor(std::shared_ptr<internal::ResourceProvider> provider, bool override,
                             confighttp::ClientConfig http_client_settings, std::chrono::nanoseconds refresh_interval,
                             component::TelemetrySettings telemetry_settings, std::function<void()> release)
      : provider_(std::move(provider)),
        override_(override),
        http_client_settings_(std::move(http_client_settings)),
        refresh_interval_(refresh_interval),
        telemetry_settings_(std::move(telemetry_settings)),
        release_(std::move(release)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error Shutdown(const Context& ctx);

  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;
  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;
  Result<pprofile::Profiles> ProcessProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  const std::shared_ptr<internal::ResourceProvider>& provider() const { return provider_; }

 private:
  template <class Resources>
  void MergeInto(const Resources& resources) const {
    const std::shared_ptr<const internal::ResourceResult> snap = provider_->Get();
    for (int64_t i = 0; i < resources.Len(); ++i) {
      auto entry = resources.At(i);
      if (entry.SchemaUrl().empty() && !snap->schema_url.empty()) entry.SetSchemaUrl(snap->schema_url);
      internal::MergeResource(entry.Resource(), snap->resource, override_);
    }
  }

  const std::shared_ptr<internal::ResourceProvider> provider_;
  const bool override_;
  const confighttp::ClientConfig http_client_settings_;
  const std::chrono::nanoseconds refresh_interval_;
  const component::TelemetrySettings telemetry_settings_;
  std::function<void()> release_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace kes::resourcedetectionprocessor

// What every component gets for its own telemetry, and the build it runs in.
#pragma once

#include <memory>
#include <string>

#include "core/log/logger.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/pdata/pcommon/generated_wrappers.h"

namespace kes::component {

struct TelemetrySettings {
  // The logger of the component's own entries.
  log::Logger Logger;
  std::shared_ptr<telemetry::TracerProvider> TracerProvider;
  std::shared_ptr<telemetry::MeterProvider> MeterProvider;
  // The resource that describes the collector itself; shared, read-only.
  std::shared_ptr<const pcommon::OwnedResource> Resource;
};

struct BuildInfo {
  std::string Command;
  std::string Description;
  std::string Version;
};

}  // namespace kes::component

// The resource detection processor's own instruments.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::resourcedetectionprocessor::metadata {

// The instrumentation scope of the processor's meter.
inline constexpr std::string_view kScopeName = "kescol/processor/resourcedetectionprocessor";

// Safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64ObservableUpDownCounter> ResourcedetectionAttributesDetected;
  std::shared_ptr<telemetry::Float64Histogram> ResourcedetectionDetectorDuration;
  std::shared_ptr<telemetry::Int64Counter> ResourcedetectionDetectorResults;

  // Registers cb to observe kescol.resourcedetection.attributes.detected at every collection; the
  // registration ends with Shutdown. Fails with the meter's registration error.
  Error RegisterResourcedetectionAttributesDetectedCallback(telemetry::Int64Callback cb) {
    return Register(ResourcedetectionAttributesDetected, std::move(cb));
  }
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// The three instruments on the meter of the settings' meter provider (scope kScopeName). Fails
// with the meter's refusals, one per line.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::resourcedetectionprocessor::metadata

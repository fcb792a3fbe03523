// The cumulative-to-delta processor's metadata: its type and alias, the stability of metrics and
// its own instruments. The one place these are written; the factory reads them from here.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/stability.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::cumulativetodeltaprocessor::metadata {

// The instrumentation scope of the processor's meter.
inline constexpr std::string_view kScopeName = "kescol/collection/processor/cumulativetodeltaprocessor";

// The component type, "cumulative_to_delta", and its deprecated alias "cumulativetodelta".
inline const component::Type& Type() { return component::StaticType<"cumulative_to_delta">(); }
inline const component::Type& DeprecatedAlias() { return component::StaticType<"cumulativetodelta">(); }

inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;

// Converted and dropped points and the number of streams tracked; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> CumulativetodeltaDatapoints;
  std::shared_ptr<telemetry::Int64Counter> CumulativetodeltaDatapointsDropped;
  std::shared_ptr<telemetry::Int64ObservableUpDownCounter> CumulativetodeltaStreamsTracked;

  // Registers cb to observe kescol_cumulativetodelta_streams_tracked at every collection; the
  // registration ends with Shutdown. Fails with the meter's registration error.
  Error RegisterCumulativetodeltaStreamsTrackedCallback(telemetry::Int64Callback cb) {
    return Register(CumulativetodeltaStreamsTracked, std::move(cb));
  }
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the three instruments on the meter of the settings' meter
// provider (scope kScopeName). Fails with the meter's refusals, one per line.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::cumulativetodeltaprocessor::metadata

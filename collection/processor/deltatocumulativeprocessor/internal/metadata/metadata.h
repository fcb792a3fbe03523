// The delta-to-cumulative processor's metadata: its type and alias, the stability of metrics and
// its own instruments.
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

namespace kes::deltatocumulativeprocessor::metadata {

inline constexpr std::string_view kScopeName = "kescol/collection/processor/deltatocumulativeprocessor";

// The component type, "delta_to_cumulative", and its deprecated alias "deltatocumulative".
inline const component::Type& Type() { return component::StaticType<"delta_to_cumulative">(); }
// A separate type value, so the old name can be recognised beside the current one.
inline const component::Type& DeprecatedAlias() { return component::StaticType<"deltatocumulative">(); }

// Covers metrics only; no level for another signal is declared here.
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelAlpha;

// Holds the processor's instruments as public handles. Code that has the builder records to the
// counter and the gauges directly, while the tracked streams are read through a callback.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> DeltatocumulativeDatapoints;
  std::shared_ptr<telemetry::Int64Gauge> DeltatocumulativeStreamsLimit;
  std::shared_ptr<telemetry::Int64Gauge> DeltatocumulativeStreamsMaxStale;
  // Observable, so its value is reported by the callback registered below instead of being added
  // to at each change. An up-down counter may also fall, as the number of tracked streams can.
  std::shared_ptr<telemetry::Int64ObservableUpDownCounter> DeltatocumulativeStreamsTracked;

  // Registers cb to observe kescol_deltatocumulative_streams_tracked at every collection.
  Error RegisterDeltatocumulativeStreamsTrackedCallback(telemetry::Int64Callback cb) {
    // The instrument is read from the field at the moment of this call, so the field has to be
    // filled before.
    return Register(DeltatocumulativeStreamsTracked, std::move(cb));
  }
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// A failure comes back in the Result, so check it before using the builder. Leaving out options
// passes an empty list.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::deltatocumulativeprocessor::metadata

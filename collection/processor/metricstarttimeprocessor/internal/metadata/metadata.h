// The metric start-time processor's metadata: its type and alias and the stability of metrics.
#pragma once

#include "core/component/component.h"
#include "core/component/stability.h"

namespace kes::metricstarttimeprocessor::metadata {

// The component type, "metric_start_time", and its deprecated alias "metricstarttime".
inline const component::Type& Type() { return component::StaticType<"metric_start_time">(); }
inline const component::Type& DeprecatedAlias() { return component::StaticType<"metricstarttime">(); }

inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;

}  // namespace kes::metricstarttimeprocessor::metadata

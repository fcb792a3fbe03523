// The filter processor's metadata: its type, the stability per signal, its feature gate and its own
// instruments (telemetry.h). The one place these are written; the factory reads them from here.
#pragma once

#include <string_view>

#include "core/component/component.h"
#include "core/component/stability.h"
#include "core/featuregate/gate.h"

namespace kes::filterprocessor::metadata {

// The component type, "filter". Reading it also registers the feature gate below.
const component::Type& Type();

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelDevelopment;

// processor.filter.defaultErrorModeIgnore (stable, from v0.150.0 to v0.159.0): documents that the
// default error_mode is "ignore". Nothing consults it.
const featuregate::Gate& ProcessorFilterDefaultErrorModeIgnoreFeatureGate();

}  // namespace kes::filterprocessor::metadata

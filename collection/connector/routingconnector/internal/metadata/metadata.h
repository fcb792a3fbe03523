// The routing connector's metadata: its type, the stability per signal pair and its feature gate.
// The one place these are written; the factory reads them from here.
#pragma once

#include "core/component/component.h"
#include "core/featuregate/gate.h"

namespace kes::routingconnector::metadata {

// The component type, "routing". Reading it also registers the feature gate below.
const component::Type& Type();

inline constexpr component::StabilityLevel kTracesToTracesStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kMetricsToMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kLogsToLogsStability = component::StabilityLevelAlpha;

// connector.routing.defaultErrorModeIgnore (beta, from v0.155.0): while on, a configuration
// without error_mode gets "ignore"; while off, "propagate".
const featuregate::Gate& DefaultErrorModeIgnoreFeatureGate();

}  // namespace kes::routingconnector::metadata

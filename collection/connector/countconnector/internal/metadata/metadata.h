// The count connector's metadata: its type, the scope of the metrics it makes and the stability
// per signal pair. The one place these are written; the factory reads them from here.
#pragma once

#include <string_view>

#include "core/component/component.h"

namespace kes::countconnector::metadata {

inline const component::Type& Type() { return component::StaticType<"count">(); }

// The instrumentation scope of the metrics the connector emits.
inline constexpr std::string_view kScopeName = "kescol/collection/connector/countconnector";

inline constexpr component::StabilityLevel kTracesToMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kMetricsToMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kLogsToMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kProfilesToMetricsStability = component::StabilityLevelAlpha;

}  // namespace kes::countconnector::metadata

// The type, deprecated alias and stability of the resource detection processor: the one place
// they are written; the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::resourcedetectionprocessor::metadata {

inline const component::Type& Type() { return component::StaticType<"resource_detection">(); }
inline const component::Type& DeprecatedAlias() { return component::StaticType<"resourcedetection">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelDevelopment;

}  // namespace kes::resourcedetectionprocessor::metadata

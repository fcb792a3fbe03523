// The type and stability of the resource processor: the one place they are written; the factory
// declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::resourceprocessor::metadata {

inline const component::Type& Type() { return component::StaticType<"resource">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelDevelopment;

}  // namespace kes::resourceprocessor::metadata

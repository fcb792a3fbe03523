// The type and stability of the attributes processor: the one place they are written; the factory
// declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::attributesprocessor::metadata {

inline const component::Type& Type() { return component::StaticType<"attributes">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;

}  // namespace kes::attributesprocessor::metadata

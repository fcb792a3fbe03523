// The type and stability of the forward connector: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::forwardconnector::metadata {

inline const component::Type& Type() { return component::StaticType<"forward">(); }

inline constexpr component::StabilityLevel kTracesToTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsToMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsToLogsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kProfilesToProfilesStability = component::StabilityLevelAlpha;

}  // namespace kes::forwardconnector::metadata

// The type and stability of the debug exporter: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::debugexporter::metadata {

inline const component::Type& Type() { return component::StaticType<"debug">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelAlpha;

}  // namespace kes::debugexporter::metadata

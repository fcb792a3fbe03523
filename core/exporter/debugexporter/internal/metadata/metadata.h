// The type and stability of the debug exporter: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::debugexporter::metadata {

// "debug"
inline const component::Type& Type() {
  static const component::Type t = component::MustNewType("debug");
  return t;
}

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelAlpha;

}  // namespace kes::debugexporter::metadata

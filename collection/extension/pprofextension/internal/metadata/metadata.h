// The type and stability of the profiling extension: the one place they are written; the factory
// declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::pprofextension::metadata {

inline const component::Type& Type() { return component::StaticType<"pprof">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::pprofextension::metadata

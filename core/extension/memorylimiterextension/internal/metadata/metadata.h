// The type and stability of the memory limiter extension: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::memorylimiterextension::metadata {

inline const component::Type& Type() { return component::StaticType<"memory_limiter">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::memorylimiterextension::metadata

// The type and stability of the zPages extension: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::zpagesextension::metadata {

inline const component::Type& Type() { return component::StaticType<"zpages">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::zpagesextension::metadata

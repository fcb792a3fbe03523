// The type and stability of the zPages extension: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::zpagesextension::metadata {

// "zpages"
inline const component::Type& Type() {
  static const component::Type t = component::MustNewType("zpages");
  return t;
}

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::zpagesextension::metadata

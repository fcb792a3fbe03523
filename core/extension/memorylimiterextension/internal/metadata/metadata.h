// The type and stability of the memory limiter extension: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::memorylimiterextension::metadata {

// "memory_limiter"
inline const component::Type& Type() {
  static const component::Type t = component::MustNewType("memory_limiter");
  return t;
}

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::memorylimiterextension::metadata

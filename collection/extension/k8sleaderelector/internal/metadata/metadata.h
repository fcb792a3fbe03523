// The type and stability of the Kubernetes leader election extension.
#pragma once

#include "core/component/component.h"

namespace kes::k8sleaderelector::metadata {

inline const component::Type& Type() { return component::StaticType<"k8s_leader_elector">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelDevelopment;

}  // namespace kes::k8sleaderelector::metadata

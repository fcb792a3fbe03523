// The type and stability of the bearer token authenticator: the one place they are written.
#pragma once

#include "core/component/component.h"

namespace kes::bearertokenauthextension::metadata {

inline const component::Type& Type() { return component::StaticType<"bearertokenauth">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::bearertokenauthextension::metadata

// The type and stability of the Jaeger remote-sampling extension: the one place they are written;
// the factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::jaegerremotesampling::metadata {

inline const component::Type& Type() { return component::StaticType<"jaegerremotesampling">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelAlpha;

}  // namespace kes::jaegerremotesampling::metadata

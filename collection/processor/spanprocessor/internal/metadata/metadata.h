// The type and stability of the span processor: the one place they are written; the factory
// declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::spanprocessor::metadata {

inline const component::Type& Type() { return component::StaticType<"span">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelAlpha;

}  // namespace kes::spanprocessor::metadata

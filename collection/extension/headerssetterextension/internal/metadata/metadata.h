// The type and stability of the headers setter: the one place they are written.
#pragma once

#include "core/component/component.h"

namespace kes::headerssetterextension::metadata {

inline const component::Type& Type() { return component::StaticType<"headers_setter">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelAlpha;

}  // namespace kes::headerssetterextension::metadata

// The type and stability of the file storage extension: the one place they are written; the
// factory declares them from here.
#pragma once

#include "core/component/component.h"

namespace kes::filestorage::metadata {

inline const component::Type& Type() { return component::StaticType<"file_storage">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::filestorage::metadata

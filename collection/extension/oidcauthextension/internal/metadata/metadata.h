// The type and stability of the OIDC authenticator: the one place they are written.
#pragma once

#include "core/component/component.h"

namespace kes::oidcauthextension::metadata {

inline const component::Type& Type() { return component::StaticType<"oidc">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::oidcauthextension::metadata

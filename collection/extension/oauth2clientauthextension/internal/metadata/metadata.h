// The type and stability of the OAuth2 client authenticator: the one place they are written.
#pragma once

#include "core/component/component.h"

namespace kes::oauth2clientauthextension::metadata {

inline const component::Type& Type() { return component::StaticType<"oauth2client">(); }

inline constexpr component::StabilityLevel kExtensionStability = component::StabilityLevelBeta;

}  // namespace kes::oauth2clientauthextension::metadata

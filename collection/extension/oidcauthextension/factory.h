// The factory of the OIDC authenticator (type "oidc", beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::oidcauthextension {

std::shared_ptr<extension::Factory> NewFactory();

// attribute "authorization", no provider.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::oidcauthextension

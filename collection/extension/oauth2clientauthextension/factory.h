// The factory of the OAuth2 client authenticator (type "oauth2client", beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::oauth2clientauthextension {

std::shared_ptr<extension::Factory> NewFactory();

// expiry_buffer 5 minutes, everything else empty.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::oauth2clientauthextension

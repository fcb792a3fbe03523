// The factory of the bearer token authenticator (type "bearertokenauth", beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::bearertokenauthextension {

std::shared_ptr<extension::Factory> NewFactory();

// Header "Authorization", scheme "Bearer", no token.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::bearertokenauthextension

// The factory of the headers setter (type "headers_setter", alpha).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::headerssetterextension {

std::shared_ptr<extension::Factory> NewFactory();

// No headers, no chained authenticator.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::headerssetterextension

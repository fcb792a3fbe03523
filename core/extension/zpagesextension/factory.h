// The factory of the zPages extension (type "zpages", beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::zpagesextension {

std::shared_ptr<extension::Factory> NewFactory();

// The default HTTP server settings with the endpoint "localhost:55679"; expvar off.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::zpagesextension

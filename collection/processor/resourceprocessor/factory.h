// The factory of the resource processor (type "resource"; traces, metrics and logs beta, profiles
// in development).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/processor/xprocessor.h"

namespace kes::resourceprocessor {

std::shared_ptr<xprocessor::Factory> NewFactory();

// No actions.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::resourceprocessor

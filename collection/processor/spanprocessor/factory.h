// The factory of the span processor (type "span"; traces only, alpha).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/processor/processor.h"

namespace kes::spanprocessor {

std::shared_ptr<processor::Factory> NewFactory();

// No selection, no renaming, no status.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::spanprocessor

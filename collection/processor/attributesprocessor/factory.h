// The factory of the attributes processor (type "attributes"; traces, metrics and logs, each beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/processor/processor.h"

namespace kes::attributesprocessor {

std::shared_ptr<processor::Factory> NewFactory();

// No selection and no actions.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::attributesprocessor

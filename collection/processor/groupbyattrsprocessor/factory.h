// The factory of the group-by-attributes processor (type "groupbyattrs"; traces, metrics and logs
// beta).
#pragma once

#include <memory>

#include "collection/processor/groupbyattrsprocessor/config.h"
#include "core/component/component.h"
#include "core/processor/processor.h"

namespace kes::groupbyattrsprocessor {

std::shared_ptr<processor::Factory> NewFactory();
// A Config whose keys list is empty.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::groupbyattrsprocessor

// The factory of the cumulative-to-delta processor (type "cumulative_to_delta", deprecated alias
// "cumulativetodelta"; metrics beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/processor/xprocessor.h"

namespace kes::cumulativetodeltaprocessor {

std::shared_ptr<xprocessor::Factory> NewFactory();
// max_staleness one hour, initial_value "auto", no filters.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::cumulativetodeltaprocessor

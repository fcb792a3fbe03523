// The factory of the redaction processor (type "redaction"; traces beta, metrics and logs alpha).
#pragma once

#include <memory>

#include "collection/processor/redactionprocessor/config.h"
#include "core/component/component.h"
#include "core/processor/processor.h"

namespace kes::redactionprocessor {

std::shared_ptr<processor::Factory> NewFactory();
// The all-empty Config.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::redactionprocessor

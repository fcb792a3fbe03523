// The factory of the batch processor (type "batch"; traces, metrics and logs, each beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/processor/processor.h"

namespace kes::batchprocessor {

std::shared_ptr<processor::Factory> NewFactory();

// timeout 200ms, send_batch_size 8192, send_batch_max_size 0, no metadata keys, cardinality
// limit 1000.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::batchprocessor

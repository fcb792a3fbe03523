// The factory of the tail sampling processor (type "tail_sampling"; traces beta).
#pragma once

#include <memory>

#include "collection/processor/tailsamplingprocessor/config.h"
#include "core/component/component.h"
#include "core/processor/processor.h"

namespace kes::tailsamplingprocessor {

std::shared_ptr<processor::Factory> NewFactory();

// decision_wait 30s, num_traces 50000, sampling_strategy "trace-complete", everything else zero,
// false or empty.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::tailsamplingprocessor

// The factory of the probabilistic sampler processor (type "probabilistic_sampler"; traces beta,
// logs alpha).
#pragma once

#include <memory>

#include "collection/processor/probabilisticsamplerprocessor/config.h"
#include "core/component/component.h"
#include "core/processor/processor.h"

namespace kes::probabilisticsamplerprocessor {

std::shared_ptr<processor::Factory> NewFactory();

// sampling_percentage 0, hash_seed 0, mode "", fail_closed true, sampling_precision 4,
// attribute_source "traceID", from_attribute and sampling_priority empty.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::probabilisticsamplerprocessor

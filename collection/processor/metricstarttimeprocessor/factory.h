// The factory of the metric start-time processor (type "metric_start_time", deprecated alias
// "metricstarttime"; metrics beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/processor/xprocessor.h"

namespace kes::metricstarttimeprocessor {

std::shared_ptr<xprocessor::Factory> NewFactory();
// Strategy "true_reset_point", gc_interval ten minutes, no expression.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::metricstarttimeprocessor

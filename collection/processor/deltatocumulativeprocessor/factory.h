// The factory of the delta-to-cumulative processor (type "delta_to_cumulative", deprecated alias
// "deltatocumulative"; metrics alpha). Not in the collector's component list: its one caller is
// an OTLP write endpoint that builds it on its own.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/processor/xprocessor.h"

namespace kes::deltatocumulativeprocessor {

std::shared_ptr<xprocessor::Factory> NewFactory();
// max_stale 5 minutes, max_streams the largest int64.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::deltatocumulativeprocessor

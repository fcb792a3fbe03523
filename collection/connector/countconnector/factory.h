// The count connector (type "count"): counts the items of traces, metrics, logs and profiles
// pipelines into delta sums sent to a metrics pipeline.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/connector/xconnector.h"

namespace kes::countconnector {

// "count"
const component::Type& Type();

// One default metric per section ("trace.span.count", "trace.span.event.count", "metric.count",
// "metric.datapoint.count", "log.record.count", "profile.count") with its description.
component::ConfigPtr CreateDefaultConfig();

// Traces, metrics, logs and profiles to metrics, each at alpha; no other pair.
std::shared_ptr<xconnector::Factory> NewFactory();

}  // namespace kes::countconnector

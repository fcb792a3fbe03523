// The span metrics connector (type "span_metrics", deprecated alias "spanmetrics"): derives call
// counts, duration histograms and event counts from the spans of a traces pipeline and emits them
// into a metrics pipeline on a fixed flush period.
#pragma once

#include <memory>

#include "collection/connector/spanmetricsconnector/config.h"
#include "core/component/component.h"
#include "core/confmap/config_interface.h"
#include "core/connector/xconnector.h"

namespace kes::spanmetricsconnector {

// "span_metrics"
const component::Type& Type();

// Traces to metrics at alpha stability; no other pair.
std::shared_ptr<xconnector::Factory> NewFactory();

// The defaults; the duration unit is "s" while connector.spanmetrics.useSecondAsDefaultMetricsUnit
// is enabled at the time of the call, else "ms".
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::spanmetricsconnector

// The type, alias, stability and feature gates of the span metrics connector: the one place they
// are written; the factory and the connector read them from here.
#pragma once

#include <string_view>

#include "core/component/component.h"
#include "core/featuregate/gate.h"

namespace kes::spanmetricsconnector::metadata {

inline const component::Type& Type() { return component::StaticType<"span_metrics">(); }
inline const component::Type& DeprecatedAlias() { return component::StaticType<"spanmetrics">(); }

inline constexpr component::StabilityLevel kTracesToMetricsStability = component::StabilityLevelAlpha;

// The name of the scope of the produced metrics.
inline constexpr std::string_view kScopeName = "spanmetricsconnector";

// connector.spanmetrics.excludeResourceMetrics (alpha): output resources carry no attributes
// unless add_resource_attributes is set.
const featuregate::Gate& ExcludeResourceMetricsFeatureGate();
// connector.spanmetrics.includeCollectorInstanceID (beta): series gain "collector.instance.id".
const featuregate::Gate& IncludeCollectorInstanceIDFeatureGate();
// connector.spanmetrics.legacyMetricNames (alpha): the default namespace adds no prefix.
const featuregate::Gate& LegacyMetricNamesFeatureGate();
// connector.spanmetrics.useSecondAsDefaultMetricsUnit (alpha): the default unit is "s".
const featuregate::Gate& UseSecondAsDefaultMetricsUnitFeatureGate();
// spanmetrics.statusCodeConvention.useKesPrefix (alpha): "rizi.status_code" with "OK"/"ERROR"
// instead of "status.code".
const featuregate::Gate& UseKesPrefixFeatureGate();

}  // namespace kes::spanmetricsconnector::metadata

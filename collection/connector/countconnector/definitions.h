// The parsed form of the count connector's sections: per output metric its condition, its
// description and its attributes. Built once, by validation (to check every entry) and by each
// create call (for the sections of its signal); read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "collection/connector/countconnector/config.h"
#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterktl/filterktl.h"
#include "collection/internal/pdatautil/logs.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"

namespace kes::countconnector {

// One output metric: its condition (null: every item), description and attributes.
template <class K>
struct MetricDef {
  filter::expr::BoolExprPtr<K> condition;
  std::string desc;
  std::vector<collection::pdatautil::Dimension> attrs;
};
template <class K>
using MetricDefs = std::map<std::string, MetricDef<K>>;

// The parsed sections. Only those of the created signal are filled.
struct Definitions {
  MetricDefs<filter::filterktl::SpanContext> spans;
  MetricDefs<filter::filterktl::SpanEventContext> span_events;
  MetricDefs<filter::filterktl::MetricContext> metrics;
  MetricDefs<filter::filterktl::DataPointContext> data_points;
  MetricDefs<filter::filterktl::LogContext> logs;
  MetricDefs<filter::filterktl::ProfileContext> profiles;
};

// The sections of the signal parsed with the settings' logger ("propagate" error mode); the
// errors are those of Config::Validate.
[[nodiscard]] Result<Definitions> NewTracesDefinitions(const Config& cfg, const component::TelemetrySettings& set);
[[nodiscard]] Result<Definitions> NewMetricsDefinitions(const Config& cfg, const component::TelemetrySettings& set);
[[nodiscard]] Result<Definitions> NewLogsDefinitions(const Config& cfg, const component::TelemetrySettings& set);
[[nodiscard]] Result<Definitions> NewProfilesDefinitions(const Config& cfg, const component::TelemetrySettings& set);

}  // namespace kes::countconnector

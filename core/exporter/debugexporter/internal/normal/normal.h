// The normal text format of the debug exporter: a whole batch as compact text, one line per
// resource, one per scope and one per item (log record, span, metric data point, profile).
// The renderers keep no state and only read the data, so one instance serves many threads.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::debugexporter::normal {

class NormalLogsMarshaler final : public plog::Marshaler {
 public:
  Result<std::string> MarshalLogs(const plog::Logs& ld) const override;
};

class NormalMetricsMarshaler final : public pmetric::Marshaler {
 public:
  Result<std::string> MarshalMetrics(const pmetric::Metrics& md) const override;
};

class NormalTracesMarshaler final : public ptrace::Marshaler {
 public:
  Result<std::string> MarshalTraces(const ptrace::Traces& td) const override;
};

class NormalProfilesMarshaler final : public pprofile::Marshaler {
 public:
  Result<std::string> MarshalProfiles(const pprofile::Profiles& pd) const override;
};

// "key=value" for each attribute, in the map's order, the value in its text form.
std::vector<std::string> WriteAttributes(const pcommon::Map& attributes);
// The attributes part of a header line: empty for an empty map, otherwise one space and the items
// joined by single spaces.
std::string WriteAttributesString(const pcommon::Map& attributes);

// The lines of one metric's data points, each ending with a line feed.
std::string WriteNumberDataPoints(const pmetric::Metric& metric, const pmetric::NumberDataPointSlice& points);
std::string WriteHistogramDataPoints(const pmetric::Metric& metric);
std::string WriteExponentialHistogramDataPoints(const pmetric::Metric& metric);
std::string WriteSummaryDataPoints(const pmetric::Metric& metric);

}  // namespace kes::debugexporter::normal

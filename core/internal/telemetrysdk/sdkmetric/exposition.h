// The Prometheus text exposition format (version 0.0.4) of collected metrics: one family per
// metric name, families and series in a stable order, counters for monotonic sums, gauges for
// other sums and last values, histograms with cumulative "_bucket", "_sum" and "_count" series,
// and a "target_info" family holding the resource's attributes. Exponential histograms have no
// text form and are left out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/internal/telemetrysdk/sdkmetric/data.h"

namespace kes::sdkmetric {

struct ExpositionOptions {
  // Leaves the unit suffix ("_seconds", "_bytes", ...) off metric names.
  bool without_units = false;
  // Leaves the "_total" suffix off counter names.
  bool without_type_suffix = false;
  // Leaves out the "kescol_scope_name" and "kescol_scope_version" labels.
  bool without_scope_info = false;
  // Resource attributes whose key passes are added to every series as labels; none when empty.
  std::function<bool(std::string_view key)> resource_constant_labels;
};

// The content type of the text.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string WriteText(const ResourceMetrics& rm, const ExpositionOptions& opts = {});

// A metric name with every character outside [a-zA-Z0-9_:] (and a leading digit) replaced by '_'.
std::string SanitizeMetricName(std::string_view name);
// A label name with every character outside [a-zA-Z0-9_] replaced by '_' and "key_" in front of a
// leading digit.
std::string SanitizeLabelName(std::string_view name);

}  // namespace kes::sdkmetric

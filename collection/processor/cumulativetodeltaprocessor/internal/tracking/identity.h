// The description of one cumulative stream and the text key the tracker files it under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pmetric/enums.h"

namespace kes::cumulativetodeltaprocessor::tracking {

// Filled by the caller for every point; the views refer to the batch being converted.
struct MetricIdentity {
  pcommon::Resource Resource;
  pcommon::InstrumentationScope Scope;
  pmetric::MetricType Type = pmetric::MetricTypeEmpty;
  bool Monotonic = false;
  std::string_view Name;
  std::string_view Unit;
  uint64_t StartTime = 0;
  pcommon::Map Attributes;
  pmetric::NumberDataPointValueType ValueType = pmetric::NumberDataPointValueTypeEmpty;

  bool IsFloatVal() const { return ValueType == pmetric::NumberDataPointValueTypeDouble; }
  bool IsSupportedMetricType() const {
    return Type == pmetric::MetricTypeSum || Type == pmetric::MetricTypeHistogram ||
           Type == pmetric::MetricTypeExponentialHistogram;
  }

  // Appends the stream key: the kind and value-type letters, the resource attributes' hash (when
  // there are any), scope name and version, "Y"/"N" for monotonic, metric name and unit, the point
  // attributes' hash (when there are any) and the start time in base 36, separated by 0x1E. The
  // scope's attributes are not part of it; a new start time makes a new stream.
  void Write(std::string& out) const;
};

}  // namespace kes::cumulativetodeltaprocessor::tracking

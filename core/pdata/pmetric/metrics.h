// Metrics: the container of metrics that a metrics pipeline carries, and its codecs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/pdata/internal/root.h"
#include "core/pdata/pmetric/enums.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::pmetric {

class Metrics : public pdata::internal::Root<pdata::internal::ExportMetricsServiceRequest> {
 public:
  using Root::Root;

  ResourceMetricsSlice ResourceMetrics() const { return ResourceMetricsSlice(&orig()->ResourceMetrics, state()); }
  // Moves the whole tree into dest, leaving this one empty.
  void MoveTo(const Metrics& dest) const { MoveRootTo(dest); }
  // Replaces dest's tree with a deep copy of this one.
  void CopyTo(const Metrics& dest) const { CopyRootTo(dest); }
  // Number of metrics, counted afresh on every call (scope groups of the deprecated field are
  // not visited).
  int64_t MetricCount() const;
  // Number of data points of all metrics; quantile values and exemplars are not counted.
  int64_t DataPointCount() const;
};

// A new, empty, writable tree.
Metrics NewMetrics();

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::string> MarshalMetrics(const Metrics& md) const = 0;
};

class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<Metrics> UnmarshalMetrics(std::string_view buf) const = 0;
};

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t MetricsSize(const Metrics& md) const = 0;
};

// OTLP protobuf. The size operations give the bytes of a record's own fields, without the tag
// and length it takes inside its parent.
class ProtoMarshaler final : public Marshaler, public Sizer {
 public:
  Result<std::string> MarshalMetrics(const Metrics& md) const override;
  int64_t MetricsSize(const Metrics& md) const override;
  int64_t ResourceMetricsSize(const ResourceMetrics& rm) const;
  int64_t ScopeMetricsSize(const ScopeMetrics& sm) const;
  int64_t MetricSize(const Metric& m) const;
  int64_t NumberDataPointSize(const NumberDataPoint& dp) const;
  int64_t SummaryDataPointSize(const SummaryDataPoint& dp) const;
  int64_t HistogramDataPointSize(const HistogramDataPoint& dp) const;
  int64_t ExponentialHistogramDataPointSize(const ExponentialHistogramDataPoint& dp) const;
};

class ProtoUnmarshaler final : public Unmarshaler {
 public:
  // Scope groups of the deprecated field 1000 stay where they are (not visible to wrappers).
  Result<Metrics> UnmarshalMetrics(std::string_view buf) const override;
};

// OTLP/JSON.
class JSONMarshaler final : public Marshaler {
 public:
  Result<std::string> MarshalMetrics(const Metrics& md) const override;
};

class JSONUnmarshaler final : public Unmarshaler {
 public:
  // When set, a member name that the schema does not know fails the decode.
  bool DisallowUnknownFields = false;
  // Migrates the deprecated field-1000 scope groups into place.
  Result<Metrics> UnmarshalMetrics(std::string_view buf) const override;
};

}  // namespace kes::pmetric

// Adding one delta point into the cumulative state of its stream, kind by kind: number points of
// sums, explicit-bucket histograms and exponential histograms.
#pragma once

#include "core/base/error.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::deltatocumulativeprocessor::data {

// Writes state from point; Exponential may also rescale point and widen its zero bucket.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  virtual Error Exponential(pmetric::ExponentialHistogramDataPoint state, pmetric::ExponentialHistogramDataPoint point) = 0;
  virtual Error Histograms(pmetric::HistogramDataPoint state, pmetric::HistogramDataPoint point) = 0;
  virtual Error Numbers(pmetric::NumberDataPoint state, pmetric::NumberDataPoint point) = 0;
};

// The aggregator that adds; never fails. Integer sums wrap as two's-complement, counts of unsigned
// buckets wrap likewise; histograms whose bounds differ restart from the point.
class Adder final : public Aggregator {
 public:
  Error Exponential(pmetric::ExponentialHistogramDataPoint state, pmetric::ExponentialHistogramDataPoint point) override;
  Error Histograms(pmetric::HistogramDataPoint state, pmetric::HistogramDataPoint point) override;
  Error Numbers(pmetric::NumberDataPoint state, pmetric::NumberDataPoint point) override;
};

}  // namespace kes::deltatocumulativeprocessor::data

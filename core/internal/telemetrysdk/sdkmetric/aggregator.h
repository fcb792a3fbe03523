// The aggregators behind metric streams: one per stream and reader, fed by the instruments'
// measurements (or, for asynchronous instruments, by the callbacks' observations during one
// collection) and emptied or kept at each collection according to the stream's temporality.
// Every aggregator is safe for concurrent measurements and collections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal/telemetrysdk/sdkmetric/data.h"
#include "core/internal/telemetrysdk/sdkmetric/view.h"

namespace kes::sdkmetric::internal {

// What the collected metric is called and how it is shaped.
struct StreamDescriptor {
  std::string name;
  std::string description;
  std::string unit;
  Temporality temporality = Temporality::kCumulative;
  AttributeFilter filter;
};

class AggregatorBase {
 public:
  virtual ~AggregatorBase() = default;
  // Appends the stream's metric to out unless it has no data point; now is the collection time.
  virtual void Collect(uint64_t now, std::vector<Metric>& out) = 0;
};

template <class N>
class Aggregator : public AggregatorBase {
 public:
  virtual void Measure(N v, const telemetry::attribute::Set& attrs) = 0;
};

// Sums. precomputed: the values are totals observed by callbacks, replaced at every collection
// (the delta form reports the change since the last collection).
template <class N>
std::shared_ptr<Aggregator<N>> NewSum(StreamDescriptor d, bool monotonic, bool precomputed, uint64_t start);
// Last values; precomputed: only the values observed during the current collection.
template <class N>
std::shared_ptr<Aggregator<N>> NewLastValue(StreamDescriptor d, bool precomputed, uint64_t start);
template <class N>
std::shared_ptr<Aggregator<N>> NewExplicitHistogram(StreamDescriptor d, std::vector<double> bounds,
                                                    bool record_min_max, uint64_t start);
template <class N>
std::shared_ptr<Aggregator<N>> NewExponentialHistogram(StreamDescriptor d, int32_t max_size, int32_t max_scale,
                                                       bool record_min_max, uint64_t start);

// The bucket index of a positive finite value at a scale of an exponential histogram.
int32_t ExponentialBin(double v, int32_t scale);

}  // namespace kes::sdkmetric::internal

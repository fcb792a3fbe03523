// The time rules of delta-to-cumulative aggregation around any data::Aggregator: the first point
// becomes the state, points that start before the state or do not come after it are refused.
#pragma once

#include <string>

#include "collection/processor/deltatocumulativeprocessor/internal/data/data.h"
#include "core/base/error.h"
#include "core/pdata/pcommon/timestamp.h"

namespace kes::deltatocumulativeprocessor::delta {

// A point that starts before its stream's state. Type name "delta.ErrOlderStart".
class ErrOlderStart final : public ErrorNode {
 public:
  ErrOlderStart(pcommon::Timestamp start, pcommon::Timestamp sample) : Start(start), Sample(sample) {}
  std::string Message() const override;
  static constexpr const char* kTypeName = "delta.ErrOlderStart";
  pcommon::Timestamp Start, Sample;
};

// A point not after its stream's state. Type name "delta.ErrOutOfOrder".
class ErrOutOfOrder final : public ErrorNode {
 public:
  ErrOutOfOrder(pcommon::Timestamp last, pcommon::Timestamp sample) : Last(last), Sample(sample) {}
  std::string Message() const override;
  static constexpr const char* kTypeName = "delta.ErrOutOfOrder";
  pcommon::Timestamp Last, Sample;
};

// A state never written (time 0) becomes a copy of the point; a point starting before the state
// gives ErrOlderStart, one at or before the state's time ErrOutOfOrder (the state unchanged);
// otherwise add(state, point) and the state takes the point's time. The state's start never moves.
template <class Point, class Add>
Error Aggregate(Point state, Point point, Add&& add) {
  if (state.Timestamp().AsUint64() == 0) {
    point.CopyTo(state);
    return {};
  }
  if (point.StartTimestamp().AsUint64() < state.StartTimestamp().AsUint64()) {
    return MakeError<ErrOlderStart>(state.StartTimestamp(), point.StartTimestamp());
  }
  if (state.Timestamp().AsUint64() >= point.Timestamp().AsUint64()) {
    return MakeError<ErrOutOfOrder>(state.Timestamp(), point.Timestamp());
  }
  if (Error err = add(state, point)) return err;
  state.SetTimestamp(point.Timestamp());
  return {};
}

// The time rules around an embedded aggregator.
class Aggregator final : public data::Aggregator {
 public:
  explicit Aggregator(data::Aggregator& inner) : inner_(inner) {}
  Error Exponential(pmetric::ExponentialHistogramDataPoint state, pmetric::ExponentialHistogramDataPoint point) override;
  Error Histograms(pmetric::HistogramDataPoint state, pmetric::HistogramDataPoint point) override;
  Error Numbers(pmetric::NumberDataPoint state, pmetric::NumberDataPoint point) override;

 private:
  data::Aggregator& inner_;
};

}  // namespace kes::deltatocumulativeprocessor::delta

/*
 * Puts the two time errors into words and sends the three kinds of points through Aggregate. The
 * wrapped aggregator is handed over as a lambda, so it runs only for a point that passed the time
 * checks and has a state to be added to.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/delta/delta.h"

namespace kes::deltatocumulativeprocessor::delta {

std::string ErrOlderStart::Message() const {
  // Sample is the point's start time here, whereas in ErrOutOfOrder it is the point's own time.
  return "dropped sample with start_time=" + Sample.String() + ", because series only starts at start_time=" +
         Start.String() + ". consider checking for multiple processes sending the exact same series";
}

std::string ErrOutOfOrder::Message() const {
  return "out of order: dropped sample from time=" + Sample.String() + ", because series is already at time=" +
         Last.String();
}

Error Aggregator::Exponential(pmetric::ExponentialHistogramDataPoint state, pmetric::ExponentialHistogramDataPoint point) {
  return Aggregate(state, point, [this](auto s, auto p) { return inner_.Exponential(s, p); });
}

Error Aggregator::Histograms(pmetric::HistogramDataPoint state, pmetric::HistogramDataPoint point) {
  return Aggregate(state, point, [this](auto s, auto p) { return inner_.Histograms(s, p); });
}

Error Aggregator::Numbers(pmetric::NumberDataPoint state, pmetric::NumberDataPoint point) {
  return Aggregate(state, point, [this](auto s, auto p) { return inner_.Numbers(s, p); });
}

}  // namespace kes::deltatocumulativeprocessor::delta

/*
 * Turns cumulative points into differences by keeping an earlier point of each stream as its
 * baseline. Convert builds the stream key and looks the state up: a new stream goes to FirstPoint,
 * where the initial-value setting decides, a known one to Next, which subtracts the baseline and
 * usually replaces it with the current point. The state's mutex guards the baseline during Next
 * and when RemoveStale reads its time. With a positive max staleness a background thread drops
 * streams whose baseline is too old, until Shutdown joins it.
 */
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/tracker.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "core/log/field.h"

namespace kes::cumulativetodeltaprocessor::tracking {

namespace {

uint64_t UnixNanos(Clock::TimePoint t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// c - p without overflow: a difference beyond the int64 range saturates.
int64_t SaturatingSub(int64_t c, int64_t p) {
  int64_t d;
  if (!__builtin_sub_overflow(c, p, &d)) return d;
  // Overflow needs operands of opposite sign, so comparing them tells the direction: a positive c
  // less a huge negative p ends at the maximum.
  return c < p ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The last bucket index inside a zero threshold at a scale: ceil(log2(threshold) * 2^scale) - 1,
// saturated to the int32 range; none for a threshold whose logarithm is undefined.
std::optional<int32_t> ZeroBucketIndex(double threshold, int32_t scale) {
  // The natural logarithm times log2e is the base-2 one, and ldexp applies 2^scale. Threshold 3 at
  // scale 0 gives ceil(1.58) - 1 = 1, the bucket (2, 4] that holds it.
  const double x = std::ceil(std::log(threshold) * std::ldexp(std::numbers::log2e, scale)) - 1;
  // A negative threshold has a NaN logarithm; NaN and values beyond int32 must be caught before
  // the cast, which is undefined for them.
  if (std::isnan(x)) return std::nullopt;
  if (x <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (x >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(x);
}

ConvertResult Invalid(std::string_view reason) { return ConvertResult{.Result = {}, .Valid = false, .Reason = reason}; }

}  // namespace

std::string_view InitialValue::String() const {
  switch (v_) {
    case kAuto: return "auto";
    case kKeep: return "keep";
    case kDrop: return "drop";
  }
  return "unknown";
}

Error InitialValue::UnmarshalText(std::string_view text) {
  if (text == "auto") {
    v_ = kAuto;
  } else if (text == "keep") {
    v_ = kKeep;
  } else if (text == "drop") {
    v_ = kDrop;
  } else {
    return NewError("unknown initial_value: " + std::string(text));
  }
  return {};
}

MetricTracker::MetricTracker(std::shared_ptr<const Clock> clock, log::Logger logger,
                             std::chrono::nanoseconds max_staleness, InitialValue initial_value)
    : clock_(clock ? std::move(clock) : SystemClock()),
      logger_(std::move(logger)),
      max_staleness_(max_staleness),
      initial_value_(initial_value),
      start_time_(UnixNanos(clock_->Now())) {
  if (max_staleness_ <= std::chrono::nanoseconds::zero()) return;
  std::shared_ptr<Ticker> ticker = clock_->NewTicker(max_staleness_);
  // The thread uses this, so it must be joined before the members go; the destructor does that
  // through Shutdown.
  sweeper_ = std::jthread([this, ticker](std::stop_token stop) {
    while (ticker->Wait(stop)) {
      const uint64_t now = UnixNanos(clock_->Now());
      const auto age = static_cast<uint64_t>(max_staleness_.count());
      // Floored at zero because the unsigned subtraction would otherwise wrap and make live
      // streams look stale.
      RemoveStale(now > age ? now - age : 0);
    }
  });
}

MetricTracker::~MetricTracker() { Shutdown(); }

void MetricTracker::Shutdown() {
  if (!sweeper_.joinable()) return;
  sweeper_.request_stop();
  sweeper_.join();
}

ConvertResult MetricTracker::Convert(TrackedPoint point) {
  const MetricIdentity& id = point.Identity;
  ValuePoint& v = point.Value;
  if (!id.IsSupportedMetricType()) return Invalid({});
  if (id.IsFloatVal() && std::isnan(v.FloatValue)) return Invalid({});

  // One buffer per thread is reused between calls, which spares building a new string per point
  // without needing a lock.
  thread_local std::string key;
  key.clear();
  id.Write(key);
  return states_.LoadOrStore(
      std::string_view(key), [&](State& s) { s.prev = std::move(v); },
      [&](State& s, bool inserted) {
        if (inserted) {
          streams_.fetch_add(1, std::memory_order_relaxed);
          // v has been moved into the state, so the first point is read from there.
          return FirstPoint(id, s.prev);
        }
        // Held across Next, so that comparing with the baseline and replacing it are one step for
        // concurrent points of a stream.
        std::lock_guard lock(s.mu);
        return Next(id, s.prev, v);
      });
}

ConvertResult MetricTracker::FirstPoint(const MetricIdentity& id, const ValuePoint& v) const {
  ConvertResult out;
  out.Result.FloatValue = v.FloatValue;
  out.Result.IntValue = v.IntValue;
  if (id.Type == pmetric::MetricTypeHistogram && v.HistogramValue) out.Result.HistogramValue = v.HistogramValue->Clone();
  if (id.Type == pmetric::MetricTypeExponentialHistogram && v.ExponentialHistogramValue) {
    out.Result.ExponentialHistogramValue = v.ExponentialHistogramValue->Clone();
  }
  switch (initial_value_.Int()) {
    case InitialValue::kAuto:
      // A stream that began before the tracker may hold counts from earlier time, so its first
      // value is withheld: started at 40 with the tracker at 100 it is invalid, started at 150 and
      // observed at 160 it is valid with start 150.
      if (start_time_ > id.StartTime || v.ObservedTimestamp == id.StartTime) {
        out.Reason = kReasonInitial;
        return out;
      }
      out.Valid = true;
      out.Result.StartTimestamp = id.StartTime;
      return out;
    case InitialValue::kKeep:
      out.Valid = true;
      return out;
    case InitialValue::kDrop:
      out.Reason = kReasonInitial;
      return out;
    default:
      return out;
  }
}

ConvertResult MetricTracker::Next(const MetricIdentity& id, ValuePoint& prev, ValuePoint& v) const {
  ConvertResult out{.Result = {}, .Valid = true, .Reason = {}};
  // A falling sum leaves this true: after 15 and 12 the baseline is 12, so 20 gives 8.
  bool replace = true;
  switch (id.Type) {
    case pmetric::MetricTypeSum:
      if (id.IsFloatVal()) {
        out.Result.FloatValue = v.FloatValue - prev.FloatValue;
        if (prev.FloatValue > v.FloatValue) out.Valid = false, out.Reason = kReasonReset;
      } else {
        out.Result.IntValue = SaturatingSub(v.IntValue, prev.IntValue);
        if (prev.IntValue > v.IntValue) out.Valid = false, out.Reason = kReasonReset;
      }
      break;
    case pmetric::MetricTypeHistogram:
      if (!prev.HistogramValue || !v.HistogramValue) {
        out = Invalid({});
        break;
      }
      out = NextHistogram(*prev.HistogramValue, *v.HistogramValue, replace);
      break;
    case pmetric::MetricTypeExponentialHistogram:
      if (!prev.ExponentialHistogramValue || !v.ExponentialHistogramValue) {
        out = Invalid({});
        break;
      }
      out = NextExponential(*prev.ExponentialHistogramValue, *v.ExponentialHistogramValue, replace);
      break;
    default:
      return Invalid({});
  }
  // Every outcome carries the previous point's time as its start.
  out.Result.StartTimestamp = prev.ObservedTimestamp;
  if (!replace) return out;
  if (id.Type == pmetric::MetricTypeSum) {
    // A sum stream's baseline holds no histogram: only its numbers change.
    prev.ObservedTimestamp = v.ObservedTimestamp;
    prev.FloatValue = v.FloatValue;
    prev.IntValue = v.IntValue;
  } else {
    prev = std::move(v);
  }
  return out;
}

ConvertResult MetricTracker::NextHistogram(HistogramPoint& p0, HistogramPoint& c, bool& replace) const {
  ConvertResult out{.Result = {}, .Valid = true, .Reason = {}};
  // A point with a NaN sum takes over the baseline's, so the sum's difference is zero when the
  // baseline's is finite.
  if (std::isnan(c.Sum)) c.Sum = p0.Sum;
  if (c.BucketCounts.size() != p0.BucketCounts.size()) {
    logger_.Warn("Points in histogram series have different numbers of buckets; some data will be dropped");
    // The baseline is still replaced, so the next point is compared with the new layout.
    out = Invalid(kReasonBucketMismatch);
  } else if (c.BucketBounds != p0.BucketBounds) {
    logger_.Warn("Points in histogram series have different bucket boundaries; some data will be dropped");
    out = Invalid(kReasonBucketMismatch);
  }
  HistogramPoint d = c.Clone();
  if (out.Valid) {
    bool reset = p0.Count > d.Count;
    // Checked before subtracting because unsigned counts would wrap; the equal sizes established
    // above make the shared index valid.
    for (size_t i = 0; !reset && i < d.BucketCounts.size(); ++i) reset = p0.BucketCounts[i] > d.BucketCounts[i];
    if (reset) {
      replace = false;
      return Invalid(kReasonReset);
    }
    d.Count -= p0.Count;
    d.Sum -= p0.Sum;
    for (size_t i = 0; i < d.BucketCounts.size(); ++i) d.BucketCounts[i] -= p0.BucketCounts[i];
  }
  out.Result.HistogramValue = std::move(d);
  return out;
}

ConvertResult MetricTracker::NextExponential(ExponentialHistogramPoint& p0, const ExponentialHistogramPoint& c,
                                             bool& replace) const {
  replace = false;
  // In a continuing stream the count and zero threshold do not fall and the scale does not rise.
  if (p0.Count > c.Count || p0.ZeroThreshold > c.ZeroThreshold || p0.Scale < c.Scale) return Invalid(kReasonReset);
  ExponentialHistogramPoint d = c.Clone();
  d.Count -= p0.Count;
  d.Sum -= p0.Sum;
  if (c.ZeroThreshold > p0.ZeroThreshold) {
    // The baseline's buckets inside the wider threshold move to its zero count, using its own
    // scale, since coarsening comes later. Zero count 2 with 3 positive and 1 negative trimmed
    // becomes 6; a current 8 then gives 2.
    if (auto index = ZeroBucketIndex(c.ZeroThreshold, p0.Scale)) {
      const uint64_t pos = p0.Positive.TrimZeros(*index);
      const uint64_t neg = p0.Negative.TrimZeros(*index);
      p0.ZeroCount = SaturatingAdd(p0.ZeroCount, SaturatingAdd(pos, neg));
    }
  }
  // A zero bucket that shrank below the (widened) baseline cannot be a continuation.
  if (c.ZeroCount < p0.ZeroCount) return Invalid(kReasonReset);
  d.ZeroCount = c.ZeroCount - p0.ZeroCount;
  if (p0.Scale > c.Scale) {
    // Widened to 64 bits since the difference of two extreme int32 scales would overflow. From
    // scale 2 to 0, by is 2 and four buckets merge into one.
    const int64_t by = int64_t{p0.Scale} - c.Scale;
    p0.Positive = p0.Positive.Coarsen(by);
    p0.Negative = p0.Negative.Coarsen(by);
    p0.Scale = c.Scale;
  }
  auto [positive, pos_down] = c.Positive.Diff(p0.Positive);
  if (pos_down) return Invalid(kReasonReset);
  auto [negative, neg_down] = c.Negative.Diff(p0.Negative);
  if (neg_down) return Invalid(kReasonReset);
  d.Positive = std::move(positive);
  d.Negative = std::move(negative);
  replace = true;
  ConvertResult out{.Result = {}, .Valid = true, .Reason = {}};
  out.Result.ExponentialHistogramValue = std::move(d);
  return out;
}

void MetricTracker::RemoveStale(uint64_t stale_before) {
  const size_t removed = states_.RemoveIf([&](const std::string& key, State& s) {
    uint64_t t;
    {
      std::lock_guard lock(s.mu);
      t = s.prev.ObservedTimestamp;
    }
    // The age is that of the point's own timestamp; one exactly at the limit stays.
    if (t >= stale_before) return false;
    if (logger_.Enabled(log::Level::kDebug)) logger_.Debug("removing stale state key", log::String("key", key));
    return true;
  });
  streams_.fetch_sub(static_cast<int64_t>(removed), std::memory_order_relaxed);
}

}  // namespace kes::cumulativetodeltaprocessor::tracking

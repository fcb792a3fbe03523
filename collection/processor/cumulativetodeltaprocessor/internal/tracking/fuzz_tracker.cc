// libFuzzer target: sequences of points of a few streams through the cumulative-to-delta tracker.
// The input is read as records (kind, stream, then the kind's fields from the following bytes; a
// short tail reads as zeros). Any number is allowed: scales and offsets at their extremes, NaN
// and infinite thresholds and sums. A valid histogram difference never exceeds the current point
// in any count; a valid exponential difference never exceeds it in its total or zero count.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/tracker.h"
#include "core/base/fatal.h"
#include "core/pdata/pmetric/metrics.h"

namespace {

namespace tr = kes::cumulativetodeltaprocessor::tracking;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ >= end_; }
  template <class T>
  T Get() {
    T v{};
    const size_t n = std::min<size_t>(sizeof(T), static_cast<size_t>(end_ - p_));
    std::memcpy(&v, p_, n);
    p_ += n;
    return v;
  }
  // A short list of small counts (the first byte gives the length, up to 15).
  std::vector<uint64_t> Counts() {
    std::vector<uint64_t> out(Get<uint8_t>() % 16);
    for (auto& c : out) c = Get<uint8_t>() == 255 ? UINT64_MAX : Get<uint8_t>();
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

uint64_t Total(const std::vector<uint64_t>& v) {
  uint64_t t = 0;
  for (uint64_t c : v) t = t > UINT64_MAX - c ? UINT64_MAX : t + c;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kes::pmetric::Metrics md = [] {
    auto m = kes::pmetric::NewMetrics();
    m.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
    return m;
  }();
  auto rm = md.ResourceMetrics().At(0);
  tr::MetricTracker tracker(kes::SystemClock(), kes::log::NewNop(), {}, tr::InitialValue::kKeep);
  Reader in(data, size);
  uint64_t ts = 0;
  while (!in.Done()) {
    const uint8_t kind = in.Get<uint8_t>() % 3;
    const uint8_t stream = in.Get<uint8_t>() % 4;
    tr::MetricIdentity id{.Resource = rm.Resource(),
                          .Scope = rm.ScopeMetrics().At(0).Scope(),
                          .Type = static_cast<kes::pmetric::MetricType>(kes::pmetric::MetricTypeSum + kind),
                          .Monotonic = true,
                          .Name = "m",
                          .Unit = "",
                          .StartTime = stream,
                          .Attributes = rm.Resource().Attributes(),
                          .ValueType = kes::pmetric::NumberDataPointValueTypeInt};
    tr::ValuePoint v{.ObservedTimestamp = ++ts};
    if (kind == 0) {
      if (stream & 1) {
        id.ValueType = kes::pmetric::NumberDataPointValueTypeDouble;
        v.FloatValue = in.Get<double>();
      } else {
        v.IntValue = in.Get<int64_t>();
      }
      (void)tracker.Convert({id, v});
      continue;
    }
    if (kind == 1) {
      tr::HistogramPoint h{.Count = in.Get<uint64_t>(), .Sum = in.Get<double>(), .BucketBounds = {},
                           .BucketCounts = in.Counts()};
      h.BucketBounds.resize(h.BucketCounts.size() > 0 ? h.BucketCounts.size() - 1 : 0, in.Get<uint8_t>() % 2 ? 1.0 : 2.0);
      const tr::HistogramPoint cur = h;
      v.HistogramValue = std::move(h);
      auto r = tracker.Convert({id, v});
      if (r.Valid && r.Result.HistogramValue) {
        const auto& d = *r.Result.HistogramValue;
        if (d.Count > cur.Count || d.BucketCounts.size() != cur.BucketCounts.size()) kes::Fatal("histogram grew");
        for (size_t i = 0; i < d.BucketCounts.size(); ++i) {
          if (d.BucketCounts[i] > cur.BucketCounts[i]) kes::Fatal("histogram bucket grew");
        }
      }
      continue;
    }
    tr::ExponentialHistogramPoint e{.Count = in.Get<uint64_t>(),
                                    .Sum = in.Get<double>(),
                                    .ZeroCount = in.Get<uint8_t>(),
                                    .ZeroThreshold = in.Get<double>(),
                                    .Scale = in.Get<int32_t>(),
                                    .Positive = {in.Get<int32_t>(), in.Counts()},
                                    .Negative = {in.Get<int32_t>(), in.Counts()}};
    const tr::ExponentialHistogramPoint cur = e;
    v.ExponentialHistogramValue = std::move(e);
    auto r = tracker.Convert({id, v});
    if (r.Valid && r.Result.ExponentialHistogramValue) {
      const auto& d = *r.Result.ExponentialHistogramValue;
      if (d.Count > cur.Count || d.ZeroCount > cur.ZeroCount) kes::Fatal("exponential histogram grew");
      if (Total(d.Positive.BucketCounts) > Total(cur.Positive.BucketCounts)) kes::Fatal("positive buckets grew");
    }
  }
  return 0;
}

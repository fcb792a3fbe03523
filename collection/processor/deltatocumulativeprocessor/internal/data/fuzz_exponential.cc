// libFuzzer target: adding one exponential histogram point into another with any scales, offsets,
// thresholds and bucket lists. The observations are kept: the total of both ranges and the zero
// bucket of the state afterwards equals that of the two inputs (counts are small, so nothing
// saturates), and the occupied range respects the bucket limit up to the estimate's slack (except
// at the lowest int32 scale). A merge the limit cannot bring together is refused and leaves the
// state's own observations.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "collection/processor/deltatocumulativeprocessor/internal/data/data.h"
#include "collection/processor/deltatocumulativeprocessor/internal/data/expo/expo.h"
#include "core/base/fatal.h"
#include "core/pdata/pmetric/metrics.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  template <class T>
  T Get() {
    T v{};
    const size_t n = std::min<size_t>(sizeof(T), static_cast<size_t>(end_ - p_));
    std::memcpy(&v, p_, n);
    p_ += n;
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

void Fill(Reader& in, kes::pmetric::ExponentialHistogramDataPointBuckets b) {
  b.SetOffset(in.Get<int32_t>());
  std::vector<uint64_t> counts(in.Get<uint8_t>());
  for (auto& c : counts) c = in.Get<uint8_t>() % 8;
  b.BucketCounts().FromRaw(counts);
}

uint64_t Total(kes::pmetric::ExponentialHistogramDataPoint p) {
  uint64_t t = p.ZeroCount();
  for (auto b : {p.Positive(), p.Negative()}) {
    for (int64_t i = 0; i < b.BucketCounts().Len(); ++i) t += b.BucketCounts().At(i);
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  auto md = kes::pmetric::NewMetrics();
  auto pts = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty()
                 .SetEmptyExponentialHistogram().DataPoints();
  auto state = pts.AppendEmpty(), point = pts.AppendEmpty();
  for (auto p : {state, point}) {
    const uint8_t mode = in.Get<uint8_t>();
    // Mostly ordinary scales; now and then any int32.
    p.SetScale(mode & 1 ? in.Get<int32_t>() : static_cast<int32_t>(in.Get<uint8_t>() % 32) - 12);
    p.SetZeroThreshold(mode & 2 ? in.Get<double>() : 0.0);
    p.SetZeroCount(in.Get<uint8_t>());
    Fill(in, p.Positive());
    Fill(in, p.Negative());
  }
  const uint64_t own = Total(state);
  const uint64_t before = own + Total(point);
  kes::deltatocumulativeprocessor::data::Adder add;
  if (add.Exponential(state, point)) {
    // Refused (buckets too far apart even at the lowest scale): the state keeps its own.
    if (Total(state) != own) kes::Fatal("observations of a refused merge lost or added");
    return 0;
  }
  if (Total(state) != before) kes::Fatal("observations lost or added");
  for (auto b : {state.Positive(), state.Negative()}) {
    int64_t first = -1, last = -1;
    for (int64_t i = 0; i < b.BucketCounts().Len(); ++i) {
      if (b.BucketCounts().At(i) == 0) continue;
      if (first < 0) first = i;
      last = i;
    }
    // At the lowest scale there is none lower to go to: the limit cannot hold there.
    if (first >= 0 && last - first + 1 > kes::deltatocumulativeprocessor::expo::kMaxBuckets + 2 &&
        state.Scale() != INT32_MIN) {
      kes::Fatal("bucket limit exceeded");
    }
  }
  return 0;
}

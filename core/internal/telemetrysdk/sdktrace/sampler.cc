/*
 * Decides which traces are sampled and makes the random ids they are known by. The samplers are
 * immutable after construction, and the three kinds here return the parent's trace state, which
 * the tracer takes over as the new span's. The parent-based sampler only picks another sampler and
 * passes the parameters on.
 */
#include <cmath>
#include <random>

#include "core/base/text.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::sdktrace {

namespace {

class FixedSampler final : public Sampler {
 public:
  FixedSampler(Decision d, std::string desc) : d_(d), desc_(std::move(desc)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return SamplingResult{d_, {}, p.parent.trace_state};
  }
  std::string Description() const override { return desc_; }

 private:
  Decision d_;
  std::string desc_;
};

// Compares 63 bits of the trace id with a bound of ratio times 2^63. The constructor needs a ratio
// from 0 up to but not including 1, which TraceIDRatioBased ensures.
class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double ratio)
      : bound_(static_cast<uint64_t>(ratio * static_cast<double>(uint64_t{1} << 63))),
        desc_("TraceIDRatioBased{" + text::FormatFloatG(ratio) + "}") {}
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    uint64_t x = 0;
    // Reads the last eight bytes, most significant first; the shift below leaves 63 bits to match
    // the bound. At ratio 0.5 the bound is 2^62, so about half of random ids fall below it.
    for (int i = 8; i < 16; ++i) x = (x << 8) | p.trace_id[i];
    x >>= 1;
    return SamplingResult{x < bound_ ? Decision::kRecordAndSample : Decision::kDrop, {}, p.parent.trace_state};
  }
  std::string Description() const override { return desc_; }

 private:
  uint64_t bound_;
  std::string desc_;
};

class ParentBasedSampler final : public Sampler {
 public:
  ParentBasedSampler(std::shared_ptr<const Sampler> root, ParentBasedOptions o) : root_(std::move(root)), o_(std::move(o)) {
    // Filling the gaps here lets ShouldSample and Description use the four pointers unchecked.
    if (!o_.remote_parent_sampled) o_.remote_parent_sampled = AlwaysSample();
    if (!o_.remote_parent_not_sampled) o_.remote_parent_not_sampled = NeverSample();
    if (!o_.local_parent_sampled) o_.local_parent_sampled = AlwaysSample();
    if (!o_.local_parent_not_sampled) o_.local_parent_not_sampled = NeverSample();
  }
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    // Without a valid parent the span is a root.
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    if (p.parent.remote) {
      return (p.parent.IsSampled() ? o_.remote_parent_sampled : o_.remote_parent_not_sampled)->ShouldSample(p);
    }
    return (p.parent.IsSampled() ? o_.local_parent_sampled : o_.local_parent_not_sampled)->ShouldSample(p);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() + ",remoteParentSampled:" + o_.remote_parent_sampled->Description() +
           ",remoteParentNotSampled:" + o_.remote_parent_not_sampled->Description() +
           ",localParentSampled:" + o_.local_parent_sampled->Description() +
           ",localParentNotSampled:" + o_.local_parent_not_sampled->Description() + "}";
  }

 private:
  std::shared_ptr<const Sampler> root_;
  ParentBasedOptions o_;
};

// One generator per thread, so drawing ids needs no lock.
std::mt19937_64& Rand() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return rng;
}

template <size_t N>
std::array<uint8_t, N> RandomID() {
  std::array<uint8_t, N> id{};
  bool zero = true;
  while (zero) {
    // Each draw gives eight bytes: two draws for a trace id, one for a span id.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = Rand()();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    // Stays true only if every byte is zero, in which case the id is drawn again.
    for (uint8_t b : id) zero = zero && b == 0;
  }
  return id;
}

}  // namespace

std::shared_ptr<const Sampler> AlwaysSample() {
  static const auto s = std::make_shared<FixedSampler>(Decision::kRecordAndSample, "AlwaysOnSampler");
  return s;
}

std::shared_ptr<const Sampler> NeverSample() {
  static const auto s = std::make_shared<FixedSampler>(Decision::kDrop, "AlwaysOffSampler");
  return s;
}

std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio) {
  if (ratio >= 1) return AlwaysSample();
  // Written as a negation so that NaN becomes 0 as well.
  if (!(ratio > 0)) ratio = 0;
  return std::make_shared<RatioSampler>(ratio);
}

std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root, ParentBasedOptions opts) {
  if (!root) root = AlwaysSample();
  return std::make_shared<ParentBasedSampler>(std::move(root), std::move(opts));
}

TraceID NewTraceID() { return RandomID<16>(); }
SpanID NewSpanID() { return RandomID<8>(); }

}  // namespace kes::sdktrace

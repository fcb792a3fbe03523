/*
 * Turns one span or log record into the inputs of a sampling decision and picks the strategy that
 * sets its threshold. MakeSampler chooses the strategy from the configuration; for an item, a
 * RandomnessFrom method then yields a randomness, a carrier for writing values back and perhaps an
 * error, and Decide gives the threshold that the randomness must reach. The carriers hide where
 * the threshold and the r-value live: a span's tracestate, changed in memory until Reserialize
 * writes it back, or a record's attributes, changed at once. The strategies hold only constant
 * state, so threads can share one.
 */
#include "collection/processor/probabilisticsamplerprocessor/sampler.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "collection/pkg/sampling/sampling_errors.h"
#include "core/base/hash.h"

namespace kes::probabilisticsamplerprocessor {

namespace {

namespace sp = sampling;

constexpr std::string_view kThresholdAttribute = "sampling.threshold";
constexpr std::string_view kRandomnessAttribute = "sampling.randomness";

// 2^14 hash buckets; 163.84 = 16384 / 100.
constexpr uint32_t kNumHashBuckets = 0x4000;
constexpr uint32_t kBitMaskHashBuckets = kNumHashBuckets - 1;
constexpr float kPercentageScaleFactor = static_cast<float>(kNumHashBuckets) / 100.0f;

std::string_view TraceIDBytes(const pcommon::TraceID& id) {
  return std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

ItemRandomness HashedTraceID(const pcommon::TraceID& id, uint32_t seed) {
  return ItemRandomness(RandomnessKind::kTraceIDHashing, RandomnessFromHash(ComputeHash(TraceIDBytes(id), seed)));
}

// The r-value or t-value a carrier already holds refuses the hash mode.
template <class Carrier>
Error RefuseConsistentValues(const Carrier& c) {
  // The r-value is tested first, so an item holding both values reports the randomness error. This
  // must run before the sampler sets its own r-value, which would otherwise be refused here.
  if (c.ExplicitRandomness()) return ErrRandomnessPresent();
  if (c.Threshold()) return ErrThresholdPresent();
  return Error();
}

// The randomness of the equalizing and proportional modes: an incoming r-value, else the trace
// ID's last 56 bits, else none.
template <class Carrier>
SamplerInput<Carrier> ConsistentRandomness(sp::Parsed<Carrier> parsed, const pcommon::TraceID& id) {
  // On a parse error the carrier is withheld, so nothing can be written back through it and an
  // item let through keeps its text as it arrived.
  if (parsed.error) return {ItemRandomness::Missing(), std::nullopt, std::move(parsed.error)};
  ItemRandomness r = ItemRandomness::Missing();
  if (auto rv = parsed.state.ExplicitRandomness()) {
    r = ItemRandomness(RandomnessKind::kSamplingRandomness, *rv);
  } else if (!id.IsEmpty()) {
    r = ItemRandomness(RandomnessKind::kTraceIDW3CSpec, sp::TraceIDToRandomness(id));
  }
  return {r, std::move(parsed.state), Error()};
}

class HashingSampler final : public DataSampler {
 public:
  HashingSampler(sp::Threshold threshold, uint32_t seed, std::string attribute, bool trace_id_enabled)
      : threshold_(threshold), seed_(seed), attribute_(std::move(attribute)), trace_id_enabled_(trace_id_enabled) {}

  SamplerInput<TracestateCarrier> RandomnessFromSpan(const ptrace::Span& span) const override {
    const pcommon::TraceID id = span.TraceID();
    // Worked out before the parse, so that an item refused below is still reported under the kind
    // of randomness it had.
    const ItemRandomness r = id.IsEmpty() ? ItemRandomness::Missing() : HashedTraceID(id, seed_);
    auto parsed = CarrierOf::Span(span);
    if (parsed.error) return {r, std::nullopt, std::move(parsed.error)};
    if (Error err = RefuseConsistentValues(parsed.state)) return {r, std::nullopt, std::move(err)};
    // Also the missing kind, whose value is MaxRandomness.
    parsed.state.SetExplicitRandomness(r.randomness());
    return {r, std::move(parsed.state), Error()};
  }

  SamplerInput<RecordCarrier> RandomnessFromLogRecord(const plog::LogRecord& record) const override {
    auto parsed = CarrierOf::Record(record);
    ItemRandomness r = ItemRandomness::Missing();
    const pcommon::TraceID id = record.TraceID();
    // A zero trace ID falls through to the attribute, as does a record when the trace ID is not
    // the configured source. A missing or empty attribute leaves the randomness missing.
    if (trace_id_enabled_ && !id.IsEmpty()) {
      r = HashedTraceID(id, seed_);
    } else if (!attribute_.empty()) {
      if (auto [v, ok] = record.Attributes().Get(attribute_); ok) {
        std::string bytes = BytesOf(v);
        if (!bytes.empty()) {
          r = ItemRandomness(RandomnessKind::kAttributeHashing, RandomnessFromHash(ComputeHash(bytes, seed_)));
        }
      }
    }
    if (parsed.error) return {r, std::nullopt, std::move(parsed.error)};
    if (Error err = RefuseConsistentValues(parsed.state)) return {r, std::nullopt, std::move(err)};
    // Unlike for spans, missing randomness is not written, so the record gets no
    // sampling.randomness attribute.
    if (r.kind() != RandomnessKind::kMissing) parsed.state.SetExplicitRandomness(r.randomness());
    return {r, std::move(parsed.state), Error()};
  }

  sp::Threshold Decide(std::optional<sp::Threshold>) const override { return threshold_; }
  std::string_view HashedAttribute() const override { return attribute_; }

 private:
  // A bytes value as its bytes, any other value as its text.
  static std::string BytesOf(const pcommon::Value& v) {
    if (v.Type() == pcommon::ValueType::Bytes) return *v.Bytes().orig();
    return v.AsString();
  }

  const sp::Threshold threshold_;
  const uint32_t seed_;
  const std::string attribute_;
  const bool trace_id_enabled_;
};

// The randomness behaviour of the equalizing and proportional modes.
class ConsistentSampler : public DataSampler {
 public:
  SamplerInput<TracestateCarrier> RandomnessFromSpan(const ptrace::Span& span) const override {
    return ConsistentRandomness(CarrierOf::Span(span), span.TraceID());
  }
  SamplerInput<RecordCarrier> RandomnessFromLogRecord(const plog::LogRecord& record) const override {
    return ConsistentRandomness(CarrierOf::Record(record), record.TraceID());
  }
};

// Lowers every probability to the configured one, never raises one.
class EqualizingSampler final : public ConsistentSampler {
 public:
  explicit EqualizingSampler(sp::Threshold threshold) : threshold_(threshold) {}
  sp::Threshold Decide(std::optional<sp::Threshold> incoming) const override {
    // The greater threshold is the lower probability. Configured e666 (10%) against incoming 8
    // (50%) gives e666; against incoming f (6.25%) it gives f.
    if (incoming && sp::ThresholdGreater(*incoming, threshold_)) return *incoming;
    return threshold_;
  }

 private:
  const sp::Threshold threshold_;
};

// Multiplies the incoming probability by the ratio.
class ProportionalSampler final : public ConsistentSampler {
 public:
  ProportionalSampler(double ratio, int precision) : ratio_(ratio), precision_(precision) {}
  sp::Threshold Decide(std::optional<sp::Threshold> incoming) const override {
    // No incoming threshold counts as probability 1. With 8 coming in and a ratio of 0.5 the
    // product is 0.25, which gives c.
    const double incoming_probability = incoming ? incoming->Probability() : 1.0;
    auto t = sp::ProbabilityToThresholdWithPrecision(incoming_probability * ratio_, precision_);
    // Only ErrProbabilityOutOfRange can fail here: the product fell below 2^-56.
    return t.ok() ? *t : sp::SampleNoneThreshold;
  }

 private:
  const double ratio_;
  const int precision_;
};

// Keeps nothing unless a sampling priority says so.
class NeverSampler final : public DataSampler {
 public:
  SamplerInput<TracestateCarrier> RandomnessFromSpan(const ptrace::Span& span) const override {
    return Input(CarrierOf::Span(span));
  }
  SamplerInput<RecordCarrier> RandomnessFromLogRecord(const plog::LogRecord& record) const override {
    return Input(CarrierOf::Record(record));
  }
  sp::Threshold Decide(std::optional<sp::Threshold>) const override { return sp::SampleNoneThreshold; }

 private:
  // The carrier comes with its parse error, if any.
  template <class Carrier>
  static SamplerInput<Carrier> Input(sp::Parsed<Carrier> parsed) {
    // The carrier is passed on even after a parse error, unlike in the other strategies, so what
    // did parse can be written back: "a=1,ot=th:" let through becomes "ot=th:0,a=1". The largest
    // randomness still fails SampleNoneThreshold, but passes once a priority sets another
    // threshold.
    return {ItemRandomness(RandomnessKind::kSamplingPriority, sp::MaxRandomnessValue()), std::move(parsed.state),
            std::move(parsed.error)};
  }
};

}  // namespace

const Error& ErrNoRandomness() {
  static const Error err = NewError("missing randomness");
  return err;
}
const Error& ErrInconsistentThreshold() {
  static const Error err = NewError("inconsistent arriving threshold: item should not have been sampled");
  return err;
}
const Error& ErrRandomnessPresent() {
  static const Error err = NewError("item has sampling randomness, equalizing or proportional mode recommended");
  return err;
}
const Error& ErrThresholdPresent() {
  static const Error err = NewError("item has sampling threshold, equalizing or proportional mode recommended");
  return err;
}

// Separates the sampler's own four findings from parse errors; the tests expect the former logged
// at debug and the latter at info level.
bool IsSamplerError(const Error& err) {
  return errors::Is(err, ErrNoRandomness()) || errors::Is(err, ErrInconsistentThreshold()) ||
         errors::Is(err, ErrRandomnessPresent()) || errors::Is(err, ErrThresholdPresent());
}

// Tracestate carrier.

std::optional<sp::Threshold> TracestateCarrier::Threshold() const {
  auto [t, has] = state_.KesValue().TValueThreshold();
  if (!has) return std::nullopt;
  return t;
}

std::optional<sp::Randomness> TracestateCarrier::ExplicitRandomness() const {
  auto [r, has] = state_.KesValue().RValueRandomness();
  if (!has) return std::nullopt;
  return r;
}

Error TracestateCarrier::UpdateThreshold(sp::Threshold threshold) {
  return state_.KesValue().UpdateTValueWithSampling(threshold);
}

void TracestateCarrier::SetExplicitRandomness(sp::Randomness randomness) { state_.KesValue().SetRValue(randomness); }

void TracestateCarrier::ClearThreshold() { state_.KesValue().ClearTValue(); }

// Nothing reaches the span until this runs, so it has to follow the last change of threshold or
// r-value.
void TracestateCarrier::Reserialize() {
  std::string text;
  state_.Serialize(text);
  span_.TraceState().FromRaw(text);
}

// Log record carrier.

std::optional<sp::Threshold> RecordCarrier::Threshold() const {
  if (tvalue_.empty()) return std::nullopt;
  return threshold_;
}

std::optional<sp::Randomness> RecordCarrier::ExplicitRandomness() const {
  if (rvalue_.empty()) return std::nullopt;
  return randomness_;
}

Error RecordCarrier::UpdateThreshold(sp::Threshold threshold) {
  // A threshold below the incoming one would claim a higher probability than the item was sampled
  // with; equal values pass. The members threshold_ and tvalue_ are not touched, so Threshold()
  // goes on giving the incoming value.
  if (!tvalue_.empty() && sp::ThresholdGreater(threshold_, threshold)) return sp::ErrCannotRaiseProbability();
  record_.Attributes().PutStr(kThresholdAttribute, threshold.TValue());
  return Error();
}

void RecordCarrier::SetExplicitRandomness(sp::Randomness randomness) {
  randomness_ = randomness;
  rvalue_ = randomness.RValue();
  record_.Attributes().PutStr(kRandomnessAttribute, rvalue_);
}

void RecordCarrier::ClearThreshold() {
  // An empty tvalue_ is what marks the threshold as absent, and threshold_ is then not read. After
  // this UpdateThreshold takes any threshold, such as 0 in place of an inconsistent 8.
  threshold_ = sp::SampleNoneThreshold;
  tvalue_.clear();
  (void)record_.Attributes().Remove(kThresholdAttribute);
}

sp::Parsed<TracestateCarrier> CarrierOf::Span(const ptrace::Span& span) {
  auto parsed = sp::NewW3CTraceState(span.TraceState().AsRaw());
  return {TracestateCarrier(span, std::move(parsed.state)), std::move(parsed.error)};
}

sp::Parsed<RecordCarrier> CarrierOf::Record(const plog::LogRecord& record) {
  RecordCarrier c(record);
  Error threshold_error;
  Error randomness_error;
  const pcommon::Map attrs = record.Attributes();
  // An attribute of another type or an empty text counts as absent and not as an error. Both
  // attributes are parsed even if the first fails, so both errors can be reported.
  if (auto [v, ok] = attrs.Get(kThresholdAttribute); ok && v.Type() == pcommon::ValueType::Str && !v.Str().empty()) {
    auto t = sp::TValueToThreshold(v.Str());
    if (t.ok()) {
      c.tvalue_ = std::string(v.Str());
      c.threshold_ = *t;
    } else {
      threshold_error = t.error();
    }
  }
  if (auto [v, ok] = attrs.Get(kRandomnessAttribute); ok && v.Type() == pcommon::ValueType::Str && !v.Str().empty()) {
    auto r = sp::RValueToRandomness(v.Str());
    if (r.ok()) {
      c.rvalue_ = std::string(v.Str());
      c.randomness_ = *r;
    } else {
      randomness_error = r.error();
    }
  }
  return {std::move(c), Join({randomness_error, threshold_error}, "; ")};
}

uint32_t ComputeHash(std::string_view bytes, uint32_t seed) {
  // The seed goes in as four bytes, low byte first whatever the platform, so processors with the
  // same seed agree on an item wherever they run.
  const char seed_bytes[4] = {static_cast<char>(seed), static_cast<char>(seed >> 8), static_cast<char>(seed >> 16),
                              static_cast<char>(seed >> 24)};
  return hash::Fnv1a32Add(hash::Fnv1a32(std::string_view(seed_bytes, 4)), bytes);
}

sp::Randomness RandomnessFromHash(uint32_t h) {
  // Hash bits 0 to 13 are the bucket, and its complement leads so that low buckets get high
  // randomness. Bucket 6693 gives 16383 - 6693 = 9690 in the top 14 bits, above the 8192 of 50%
  // and below the 12288 of 25%. The top 14 hash bits, folded with themselves, fill bits 14 to 37,
  // and the bucket itself ends the value.
  const uint64_t low = h & kBitMaskHashBuckets;
  const uint64_t top = h >> 18;
  const uint64_t mixed = top ^ (top << 10);
  // Below 2^56 by construction: the bucket's complement fills bits 42 to 55.
  return *sp::UnsignedToRandomness(((kBitMaskHashBuckets - low) << 42) | (mixed << 14) | low);
}

std::optional<sp::Threshold> HashSeedThreshold(float pct) {
  // Needs pct to be at most 100, or the subtraction below wraps. The fraction is cut: 10% gives
  // 1638.4, so 1638 buckets and a threshold of 14746 << 42. Below about 0.0061% no bucket is left
  // and there is no threshold.
  const auto scaled = static_cast<uint32_t>(pct * kPercentageScaleFactor);
  if (scaled == 0) return std::nullopt;
  return *sp::UnsignedToThreshold(static_cast<uint64_t>(kNumHashBuckets - scaled) << 42);
}

std::unique_ptr<DataSampler> MakeSampler(const Config& cfg, int precision) {
  const float pct = std::min(cfg.SamplingPercentage, 100.0f);
  const std::string_view mode = cfg.Mode.RawText().empty() ? kHashSeed : std::string_view(cfg.Mode.RawText());
  // Zero must be caught before the ratio is raised to at least 2^-56, or 0% would turn into a tiny
  // but real probability.
  if (pct == 0) return std::make_unique<NeverSampler>();
  const double ratio = std::max(static_cast<double>(pct) / 100.0, 1.0 / static_cast<double>(sp::MaxAdjustedCount));
  if (mode == kEqualizing) {
    auto t = sp::ProbabilityToThresholdWithPrecision(ratio, precision);
    return std::make_unique<EqualizingSampler>(t.ok() ? *t : sp::SampleAllThreshold);
  }
  if (mode == kProportional) return std::make_unique<ProportionalSampler>(ratio, precision);
  // A mode text other than the two above ends up as hashing, and a percentage too small for one
  // bucket keeps nothing.
  auto threshold = HashSeedThreshold(pct);
  if (!threshold) return std::make_unique<NeverSampler>();
  return std::make_unique<HashingSampler>(*threshold, cfg.HashSeed, cfg.FromAttribute,
                                          cfg.AttributeSource == kTraceIDAttributeSource);
}

}  // namespace kes::probabilisticsamplerprocessor

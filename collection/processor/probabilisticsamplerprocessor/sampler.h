// The samplers of the probabilistic sampler: where an item's randomness comes from, the carrier
// through which its incoming threshold is read and its decision written back (the span's
// tracestate or the log record's attributes), and the threshold each mode decides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collection/pkg/sampling/randomness.h"
#include "collection/pkg/sampling/threshold.h"
#include "collection/pkg/sampling/tracestate.h"
#include "collection/processor/probabilisticsamplerprocessor/config.h"
#include "core/base/error.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::probabilisticsamplerprocessor {

// The errors of an item's sampling inputs that mixed deployments expect (logged at debug level).
// "missing randomness"
const Error& ErrNoRandomness();
// "inconsistent arriving threshold: item should not have been sampled"
const Error& ErrInconsistentThreshold();
// "item has sampling randomness, equalizing or proportional mode recommended"
const Error& ErrRandomnessPresent();
// "item has sampling threshold, equalizing or proportional mode recommended"
const Error& ErrThresholdPresent();
// Whether err is one of the four above.
bool IsSamplerError(const Error& err);

// Where an item's randomness came from; each kind has the policy name the counters record.
enum class RandomnessKind : uint8_t {
  kTraceIDHashing,       // "trace_id_hash"
  kAttributeHashing,     // the attribute's key
  kTraceIDW3CSpec,       // "trace_id_w3c"
  kSamplingRandomness,   // "sampling_randomness": an r-value the item carried
  kSamplingPriority,     // "sampling_priority"
  kMissing,              // "missing_randomness": none; the value is MaxRandomness
};
inline constexpr int kRandomnessKinds = 6;

// An item's randomness and its origin.
class ItemRandomness {
 public:
  ItemRandomness() = default;
  ItemRandomness(RandomnessKind kind, sampling::Randomness value) : kind_(kind), value_(value) {}

  static ItemRandomness Missing() { return ItemRandomness(RandomnessKind::kMissing, sampling::MaxRandomnessValue()); }

  RandomnessKind kind() const { return kind_; }
  sampling::Randomness randomness() const { return value_; }
  // The same value decided by a sampling priority.
  ItemRandomness AsSamplingPriority() const { return ItemRandomness(RandomnessKind::kSamplingPriority, value_); }

 private:
  RandomnessKind kind_ = RandomnessKind::kMissing;
  sampling::Randomness value_ = sampling::MaxRandomnessValue();
};

// The span's tracestate, parsed. Its unparsed members refer to the span's tracestate text, so
// Reserialize, which replaces that text, is the carrier's last use.
class TracestateCarrier {
 public:
  // The incoming t-value's threshold, if any.
  std::optional<sampling::Threshold> Threshold() const;
  // The incoming r-value, if any.
  std::optional<sampling::Randomness> ExplicitRandomness() const;
  // Fails with ErrCannotRaiseProbability when the incoming threshold is greater.
  [[nodiscard]] Error UpdateThreshold(sampling::Threshold threshold);
  void SetExplicitRandomness(sampling::Randomness randomness);
  void ClearThreshold();
  // Writes the whole state back as the span's tracestate (normalised: `ot` first, no blanks).
  void Reserialize();

 private:
  friend struct CarrierOf;
  TracestateCarrier(ptrace::Span span, sampling::W3CTraceState state) : span_(span), state_(std::move(state)) {}

  ptrace::Span span_;
  sampling::W3CTraceState state_;
};

// The log record's "sampling.threshold" and "sampling.randomness" attributes, parsed into a copy;
// updates write the attributes at once.
class RecordCarrier {
 public:
  std::optional<sampling::Threshold> Threshold() const;
  std::optional<sampling::Randomness> ExplicitRandomness() const;
  [[nodiscard]] Error UpdateThreshold(sampling::Threshold threshold);
  void SetExplicitRandomness(sampling::Randomness randomness);
  void ClearThreshold();
  void Reserialize() {}

 private:
  friend struct CarrierOf;
  explicit RecordCarrier(plog::LogRecord record) : record_(record) {}

  plog::LogRecord record_;
  std::string tvalue_;
  sampling::Threshold threshold_ = sampling::SampleNoneThreshold;
  std::string rvalue_;
  sampling::Randomness randomness_;
};

// Builds the carriers: the parse errors come beside the carrier (a log record's randomness error
// first, then its threshold error, joined with "; ").
struct CarrierOf {
  static sampling::Parsed<TracestateCarrier> Span(const ptrace::Span& span);
  static sampling::Parsed<RecordCarrier> Record(const plog::LogRecord& record);
};

// What a sampler found for one item: its randomness, the carrier (none when the sampler refuses
// the item's inputs) and the error of those inputs.
template <class Carrier>
struct SamplerInput {
  ItemRandomness randomness;
  std::optional<Carrier> carrier;
  Error error;
};

// One mode's behaviour, fixed at creation and read by every pipeline thread.
class DataSampler {
 public:
  virtual ~DataSampler() = default;
  virtual SamplerInput<TracestateCarrier> RandomnessFromSpan(const ptrace::Span& span) const = 0;
  virtual SamplerInput<RecordCarrier> RandomnessFromLogRecord(const plog::LogRecord& record) const = 0;
  // The threshold to apply, given the item's incoming one.
  virtual sampling::Threshold Decide(std::optional<sampling::Threshold> incoming) const = 0;
  // The key of the hashed attribute (the policy name of kAttributeHashing); empty when none.
  virtual std::string_view HashedAttribute() const { return {}; }
};

// The FNV-1a hash of the seed's four little-endian bytes followed by the bytes.
uint32_t ComputeHash(std::string_view bytes, uint32_t seed);
// The randomness of a hash: the 14-bit bucket (low bits) decides, so that the randomness is at
// least the hash mode's threshold exactly when bucket < scaled percentage.
sampling::Randomness RandomnessFromHash(uint32_t hash);
// The hash mode's threshold of a percentage: (16384 - truncate(pct * 163.84 in 32-bit floats)) << 42;
// none when the product truncates to 0.
std::optional<sampling::Threshold> HashSeedThreshold(float pct);

// The sampler of a valid configuration. The precision is sampling_precision with a negative value
// taken as 1.
std::unique_ptr<DataSampler> MakeSampler(const Config& cfg, int precision);

}  // namespace kes::probabilisticsamplerprocessor

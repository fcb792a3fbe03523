// The probabilistic sampler's configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace kes::probabilisticsamplerprocessor {

// How items are decided: "hash_seed" (a seeded hash of the trace ID or an attribute against a
// fixed threshold), "equalizing" (the item's own randomness, lowering every incoming probability
// to the configured one) or "proportional" (the incoming probability times the configured ratio).
// The empty text behaves as "hash_seed".
class SamplerMode {
 public:
  static constexpr bool kTextKind = true;

  SamplerMode() = default;
  SamplerMode(const char* text) : text_(text) {}  // NOLINT: implicit like the text it holds

  // Takes "", "hash_seed", "equalizing" and "proportional" as they are; any other text fails with
  // "unsupported sampler mode <quoted text>".
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return text_; }
  const std::string& RawText() const { return text_; }

  friend bool operator==(const SamplerMode&, const SamplerMode&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kHashSeed = "hash_seed";
inline constexpr std::string_view kEqualizing = "equalizing";
inline constexpr std::string_view kProportional = "proportional";

// The values of attribute_source: hash the log record's trace ID, or only the attribute named by
// from_attribute.
inline constexpr std::string_view kTraceIDAttributeSource = "traceID";
inline constexpr std::string_view kRecordAttributeSource = "record";

struct Config {
  // Percentage of items to keep; above 100 counts as 100, 0 keeps nothing (but see the sampling
  // priorities).
  float SamplingPercentage = 0;
  // Seed of the hash in hash_seed mode.
  uint32_t HashSeed = 0;
  SamplerMode Mode;
  // An item whose sampling inputs are faulty is dropped (true) or kept (false).
  bool FailClosed = true;
  // Significant hexadecimal digits of thresholds computed from a probability (equalizing and
  // proportional modes, log priorities). A negative value acts as 1.
  int SamplingPrecision = 4;
  // Logs in hash_seed mode: "traceID" hashes the record's trace ID, "record" (or empty) only the
  // attribute named by from_attribute.
  std::string AttributeSource = std::string(kTraceIDAttributeSource);
  // Logs in hash_seed mode: the attribute hashed when the trace ID is not used or is empty.
  std::string FromAttribute;
  // Logs: the attribute holding a per-record sampling percentage.
  std::string SamplingPriority;

  template <class V>
  void Visit(V& v) {
    v("sampling_percentage", SamplingPercentage);
    v("hash_seed", HashSeed);
    v("mode", Mode);
    v("fail_closed", FailClosed);
    v("sampling_precision", SamplingPrecision);
    v("attribute_source", AttributeSource);
    v("from_attribute", FromAttribute);
    v("sampling_priority", SamplingPriority);
  }

  // The first failure, in this order: "sampling rate is invalid: <pct>%" (NaN or infinite),
  // "sampling rate is negative: <pct>%", "sampling rate is too small: <pct>%" (not 0 and below
  // 2^-56 as a fraction), "invalid attribute source: <value>. Expected: traceID or record",
  // "invalid sampling precision: 0", "sampling precision is too great, should be <= 14: <n>".
  // Percentages are printed with six decimals (NaN, +Inf, -Inf as such), the too-small one in
  // shortest form.
  Error Validate() const;
};

}  // namespace kes::probabilisticsamplerprocessor

/*
 * Checks the sampler's settings in two stages: the mode text is refused while it is being decoded,
 * the remaining values when Validate is called on the finished configuration.
 */
#include "collection/processor/probabilisticsamplerprocessor/config.h"

#include <cmath>

#include <fmt/format.h>

#include "collection/pkg/sampling/randomness.h"
#include "core/base/text.h"

namespace kes::probabilisticsamplerprocessor {

namespace {

// A percentage with six decimals, non-finite values as NaN, +Inf and -Inf.
std::string FormatPercentage(float pct) {
  // Handled apart because fmt would print these in lower case, as "nan" and "inf".
  if (std::isnan(pct)) return "NaN";
  if (std::isinf(pct)) return pct > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", pct);
}

}  // namespace

Error SamplerMode::UnmarshalText(std::string_view text) {
  if (!text.empty() && text != kHashSeed && text != kEqualizing && text != kProportional) {
    return NewError("unsupported sampler mode " + text::Quote(text));
  }
  text_ = std::string(text);
  return Error();
}

Error Config::Validate() const {
  // Must come first: NaN compares false in the range checks below and would pass as valid, as
  // would +Inf.
  if (std::isnan(SamplingPercentage) || std::isinf(SamplingPercentage)) {
    return NewError("sampling rate is invalid: " + FormatPercentage(SamplingPercentage) + "%");
  }
  const double ratio = static_cast<double>(SamplingPercentage) / 100.0;
  if (ratio < 0) return NewError("sampling rate is negative: " + FormatPercentage(SamplingPercentage) + "%");
  // Zero is exempt because it is a legal rate. For 1e-15 percent the ratio is 1e-17, below 2^-56
  // (about 1.39e-17), so it is refused; six decimals would show it as 0.000000, hence the shortest
  // form.
  if (ratio != 0 && ratio < 1.0 / static_cast<double>(sampling::MaxAdjustedCount)) {
    return NewError("sampling rate is too small: " + text::FormatFloat32G(SamplingPercentage) + "%");
  }
  if (!AttributeSource.empty() && AttributeSource != kTraceIDAttributeSource &&
      AttributeSource != kRecordAttributeSource) {
    return Errorf("invalid attribute source: {}. Expected: {} or {}", AttributeSource, kTraceIDAttributeSource,
                  kRecordAttributeSource);
  }
  // Only 0 and values above 14 fail; negative ones pass.
  if (SamplingPrecision == 0) return NewError("invalid sampling precision: 0");
  if (SamplingPrecision > 14) {
    return Errorf("sampling precision is too great, should be <= 14: {}", SamplingPrecision);
  }
  return Error();
}

}  // namespace kes::probabilisticsamplerprocessor

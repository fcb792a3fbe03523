// The adjusted count of a span: how many spans of the original population it stands for, from
// the sampling threshold of its W3C tracestate's "ot" member, rounded to a whole number at random
// so that its expected value is exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pdata/ptrace/traces.h"

namespace kes::spanmetricsconnector::metrics {

struct AdjustedCount {
  uint64_t count = 1;
  // True when the count comes from a sampling threshold.
  bool extrapolated = false;
};

// The last tracestate text seen with its result; the connector starts a fresh memo per batch.
struct AdjustedCountMemo {
  std::string trace_state;
  AdjustedCount result;
};

// The span's adjusted count; consecutive spans with the same tracestate text reuse the memo.
AdjustedCount GetStochasticAdjustedCountWithCache(ptrace::Span span, AdjustedCountMemo* memo);

// The adjusted count of a tracestate text: 1, not extrapolated, without "ot=", without a
// threshold, or with the threshold 2^56; otherwise 2^56 / (2^56 - T) stochastically rounded.
AdjustedCount ComputeAdjustedCount(std::string_view trace_state);

// The count for the rejection threshold t (below 2^56), extrapolated.
AdjustedCount AdjustedCountOfThreshold(uint64_t t);

// The rejection threshold (0 to 2^56) of the tracestate's "ot" member, or none when the text does
// not parse or the member carries no t-value.
std::optional<uint64_t> TraceStateThreshold(std::string_view trace_state);

// numerator / denominator rounded up with a probability equal to the fractional part, down
// otherwise; 0 for a denominator of 0. Draws from the process-wide generator pool only when the
// division is not exact.
uint64_t StochasticDiv(uint64_t numerator, uint64_t denominator);

namespace internal {
// StochasticDiv drawing from the xorshift64* generator whose state is *state.
uint64_t StochasticDiv(uint64_t numerator, uint64_t denominator, uint64_t* state);
// One xorshift64* draw: advances *state and returns the scrambled output.
uint64_t XorShift64Star(uint64_t* state);
}  // namespace internal

}  // namespace kes::spanmetricsconnector::metrics

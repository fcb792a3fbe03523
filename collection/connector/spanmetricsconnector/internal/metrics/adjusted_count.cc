/*
 * Turns a span's tracestate into the number of spans it represents. The text is parsed to a
 * rejection threshold, the threshold becomes a ratio, and the ratio is rounded at random so that
 * sums stay right on average. Random draws share a locked pool of generator states, while a
 * caller-owned memo skips the work for repeated texts.
 */
#include "collection/connector/spanmetricsconnector/internal/metrics/adjusted_count.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "collection/pkg/sampling/tracestate.h"

namespace kes::spanmetricsconnector::metrics {

namespace {

// The number of possible threshold values: a threshold t rejects t of them and keeps 2^56 - t.
constexpr uint64_t kMaxAdjustedCount = uint64_t{1} << 56;

// The process-wide pool of generator states: a draw takes one out, advances it and puts it back.
class GeneratorPool {
 public:
  // A taken state belongs to the caller alone until Put, so the draw itself runs without the lock.
  // The pool grows only to the largest number of states in use at once.
  uint64_t Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        const uint64_t s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The counter gives simultaneous creators different seeds even when they read the same clock
    // value.
    const uint64_t seed = now ^ (created_.fetch_add(1, std::memory_order_relaxed) + 1);
    // Zero must be avoided: shifts and XORs map it to itself, so every draw would be 0.
    return seed == 0 ? 1 : seed;
  }
  void Put(uint64_t state) {
    std::lock_guard lock(mu_);
    free_.push_back(state);
  }

 private:
  std::mutex mu_;
  std::vector<uint64_t> free_;
  std::atomic<uint64_t> created_{0};
};

GeneratorPool& Pool() {
  static GeneratorPool* pool = new GeneratorPool();  // never destroyed: draws may run at exit
  return *pool;
}

}  // namespace

namespace internal {

uint64_t XorShift64Star(uint64_t* state) {
  uint64_t x = *state;
  x ^= x << 12;
  x ^= x >> 25;
  x ^= x << 27;
  *state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

uint64_t StochasticDiv(uint64_t numerator, uint64_t denominator, uint64_t* state) {
  if (denominator == 0) return 0;
  const uint64_t q = numerator / denominator;
  const uint64_t r = numerator % denominator;
  if (r == 0) return q;
  // For 7 / 3, q is 2 and r is 1: a draw with remainder 0 gives 3, remainders 1 and 2 give 2,
  // averaging 7/3.
  return XorShift64Star(state) % denominator < r ? q + 1 : q;
}

}  // namespace internal

uint64_t StochasticDiv(uint64_t numerator, uint64_t denominator) {
  if (denominator == 0) return 0;
  // Exact divisions return here and never touch the pool's lock.
  if (numerator % denominator == 0) return numerator / denominator;
  uint64_t state = Pool().Take();
  const uint64_t v = internal::StochasticDiv(numerator, denominator, &state);
  Pool().Put(state);
  return v;
}

std::optional<uint64_t> TraceStateThreshold(std::string_view trace_state) {
  const sampling::Parsed<sampling::W3CTraceState> parsed = sampling::NewW3CTraceState(trace_state);
  if (parsed.error) return std::nullopt;
  const auto [threshold, has_tvalue] = parsed.state.KesValue().TValueThreshold();
  if (!has_tvalue) return std::nullopt;
  return threshold.Unsigned();
}

AdjustedCount AdjustedCountOfThreshold(uint64_t t) {
  // Keeps the subtraction below from reaching zero or wrapping around.
  if (t >= kMaxAdjustedCount) return {};
  // A threshold of 2^55 gives exactly 2; 2^54 gives 4/3, so 1 or, about a third of the time, 2.
  return {StochasticDiv(kMaxAdjustedCount, kMaxAdjustedCount - t), true};
}

AdjustedCount ComputeAdjustedCount(std::string_view trace_state) {
  // A cheap filter before parsing. It may also hit inside another key such as "foot=", in which
  // case the parse decides.
  if (trace_state.find("ot=") == std::string_view::npos) return {};
  const std::optional<uint64_t> t = TraceStateThreshold(trace_state);
  if (!t) return {};
  return AdjustedCountOfThreshold(*t);
}

AdjustedCount GetStochasticAdjustedCountWithCache(ptrace::Span span, AdjustedCountMemo* memo) {
  const std::string_view ts = span.TraceState().AsRaw();
  if (ts.empty()) return {};
  // A hit repeats the earlier rounding instead of drawing again. A fresh memo cannot match by
  // accident, since empty texts have already returned.
  if (memo != nullptr && memo->trace_state == ts) return memo->result;
  const AdjustedCount c = ComputeAdjustedCount(ts);
  if (memo != nullptr) {
    memo->trace_state.assign(ts);
    memo->result = c;
  }
  return c;
}

}  // namespace kes::spanmetricsconnector::metrics

// The tail sampler's evaluators, one per policy type, the combining evaluators, the writers of
// scope attributes and effective thresholds, and the time sources they read. Every evaluator is
// built on the thread that loads a policy list and then used from the processor's thread alone, so
// the state of the stateful ones (token buckets, the regular-expression result cache, the
// composite's per-second counts) has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/sampling/threshold.h"
#include "collection/processor/tailsamplingprocessor/pkg/samplingpolicy/samplingpolicy.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/telemetryapi/metric.h"

namespace kes::tailsampling::sampling {

using samplingpolicy::Decision;
using samplingpolicy::EvaluatorPtr;
using samplingpolicy::ThresholdEvaluatorPtr;

// The salt of the probabilistic policy when hash_salt is empty.
inline constexpr std::string_view kDefaultHashSalt = "plain-mixer-tonic";

// ---- Leaf policies ----
EvaluatorPtr NewAlwaysSample(const component::TelemetrySettings& set);
EvaluatorPtr NewLatency(const component::TelemetrySettings& set, int64_t threshold_ms, int64_t upper_threshold_ms);
EvaluatorPtr NewSpanCount(const component::TelemetrySettings& set, int32_t min_spans, int32_t max_spans);
// Fails with "expected at least one status code to filter on" or "unknown status code %q,
// supported: OK, ERROR, UNSET".
Result<EvaluatorPtr> NewStatusCodeFilter(const component::TelemetrySettings& set,
                                         const std::vector<std::string>& status_codes);
EvaluatorPtr NewTraceFlags(const component::TelemetrySettings& set);
EvaluatorPtr NewTraceStateFilter(const component::TelemetrySettings& set, std::string key,
                                 const std::vector<std::string>& values);
// The hash threshold of a ratio: (2^64 - 1) * ratio in 64-bit-mantissa floating point, truncated.
uint64_t HashThreshold(double ratio);
// use_tracestate: the state of the usetracestate gate, read by the caller when building.
ThresholdEvaluatorPtr NewProbabilisticSampler(const component::TelemetrySettings& set, std::string hash_salt,
                                              double sampling_percentage, bool use_tracestate);
// The buckets read the time of clock.
EvaluatorPtr NewRateLimitingWithBurstCapacity(const component::TelemetrySettings& set,
                                              std::shared_ptr<const Clock> clock, int64_t spans_per_second,
                                              int64_t burst_capacity);
EvaluatorPtr NewBytesLimitingWithBurstCapacity(const component::TelemetrySettings& set,
                                               std::shared_ptr<const Clock> clock, int64_t bytes_per_second,
                                               int64_t burst_capacity);
// Fails with "expected at least one KTL condition to filter on" or the parser's error.
Result<EvaluatorPtr> NewKTLConditionFilter(const component::TelemetrySettings& set,
                                           const std::vector<std::string>& span_conditions,
                                           const std::vector<std::string>& span_event_conditions,
                                           const ktl::ErrorMode& error_mode);
// Fails with "invalid regex `%s`: %w".
Result<EvaluatorPtr> NewStringAttributeFilter(const component::TelemetrySettings& set, std::string key,
                                              const std::vector<std::string>& values, bool regex_matching,
                                              int cache_max_size, bool invert_match);
EvaluatorPtr NewBooleanAttributeFilter(const component::TelemetrySettings& set, std::string key, bool value,
                                       bool invert_match);
EvaluatorPtr NewNumericAttributeFilter(const component::TelemetrySettings& set, std::string key,
                                       std::optional<int64_t> min_value, std::optional<int64_t> max_value,
                                       bool invert_match);

// ---- Combining policies ----

// The current second of a time source.
class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  virtual int64_t GetCurSecond() const = 0;
};
// Whole seconds since the Unix epoch of the clock's wall time.
std::shared_ptr<TimeProvider> NewMonotonicClock(std::shared_ptr<const Clock> clock);

struct SubPolicyEvalParams {
  EvaluatorPtr Evaluator;
  int64_t MaxSpansPerSecond = 0;
  std::string Name;
};

ThresholdEvaluatorPtr NewAnd(const component::TelemetrySettings& set, std::vector<ThresholdEvaluatorPtr> subpolicies);
EvaluatorPtr NewNot(const component::TelemetrySettings& set, EvaluatorPtr subpolicy);
EvaluatorPtr NewDrop(const component::TelemetrySettings& set, std::vector<EvaluatorPtr> subpolicies);
EvaluatorPtr NewComposite(const component::TelemetrySettings& set, int64_t max_total_spans_per_second,
                          std::vector<SubPolicyEvalParams> subpolicies, std::shared_ptr<TimeProvider> time,
                          bool record_policy);

// ---- Writers ----

// Puts the attribute on the scope of every scope-span group.
void SetAttrOnScopeSpans(const ptrace::Traces& td, std::string_view key, std::string_view value);
void SetBoolAttrOnScopeSpans(const ptrace::Traces& td, std::string_view key, bool value);
// Writes threshold into the `ot` member of every span's tracestate; a span whose tracestate does
// not parse adds 1 to unparseable and is left as it is, as is one that already carries a greater
// threshold.
void WriteEffectiveThreshold(const Context& ctx, const ptrace::Traces& td, ::kes::sampling::Threshold threshold,
                             telemetry::Int64Counter* unparseable);

// The OTLP protobuf size of the traces.
int64_t CalculateTraceSize(const ptrace::Traces& td);

}  // namespace kes::tailsampling::sampling

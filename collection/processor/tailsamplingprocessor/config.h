// The tail sampler's configuration: the processor keys and the policy entries with their type
// sections and combining sections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/ktl/error_mode_value.h"
#include "core/base/error.h"
#include "core/component/component.h"
#include "core/confmap/value.h"

namespace kes::tailsamplingprocessor {

// A forward declaration is enough because Option below takes the processor by reference, which
// keeps the processor's header out of this one.
class TailSamplingProcessor;

// Validate compares these texts exactly, so case matters: "Trace-Complete" is rejected.
inline constexpr std::string_view kTraceComplete = "trace-complete";
inline constexpr std::string_view kSpanIngest = "span-ingest";

// The policy types without sub-policies, and the four combining types.
inline constexpr std::string_view kAlwaysSample = "always_sample";
inline constexpr std::string_view kLatency = "latency";
inline constexpr std::string_view kNumericAttribute = "numeric_attribute";
inline constexpr std::string_view kProbabilistic = "probabilistic";
inline constexpr std::string_view kStatusCode = "status_code";
inline constexpr std::string_view kStringAttribute = "string_attribute";
inline constexpr std::string_view kRateLimiting = "rate_limiting";
inline constexpr std::string_view kBytesLimiting = "bytes_limiting";
inline constexpr std::string_view kSpanCount = "span_count";
inline constexpr std::string_view kTraceState = "trace_state";
inline constexpr std::string_view kBooleanAttribute = "boolean_attribute";
inline constexpr std::string_view kKTLCondition = "ktl_condition";
inline constexpr std::string_view kTraceFlags = "trace_flags";
// Nesting is limited by which structs hold which section: composite and drop exist only at the top
// level, and also inside a composite sub-policy, not also inside the sub-policies of and and drop.
inline constexpr std::string_view kAnd = "and";
inline constexpr std::string_view kNot = "not";
inline constexpr std::string_view kDrop = "drop";
inline constexpr std::string_view kComposite = "composite";

// As in the other sections, Visit pairs each configuration key with a reference to its field, so a
// visitor can write through it. A new field needs its own line in Visit, or no key reaches it.
struct LatencyCfg {
  int64_t ThresholdMs = 0;
  int64_t UpperThresholdMs = 0;
  template <class V>
  void Visit(V& v) {
    v("threshold_ms", ThresholdMs);
    v("upper_threshold_ms", UpperThresholdMs);
  }
};

struct NumericAttributeCfg {
  std::string Key;
  int64_t MinValue = 0;
  int64_t MaxValue = 0;
  bool InvertMatch = false;
  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("min_value", MinValue);
    v("max_value", MaxValue);
    v("invert_match", InvertMatch);
  }
};

struct ProbabilisticCfg {
  std::string HashSalt;
  // A double, so fractional percentages can be given, unlike the whole-number percent of a rate
  // allocation.
  double SamplingPercentage = 0;
  template <class V>
  void Visit(V& v) {
    v("hash_salt", HashSalt);
    v("sampling_percentage", SamplingPercentage);
  }
};

struct StatusCodeCfg {
  std::vector<std::string> StatusCodes;
  template <class V>
  void Visit(V& v) {
    v("status_codes", StatusCodes);
  }
};

struct StringAttributeCfg {
  std::string Key;
  std::vector<std::string> Values;
  bool EnabledRegexMatching = false;
  int CacheMaxSize = 0;
  bool InvertMatch = false;
  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("values", Values);
    v("enabled_regex_matching", EnabledRegexMatching);
    v("cache_max_size", CacheMaxSize);
    v("invert_match", InvertMatch);
  }
};

struct RateLimitingCfg {
  int64_t SpansPerSecond = 0;
  int64_t BurstCapacity = 0;
  template <class V>
  void Visit(V& v) {
    v("spans_per_second", SpansPerSecond);
    v("burst_capacity", BurstCapacity);
  }
};

struct BytesLimitingCfg {
  int64_t BytesPerSecond = 0;
  int64_t BurstCapacity = 0;
  template <class V>
  void Visit(V& v) {
    v("bytes_per_second", BytesPerSecond);
    v("burst_capacity", BurstCapacity);
  }
};

struct SpanCountCfg {
  int32_t MinSpans = 0;
  int32_t MaxSpans = 0;
  template <class V>
  void Visit(V& v) {
    v("min_spans", MinSpans);
    v("max_spans", MaxSpans);
  }
};

struct TraceStateCfg {
  std::string Key;
  std::vector<std::string> Values;
  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("values", Values);
  }
};

struct BooleanAttributeCfg {
  std::string Key;
  bool Value = false;
  bool InvertMatch = false;
  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("value", Value);
    v("invert_match", InvertMatch);
  }
};

// The mode is parsed while decoding, so an unknown one such as loud fails there, with the path
// policies::0::ktl_condition::error_mode, before Validate could run.
struct KTLConditionCfg {
  // Absent: failing conditions count as false without a log entry.
  std::optional<ktl::ErrorModeValue> ErrorMode;
  std::vector<std::string> SpanConditions;
  std::vector<std::string> SpanEventConditions;
  template <class V>
  void Visit(V& v) {
    v("error_mode", ErrorMode);
    v("span", SpanConditions);
    v("spanevent", SpanEventConditions);
  }
};

// The keys of every policy entry and sub-policy. Every key no field takes is kept in
// ExtensionCfg; the mapping under the key equal to Type goes to an extension's NewEvaluator.
struct SharedPolicyCfg {
  // Within a composite, policy_order and rate_allocation carry plain strings that refer to
  // sub-policies by this name, as c does in the decoding test.
  std::string Name;
  std::string Type;
  // The sections are plain values rather than optionals. An entry that omits latency still holds
  // one with both thresholds at zero, and nothing here records whether the section was written.
  LatencyCfg Latency;
  NumericAttributeCfg NumericAttribute;
  ProbabilisticCfg Probabilistic;
  StatusCodeCfg StatusCode;
  StringAttributeCfg StringAttribute;
  RateLimitingCfg RateLimiting;
  BytesLimitingCfg BytesLimiting;
  SpanCountCfg SpanCount;
  TraceStateCfg TraceState;
  BooleanAttributeCfg BooleanAttribute;
  KTLConditionCfg KTLCondition;
  // For {name: f, type: ext/one, ext/one: {any: thing}} this holds one entry, ext/one, whose value
  // is the inner mapping.
  std::map<std::string, confmap::Value> ExtensionCfg;

  // Binds the keys shared by every policy level. It leaves out Remain on purpose of order: each
  // derived Visit first adds its own keys, such as and or not, and then collects the leftovers.
  // Collected here, those keys would not yet have been taken by a field.
  template <class V>
  void VisitShared(V& v) {
    v("name", Name);
    v("type", Type);
    v("latency", Latency);
    v("numeric_attribute", NumericAttribute);
    v("probabilistic", Probabilistic);
    v("status_code", StatusCode);
    v("string_attribute", StringAttribute);
    v("rate_limiting", RateLimiting);
    v("bytes_limiting", BytesLimiting);
    v("span_count", SpanCount);
    v("trace_state", TraceState);
    v("boolean_attribute", BooleanAttribute);
    v("ktl_condition", KTLCondition);
  }
};

// The innermost level, with no combining section of its own, which ends the nesting. A key such as
// and written here is bound to no field and so lands in ExtensionCfg.
struct NotSubPolicyCfg : SharedPolicyCfg {
  template <class V>
  void Visit(V& v) {
    VisitShared(v);
    v.Remain("", ExtensionCfg);
  }
};

// Holds a single sub-policy, so not_sub_policy is one mapping, while and_sub_policy and
// drop_sub_policy are lists.
struct NotCfg {
  NotSubPolicyCfg SubPolicy;
  template <class V>
  void Visit(V& v) {
    v("not_sub_policy", SubPolicy);
  }
};

// Adds not to the shared keys but no and, so an and cannot directly contain another and.
struct AndSubPolicyCfg : SharedPolicyCfg {
  NotCfg Not;
  template <class V>
  void Visit(V& v) {
    VisitShared(v);
    v("not", Not);
    v.Remain("", ExtensionCfg);
  }
};

struct AndCfg {
  std::vector<AndSubPolicyCfg> SubPolicy;
  template <class V>
  void Visit(V& v) {
    v("and_sub_policy", SubPolicy);
  }
};

// Reuses the sub-policy type of and, so a drop entry accepts the same conditions, including not. A
// key added to AndSubPolicyCfg becomes valid in both places.
struct DropCfg {
  std::vector<AndSubPolicyCfg> SubPolicy;
  template <class V>
  void Visit(V& v) {
    v("drop_sub_policy", SubPolicy);
  }
};

// Takes and but not a direct not; a negation inside a composite has to be wrapped in an and, the
// path composite, and, not that the decoding test follows.
struct CompositeSubPolicyCfg : SharedPolicyCfg {
  AndCfg And;
  template <class V>
  void Visit(V& v) {
    VisitShared(v);
    v("and", And);
    v.Remain("", ExtensionCfg);
  }
};

struct RateAllocationCfg {
  std::string Policy;
  int64_t Percent = 0;
  template <class V>
  void Visit(V& v) {
    v("policy", Policy);
    v("percent", Percent);
  }
};

struct CompositeCfg {
  int64_t MaxTotalSpansPerSecond = 0;
  // Kept apart from the sub-policy list below: this is a sequence of names, while the definitions
  // stand under composite_sub_policy.
  std::vector<std::string> PolicyOrder;
  std::vector<CompositeSubPolicyCfg> SubPolicyCfg;
  std::vector<RateAllocationCfg> RateAllocation;
  template <class V>
  void Visit(V& v) {
    v("max_total_spans_per_second", MaxTotalSpansPerSecond);
    v("policy_order", PolicyOrder);
    v("composite_sub_policy", SubPolicyCfg);
    v("rate_allocation", RateAllocation);
  }
};

// The top-level entry, and the one level that accepts all four combining sections. The nested
// structs are held by value or in vectors, so they are defined innermost first and this one comes
// after them.
struct PolicyCfg : SharedPolicyCfg {
  CompositeCfg Composite;
  AndCfg And;
  NotCfg Not;
  DropCfg Drop;
  template <class V>
  void Visit(V& v) {
    VisitShared(v);
    v("composite", Composite);
    v("and", And);
    v("not", Not);
    v("drop", Drop);
    // Remain follows the four combining keys so that they are already bound when the leftovers are
    // gathered.
    v.Remain("", ExtensionCfg);
  }
};

struct DecisionCacheConfig {
  int64_t SampledCacheSize = 0;
  int64_t NonSampledCacheSize = 0;
  template <class V>
  void Visit(V& v) {
    v("sampled_cache_size", SampledCacheSize);
    v("non_sampled_cache_size", NonSampledCacheSize);
  }
};

// An operation applied to a new processor (set by the factory from feature gates).
using Option = std::function<void(TailSamplingProcessor&)>;

// The member initialisers are the defaults. Decoding goes over a default object, so a key that is
// left out keeps the value given here, for example 50000 for num_traces.
struct Config {
  std::chrono::nanoseconds DecisionWait = std::chrono::seconds(30);
  std::chrono::nanoseconds DecisionWaitAfterRootReceived{0};
  uint64_t NumTraces = 50000;
  bool BlockOnOverflow = false;
  uint64_t ExpectedNewTracesPerSec = 0;
  std::vector<PolicyCfg> PolicyCfgs;
  DecisionCacheConfig DecisionCache;
  // Optional, so that Validate can tell a missing key from a given one and ask for the feature
  // gate only in the second case.
  std::optional<component::ID> TailStorageID;
  bool SampleOnFirstMatch = false;
  // The default applies only when the key is missing. An explicit empty string replaces it and is
  // then rejected by Validate.
  std::string SamplingStrategy = std::string(kTraceComplete);
  bool DropPendingTracesOnShutdown = false;
  uint64_t MaximumTraceSizeBytes = 0;
  // Not a key.
  std::vector<Option> Options;

  template <class V>
  void Visit(V& v) {
    // When a trace is decided.
    v("decision_wait", DecisionWait);
    v("decision_wait_after_root_received", DecisionWaitAfterRootReceived);
    // The buffer of undecided traces.
    v("num_traces", NumTraces);
    v("block_on_overflow", BlockOnOverflow);
    v("expected_new_traces_per_sec", ExpectedNewTracesPerSec);
    v("maximum_trace_size_bytes", MaximumTraceSizeBytes);
    v("tail_storage", TailStorageID);
    // How a trace is decided, and what is remembered of decided ones.
    v("policies", PolicyCfgs);
    v("sample_on_first_match", SampleOnFirstMatch);
    v("sampling_strategy", SamplingStrategy);
    v("decision_cache", DecisionCache);
    // Shutdown.
    v("drop_pending_traces_on_shutdown", DropPendingTracesOnShutdown);
  }

  // "invalid sampling_strategy %q, expected one of %q or %q"; "'tail_storage' requires the %q
  // feature gate to be enabled, use --feature-gates=+%s" while the gate is off.
  Error Validate() const;
};

}  // namespace kes::tailsamplingprocessor

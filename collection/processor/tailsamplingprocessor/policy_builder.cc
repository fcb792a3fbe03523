/*
 * Turns a configured policy entry into an evaluator, building sub-policies before the policy that
 * holds them. GetPolicyEvaluator picks the combining types and leaves the rest to
 * GetSharedPolicyEvaluator, which knows the leaf types and then asks the extensions. Nesting is
 * bounded by which builder each level calls: a composite accepts an and, an and or a drop accepts
 * a not, and a not accepts just what the shared builder knows. The first sub-policy that fails
 * ends the build, and its error is returned unchanged.
 */
#include "collection/processor/tailsamplingprocessor/policy_builder.h"

#include <cmath>
#include <unordered_map>

#include "collection/processor/tailsamplingprocessor/internal/sampling/sampling.h"
#include "core/log/field.h"

namespace kes::tailsamplingprocessor {

namespace ts = tailsampling::sampling;
using samplingpolicy::EvaluatorPtr;

namespace {

// Tests the built-in leaf types before the extensions, so an extension with the same identifier
// text cannot replace one. A combining type that arrives here, such as a not inside a composite,
// is looked up as an extension and normally ends as an unknown type.
Result<EvaluatorPtr> GetSharedPolicyEvaluator(const PolicyBuildEnv& env, const SharedPolicyCfg& cfg) {
  // A copy, so the logger field added next stays with this evaluator and does not reach env.
  component::TelemetrySettings set = env.Telemetry;
  set.Logger = set.Logger.With(log::String("policy", cfg.Type));
  const std::string& t = cfg.Type;
  if (t == kAlwaysSample) return ts::NewAlwaysSample(set);
  if (t == kLatency) return ts::NewLatency(set, cfg.Latency.ThresholdMs, cfg.Latency.UpperThresholdMs);
  if (t == kNumericAttribute) {
    const auto& c = cfg.NumericAttribute;
    if (c.MinValue == 0 && c.MaxValue == 0) {
      set.Logger.Error("At least one of minValue or maxValue must be set");
      return NewError("At least one of minValue or maxValue must be set");
    }
    std::optional<int64_t> lo;
    std::optional<int64_t> hi;
    // A bound of 0 counts as unset: min 0 with max 5 passes no lower bound and an upper bound of
    // 5.
    if (c.MinValue != 0) lo = c.MinValue;
    if (c.MaxValue != 0) hi = c.MaxValue;
    return ts::NewNumericAttributeFilter(set, c.Key, lo, hi, c.InvertMatch);
  }
  if (t == kProbabilistic) {
    const auto& c = cfg.Probabilistic;
    // Just NaN is refused here; other percentages go to the sampler as they are.
    if (std::isnan(c.SamplingPercentage)) return NewError("sampling_percentage must be a number");
    return EvaluatorPtr(ts::NewProbabilisticSampler(set, c.HashSalt, c.SamplingPercentage, env.UseTracestate));
  }
  if (t == kStatusCode) return ts::NewStatusCodeFilter(set, cfg.StatusCode.StatusCodes);
  if (t == kStringAttribute) {
    const auto& c = cfg.StringAttribute;
    return ts::NewStringAttributeFilter(set, c.Key, c.Values, c.EnabledRegexMatching, c.CacheMaxSize, c.InvertMatch);
  }
  if (t == kRateLimiting) {
    return ts::NewRateLimitingWithBurstCapacity(set, env.TimeSource, cfg.RateLimiting.SpansPerSecond,
                                                cfg.RateLimiting.BurstCapacity);
  }
  if (t == kBytesLimiting) {
    return ts::NewBytesLimitingWithBurstCapacity(set, env.TimeSource, cfg.BytesLimiting.BytesPerSecond,
                                                 cfg.BytesLimiting.BurstCapacity);
  }
  if (t == kSpanCount) return ts::NewSpanCount(set, cfg.SpanCount.MinSpans, cfg.SpanCount.MaxSpans);
  if (t == kTraceState) return ts::NewTraceStateFilter(set, cfg.TraceState.Key, cfg.TraceState.Values);
  if (t == kBooleanAttribute) {
    const auto& c = cfg.BooleanAttribute;
    return ts::NewBooleanAttributeFilter(set, c.Key, c.Value, c.InvertMatch);
  }
  if (t == kKTLCondition) {
    const auto& c = cfg.KTLCondition;
    // Without a configured error mode, the conditions run in silent mode.
    const ktl::ErrorMode mode = c.ErrorMode ? c.ErrorMode->mode() : ktl::ErrorMode::Silent();
    return ts::NewKTLConditionFilter(set, c.SpanConditions, c.SpanEventConditions, mode);
  }
  if (t == kTraceFlags) return ts::NewTraceFlags(set);
  auto ext = env.Extensions.find(t);
  if (ext == env.Extensions.end()) return NewError("unknown sampling policy type " + t);
  // The section is looked up under the full type text, so type custom/x reads the key custom/x.
  auto section = cfg.ExtensionCfg.find(t);
  auto made = ext->second->NewEvaluator(cfg.Name, section == cfg.ExtensionCfg.end() ? confmap::Value() : section->second);
  if (!made.ok()) return Wrap(made.error(), "unable to load extension " + t);
  return made;
}

// The sub-policy goes straight to the shared builder, so a not cannot directly hold another not,
// an and or a drop.
Result<EvaluatorPtr> GetNewNotPolicy(const PolicyBuildEnv& env, const NotCfg& cfg) {
  auto sub = GetSharedPolicyEvaluator(env, cfg.SubPolicy);
  if (!sub.ok()) return sub.error();
  return ts::NewNot(env.Telemetry, *sub);
}

// An and or drop sub-policy: a not with its own section, any other type without one.
Result<EvaluatorPtr> GetAndSubPolicyEvaluator(const PolicyBuildEnv& env, const AndSubPolicyCfg& cfg) {
  if (cfg.Type == kNot) return GetNewNotPolicy(env, cfg.Not);
  return GetSharedPolicyEvaluator(env, cfg);
}

// Keeps the configured order and gives sub-policies without thresholds an adapter. An empty list
// yields an empty vector, not an error.
Result<std::vector<samplingpolicy::ThresholdEvaluatorPtr>> GetAndSubPolicies(
    const PolicyBuildEnv& env, const std::vector<AndSubPolicyCfg>& subs) {
  std::vector<samplingpolicy::ThresholdEvaluatorPtr> out;
  out.reserve(subs.size());
  for (const auto& s : subs) {
    auto e = GetAndSubPolicyEvaluator(env, s);
    if (!e.ok()) return e.error();
    out.push_back(samplingpolicy::AsThresholdEvaluator(*e));
  }
  return out;
}

Result<EvaluatorPtr> GetNewAndPolicy(const PolicyBuildEnv& env, const AndCfg& cfg) {
  auto subs = GetAndSubPolicies(env, cfg.SubPolicy);
  if (!subs.ok()) return subs.error();
  return EvaluatorPtr(ts::NewAnd(env.Telemetry, std::move(subs).value()));
}

Result<EvaluatorPtr> GetNewDropPolicy(const PolicyBuildEnv& env, const DropCfg& cfg) {
  auto subs = GetAndSubPolicies(env, cfg.SubPolicy);
  if (!subs.ok()) return subs.error();
  // NewDrop takes plain evaluators, so the pointers are converted to the base type; adapters added
  // on the way pass Evaluate through unchanged.
  std::vector<EvaluatorPtr> plain(subs->begin(), subs->end());
  return ts::NewDrop(env.Telemetry, std::move(plain));
}

// The share of max_total_spans_per_second of each sub-policy name.
std::unordered_map<std::string, double> GetRateAllocationMap(const CompositeCfg& cfg) {
  std::unordered_map<std::string, double> out;
  const double total = static_cast<double>(cfg.MaxTotalSpansPerSecond);
  // An equal part of the whole total, not of what explicit percentages leave over. With a total of
  // 1000 and 4 sub-policies it is 250, even if one entry already claims 70 percent.
  const double share = cfg.SubPolicyCfg.empty() ? 0 : total / static_cast<double>(cfg.SubPolicyCfg.size());
  for (const auto& r : cfg.RateAllocation) {
    // With a total of 1000, 30 percent gives 300. A percentage of 0 or less takes the equal share,
    // and a repeated policy name keeps the last value.
    out[r.Policy] = r.Percent > 0 ? static_cast<double>(r.Percent) / 100.0 * total : share;
  }
  return out;
}

Result<EvaluatorPtr> GetNewCompositePolicy(const PolicyBuildEnv& env, const CompositeCfg& cfg) {
  if (cfg.RateAllocation.empty() && !cfg.SubPolicyCfg.empty()) {
    env.Telemetry.Logger.Warn("composite policy without rate_allocation: its sub-policies never sample");
  }
  const auto shares = GetRateAllocationMap(cfg);
  std::vector<ts::SubPolicyEvalParams> params;
  for (const auto& s : cfg.SubPolicyCfg) {
    auto e = s.Type == kAnd ? GetNewAndPolicy(env, s.And) : GetSharedPolicyEvaluator(env, s);
    if (!e.ok()) return e.error();
    auto it = shares.find(s.Name);
    // The cast drops the fraction: a total of 100 over 3 sub-policies gives 33. A sub-policy whose
    // name has no rate_allocation entry gets 0, even when others have one.
    params.push_back({*e, it == shares.end() ? 0 : static_cast<int64_t>(it->second), s.Name});
  }
  return ts::NewComposite(env.Telemetry, cfg.MaxTotalSpansPerSecond, std::move(params),
                          ts::NewMonotonicClock(env.TimeSource), env.RecordPolicy);
}

}  // namespace

Result<EvaluatorPtr> GetPolicyEvaluator(const PolicyBuildEnv& env, const PolicyCfg& cfg) {
  // The combining types must be picked out here, because the shared builder does not know them.
  if (cfg.Type == kAnd) return GetNewAndPolicy(env, cfg.And);
  if (cfg.Type == kNot) return GetNewNotPolicy(env, cfg.Not);
  if (cfg.Type == kDrop) return GetNewDropPolicy(env, cfg.Drop);
  if (cfg.Type == kComposite) return GetNewCompositePolicy(env, cfg.Composite);
  return GetSharedPolicyEvaluator(env, cfg);
}

}  // namespace kes::tailsamplingprocessor

/*
 * Turns the answers of an ordered policy list into one outcome per trace, and counts what each
 * policy did. MakeDecision weighs a whole trace by precedence, while MakeDecisionOnSpanIngest
 * stops at the first answer that settles the arriving spans and otherwise leaves them pending.
 * Both go through Evaluate, which fills the caller's EvaluationMetrics; the Record methods later
 * export those numbers with the attribute sets that MakePolicy prepared. Policies and per-policy
 * metrics are matched by index, so the metrics must be sized for the same list.
 */
#include "collection/processor/tailsamplingprocessor/decision.h"

#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "collection/processor/tailsamplingprocessor/internal/sampling/sampling.h"
#include "core/log/field.h"

namespace kes::tailsamplingprocessor {

namespace attribute = telemetry::attribute;
namespace ts = tailsampling::sampling;

namespace {

// Dropped and not sampled share sampled=false and differ only in the decision attribute. The two
// cache sets carry no decision attribute.
struct DecisionSets {
  attribute::Set sampled = attribute::NewSet({attribute::String("sampled", "true"), attribute::String("decision", "sampled")});
  attribute::Set not_sampled =
      attribute::NewSet({attribute::String("sampled", "false"), attribute::String("decision", "not_sampled")});
  attribute::Set dropped =
      attribute::NewSet({attribute::String("sampled", "false"), attribute::String("decision", "dropped")});
  attribute::Set cache_true = attribute::NewSet({attribute::String("sampled", "true")});
  attribute::Set cache_false = attribute::NewSet({attribute::String("sampled", "false")});
};

// Built on first use and kept for the rest of the program, so the pointers and references handed
// out by the functions below stay valid.
const DecisionSets& Sets() {
  static const DecisionSets sets;
  return sets;
}

}  // namespace

// The inverted decisions report under the same attributes as the plain ones, so the metrics do not
// tell them apart. Callers must handle null, which stands for decisions such as Pending.
const attribute::Set* DecisionAttributes(Decision d) {
  switch (d) {
    case Decision::Sampled:
    case Decision::InvertSampled:
      return &Sets().sampled;
    case Decision::NotSampled:
    case Decision::InvertNotSampled:
      return &Sets().not_sampled;
    case Decision::Dropped:
      return &Sets().dropped;
    default:
      return nullptr;
  }
}

const attribute::Set& SampledAttributes(bool sampled) { return sampled ? Sets().cache_true : Sets().cache_false; }

std::string PolicyMetricName(std::string_view id_name, std::string_view policy_name) {
  if (id_name.empty()) return std::string(policy_name);
  return std::string(id_name) + "." + std::string(policy_name);
}

Policy MakePolicy(std::string name, samplingpolicy::ThresholdEvaluatorPtr evaluator, std::string_view metric_name,
                  bool is_drop) {
  Policy p;
  p.name = std::move(name);
  p.evaluator = std::move(evaluator);
  p.attribute = attribute::NewSet({attribute::String("policy", std::string(metric_name))});
  // Builds a set for each of the eight slots up front, so that recording only has to pick one by
  // the decision's numeric value.
  for (int d = 0; d < 8; ++d) {
    const auto decision = static_cast<Decision>(d);
    std::vector<attribute::KeyValue> kvs{attribute::String("policy", std::string(metric_name))};
    if (const auto* set = DecisionAttributes(decision)) {
      kvs.insert(kvs.end(), set->begin(), set->end());
    } else {
      // Only an extension's evaluator returns these without an error: counted under their own text.
      kvs.push_back(attribute::String("sampled", "false"));
      kvs.push_back(attribute::String("decision", std::string(samplingpolicy::DecisionString(decision))));
    }
    p.decision_attributes[static_cast<size_t>(d)] = attribute::NewSet(std::move(kvs));
  }
  p.is_drop = is_drop;
  return p;
}

// The index must be the policy's position in the list, and metrics.per_policy must be at least
// that long; neither is checked here.
samplingpolicy::ThresholdEvaluation Decider::Evaluate(const Context& ctx, size_t i, const Policy& p,
                                                      const pcommon::TraceID& id, samplingpolicy::TraceData& trace,
                                                      EvaluationMetrics& metrics) const {
  const auto start = std::chrono::steady_clock::now();
  auto r = p.evaluator->EvaluateWithThreshold(ctx, id, trace);
  auto& pm = metrics.per_policy[i];
  // Time and execution count are taken before the error check, so a failing policy still shows its
  // cost. A steady clock keeps changes of the system time out of the sum.
  pm.execution_time += std::chrono::steady_clock::now() - start;
  ++pm.execution_count;
  if (r.err) {
    ++metrics.evaluation_errors;
    logger_.Debug("Sampling policy error", log::Err(r.err));
    return r;
  }
  // The map creates a zeroed entry on first use, so only decisions that were really returned get a
  // data point later.
  auto& dm = pm.decisions[r.decision];
  ++dm.traces_sampled;
  dm.spans_sampled += trace.SpanCount;
  dm.bytes_sampled += static_cast<int64_t>(trace.SizeBytes);
  return r;
}

// Works in two phases: the loop notes the first policy behind each kind of answer, then the chain
// below picks by precedence, not by list order. With a=sampled and b=invert_not_sampled the result
// is not sampled, although a came first.
Outcome Decider::MakeDecision(const Context& ctx, const pcommon::TraceID& id, samplingpolicy::TraceData& trace,
                              const std::vector<Policy>& policies, EvaluationMetrics& metrics) const {
  // The first policy that returned each decision.
  std::array<const Policy*, 8> first{};
  std::optional<::kes::sampling::Threshold> threshold;
  for (size_t i = 0; i < policies.size(); ++i) {
    const Policy& p = policies[i];
    auto r = Evaluate(ctx, i, p, id, trace, metrics);
    // A failed policy has no vote. If all of them fail, the trace ends as not sampled.
    if (r.err) continue;
    const auto d = static_cast<size_t>(r.decision);
    // The range check keeps a decision value outside the array from being used as an index.
    if (d < first.size() && first[d] == nullptr) first[d] = &p;
    // Keeps the smallest threshold, which is the highest probability: of 25% (th:c) and 50% (th:8)
    // the 8 remains. Inverted answers do not take part.
    if (r.decision == Decision::Sampled && (!threshold || ::kes::sampling::ThresholdLessThan(r.threshold, *threshold))) {
      threshold = r.threshold;
    }
    // Nothing outranks a drop, so later policies could not change the result.
    if (r.decision == Decision::Dropped) break;
    // Stopping here also means that a later drop or invert_not_sampled policy is not asked, so
    // with this flag the list order can change the outcome.
    if (r.decision == Decision::Sampled && flags_.sample_on_first_match) break;
  }
  auto at = [&](Decision d) { return first[static_cast<size_t>(d)]; };
  Outcome out;
  const Policy* decider = nullptr;
  if ((decider = at(Decision::Dropped)) != nullptr) {
    out.decision = Decision::Dropped;
  } else if (at(Decision::InvertNotSampled) != nullptr) {
    // The decider is still null on this path, so the outcome carries no policy name.
    out.decision = Decision::NotSampled;
  } else if ((decider = at(Decision::Sampled)) != nullptr) {
    out.decision = Decision::Sampled;
  } else if (at(Decision::InvertSampled) != nullptr && at(Decision::NotSampled) == nullptr) {
    // Reached only without a plain sampled answer, and a single not_sampled answer is enough to
    // block it: invert_sampled with not_sampled gives not sampled.
    decider = at(Decision::InvertSampled);
    out.decision = Decision::Sampled;
  } else {
    out.decision = Decision::NotSampled;
  }
  if (decider != nullptr) out.policy_name = decider->name;
  if (out.decision == Decision::Sampled) {
    // The trace is modified only once it is known to be kept. The name is that of the first
    // sampling policy, which need not be the one whose threshold is written below.
    if (flags_.record_policy && decider != nullptr) {
      ts::SetAttrOnScopeSpans(trace.ReceivedBatches, "tailsampling.policy", decider->name);
    }
    // Without a plain sampled answer there is no threshold, so a trace kept through invert_sampled
    // gets none written.
    if (threshold && flags_.use_tracestate) {
      ts::WriteEffectiveThreshold(ctx, trace.ReceivedBatches, *threshold,
                                  telemetry_->ProcessorTailSamplingCountSpansWithUnparseableTracestate.get());
    }
    ++metrics.decisions_sampled;
  } else if (out.decision == Decision::Dropped) {
    ++metrics.decisions_dropped;
  } else {
    ++metrics.decisions_not_sampled;
  }
  return out;
}

// Only a drop or a plain sampled answer settles anything here; not_sampled and the inverted
// answers leave the spans pending, since more of the trace may still arrive.
Outcome Decider::MakeDecisionOnSpanIngest(const pcommon::TraceID& id, samplingpolicy::TraceData& trace,
                                          const std::vector<Policy>& policies, EvaluationMetrics& metrics) const {
  bool drop_evaluated = false;
  const Context bg = Context::Background();
  for (size_t i = 0; i < policies.size(); ++i) {
    const Policy& p = policies[i];
    // Once a drop policy has answered without dropping, the loop ends at the next ordinary policy.
    // Further drop policies directly behind it are still asked.
    if (!p.is_drop && drop_evaluated) break;
    auto r = Evaluate(bg, i, p, id, trace, metrics);
    if (r.err) continue;
    if (r.decision == Decision::Dropped) {
      ++metrics.decisions_dropped;
      return {Decision::Dropped, p.name};
    }
    if (p.is_drop) {
      drop_evaluated = true;
      continue;
    }
    if (r.decision == Decision::Sampled) {
      ++metrics.decisions_sampled;
      if (flags_.record_policy) ts::SetAttrOnScopeSpans(trace.ReceivedBatches, "tailsampling.policy", p.name);
      // The loop ends with this policy, so its own threshold is used and no minimum is needed.
      if (flags_.use_tracestate) {
        ts::WriteEffectiveThreshold(bg, trace.ReceivedBatches, r.threshold,
                                    telemetry_->ProcessorTailSamplingCountSpansWithUnparseableTracestate.get());
      }
      return {Decision::Sampled, p.name};
    }
  }
  // Pending raises none of the decision totals, though the per-policy counters have already been
  // updated.
  return {Decision::Pending, ""};
}

void Decider::RecordPerPolicyEvaluationMetrics(const std::vector<Policy>& policies,
                                               const EvaluationMetrics& metrics) const {
  const bool spans = metadata::MetricStatCountSpansSampledFeatureGate().IsEnabled();
  const bool bytes = metadata::MetricStatCountBytesSampledFeatureGate().IsEnabled();
  const auto& t = *telemetry_;
  // Bounded by both lengths, so a metrics object made for a shorter list is not read past its end.
  for (size_t i = 0; i < policies.size() && i < metrics.per_policy.size(); ++i) {
    const Policy& p = policies[i];
    const PolicyMetrics& pm = metrics.per_policy[i];
    for (const auto& [d, dm] : pm.decisions) {
      // The remainder keeps the index inside the array for whatever value the decision holds.
      const auto& attrs = p.decision_attributes[static_cast<size_t>(d) % p.decision_attributes.size()];
      t.ProcessorTailSamplingCountTracesSampled->Add(telemetry_ctx_, dm.traces_sampled, attrs);
      if (spans) t.ProcessorTailSamplingCountSpansSampled->Add(telemetry_ctx_, dm.spans_sampled, attrs);
      if (bytes) t.ProcessorTailSamplingCountBytesSampled->Add(telemetry_ctx_, dm.bytes_sampled, attrs);
    }
    // The time is cut to whole microseconds after summing, so 1999 ns is recorded as 1. Policies
    // that were not run are recorded too, with 0.
    t.ProcessorTailSamplingSamplingPolicyExecutionTimeSum->Add(
        telemetry_ctx_, std::chrono::duration_cast<std::chrono::microseconds>(pm.execution_time).count(), p.attribute);
    t.ProcessorTailSamplingSamplingPolicyExecutionCount->Add(telemetry_ctx_, pm.execution_count, p.attribute);
  }
}

void Decider::RecordImmediateDecisionMetrics(Decision d, const std::vector<Policy>& policies,
                                             const EvaluationMetrics& metrics, std::chrono::nanoseconds elapsed) const {
  const auto& t = *telemetry_;
  // Whole milliseconds, rounded down: 900 microseconds is recorded as 0.
  t.ProcessorTailSamplingSamplingDecisionTimerLatency->Record(
      telemetry_ctx_, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  t.ProcessorTailSamplingSamplingPolicyEvaluationError->Add(telemetry_ctx_, metrics.evaluation_errors);
  // Pending has no attributes and therefore does not enter the global trace count.
  if (const auto* attrs = DecisionAttributes(d)) {
    t.ProcessorTailSamplingGlobalCountTracesSampled->Add(telemetry_ctx_, 1, *attrs);
  }
  RecordPerPolicyEvaluationMetrics(policies, metrics);
}

}  // namespace kes::tailsamplingprocessor

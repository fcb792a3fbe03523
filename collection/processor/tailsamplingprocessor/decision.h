// How the decisions of the ordered policies become one decision per trace, at the decision tick
// and when spans arrive, and the measurements of every evaluation. Everything here runs on the
// processor's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collection/processor/tailsamplingprocessor/internal/metadata/telemetry.h"
#include "collection/processor/tailsamplingprocessor/pkg/samplingpolicy/samplingpolicy.h"
#include "core/log/logger.h"
#include "core/telemetryapi/attribute.h"

namespace kes::tailsamplingprocessor {

using samplingpolicy::Decision;

// One configured policy, built when a policy list is loaded.
struct Policy {
  std::string name;
  samplingpolicy::ThresholdEvaluatorPtr evaluator;
  // {policy = metric name}.
  telemetry::attribute::Set attribute;
  // {policy, sampled, decision} per decision value.
  std::array<telemetry::attribute::Set, 8> decision_attributes;
  bool is_drop = false;
};

// The metric name of a policy: "<name part of the processor's identifier>.<policy name>", or
// the policy name alone when the identifier has no name part.
std::string PolicyMetricName(std::string_view id_name, std::string_view policy_name);
// The entry of one policy, its attribute sets made once.
Policy MakePolicy(std::string name, samplingpolicy::ThresholdEvaluatorPtr evaluator, std::string_view metric_name,
                  bool is_drop);

// The decision's measurement attributes: {sampled, decision} for Sampled/InvertSampled,
// NotSampled/InvertNotSampled and Dropped; null for the others.
const telemetry::attribute::Set* DecisionAttributes(Decision d);
// {sampled = "true"} and {sampled = "false"}, for cache hits.
const telemetry::attribute::Set& SampledAttributes(bool sampled);

struct PolicyDecisionMetrics {
  int64_t traces_sampled = 0;
  int64_t spans_sampled = 0;
  int64_t bytes_sampled = 0;
};

struct PolicyMetrics {
  std::map<Decision, PolicyDecisionMetrics> decisions;
  std::chrono::nanoseconds execution_time{0};
  int64_t execution_count = 0;
};

// The counters of one decision pass.
struct EvaluationMetrics {
  int64_t traces_not_found = 0;
  int64_t evaluation_errors = 0;
  int64_t decisions_sampled = 0;
  int64_t decisions_not_sampled = 0;
  int64_t decisions_dropped = 0;
  std::vector<PolicyMetrics> per_policy;
  explicit EvaluationMetrics(size_t policies) : per_policy(policies) {}
};

struct Outcome {
  Decision decision = Decision::NotSampled;
  std::string policy_name;
};

struct DeciderFlags {
  bool sample_on_first_match = false;
  bool record_policy = false;
  bool use_tracestate = false;
};

class Decider {
 public:
  Decider(log::Logger logger, std::shared_ptr<metadata::TelemetryBuilder> telemetry, Context telemetry_ctx)
      : logger_(std::move(logger)), telemetry_(std::move(telemetry)), telemetry_ctx_(std::move(telemetry_ctx)) {}

  DeciderFlags& flags() { return flags_; }

  // Evaluates every policy on the whole trace: Sampled, NotSampled or Dropped, and the deciding
  // policy's name. May write tailsampling.policy and the effective threshold into trace.
  Outcome MakeDecision(const Context& ctx, const pcommon::TraceID& id, samplingpolicy::TraceData& trace,
                       const std::vector<Policy>& policies, EvaluationMetrics& metrics) const;
  // Decides one arriving group: Sampled, Dropped or Pending.
  Outcome MakeDecisionOnSpanIngest(const pcommon::TraceID& id, samplingpolicy::TraceData& trace,
                                   const std::vector<Policy>& policies, EvaluationMetrics& metrics) const;
  void RecordPerPolicyEvaluationMetrics(const std::vector<Policy>& policies, const EvaluationMetrics& metrics) const;
  void RecordImmediateDecisionMetrics(Decision d, const std::vector<Policy>& policies,
                                      const EvaluationMetrics& metrics, std::chrono::nanoseconds elapsed) const;

 private:
  // One evaluation, counted in the policy's execution and decision counters.
  samplingpolicy::ThresholdEvaluation Evaluate(const Context& ctx, size_t i, const Policy& p,
                                               const pcommon::TraceID& id, samplingpolicy::TraceData& trace,
                                               EvaluationMetrics& metrics) const;

  log::Logger logger_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_;
  Context telemetry_ctx_;
  DeciderFlags flags_;
};

}  // namespace kes::tailsamplingprocessor

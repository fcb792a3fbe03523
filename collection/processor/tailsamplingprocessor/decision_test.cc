/*
 * Drives the decider with scripted policies whose answer, threshold and failure are fixed in
 * advance, so each test controls exactly what the decider sees. Fixture ties together settings,
 * telemetry, a decider and the policy list; OneSpanTrace supplies the input. The precedence rules
 * are checked against a golden file, the ingest path against a table, and the metrics through an
 * in-memory meter provider. An EvaluationMetrics object has to be created for the number of
 * policies added, because the decider indexes it by position.
 */
#include "collection/processor/tailsamplingprocessor/decision.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "collection/pkg/sampling/tracestate.h"
#include "core/featuregate/registry.h"
#include "core/processor/processortest/processortest.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"
#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"

namespace kes::tailsamplingprocessor {
namespace {

using samplingpolicy::ThresholdEvaluation;
using samplingpolicy::TraceData;

// A policy with a scripted answer; counts its calls.
class Scripted final : public samplingpolicy::ThresholdEvaluator {
 public:
  Scripted(Decision d, sampling::Threshold th, bool fail) : d_(d), th_(th), fail_(fail) {}
  // Goes through the threshold variant, so either entry point raises the call count by one and
  // gives the same answer.
  samplingpolicy::Evaluation Evaluate(const Context& c, const pcommon::TraceID& id, TraceData& t) override {
    auto r = EvaluateWithThreshold(c, id, t);
    return {r.decision, r.err};
  }
  ThresholdEvaluation EvaluateWithThreshold(const Context&, const pcommon::TraceID&, TraceData&) override {
    ++calls;
    // The decision that comes with an error is Unspecified, which lets the tests show that the
    // decider looks at the error and counts no decision.
    if (fail_) return {Decision::Unspecified, th_, NewError("scripted failure")};
    return {d_, th_, Error()};
  }
  bool IsStateful() const override { return false; }
  // Tests keep a shared pointer to the policy and read this to prove that a policy was or was not
  // reached.
  int calls = 0;

 private:
  Decision d_;
  sampling::Threshold th_;
  bool fail_;
};

// "sampled", "not_sampled", "dropped", "invert_sampled", "invert_not_sampled" or "error".
std::shared_ptr<Scripted> Script(std::string_view what, double probability = 1) {
  // The result is dereferenced without a check, so callers must pass a probability that has a
  // threshold.
  const auto th = *sampling::ProbabilityToThreshold(probability);
  // Handled before the search below because error is a script word for a failing policy, not a
  // decision.
  if (what == "error") return std::make_shared<Scripted>(Decision::Unspecified, th, true);
  // Finds the decision by its printed name, so the tests use the same words as the metrics and the
  // golden file.
  for (int d = 0; d < 8; ++d) {
    if (samplingpolicy::DecisionString(static_cast<Decision>(d)) == what) {
      return std::make_shared<Scripted>(static_cast<Decision>(d), th, false);
    }
  }
  ADD_FAILURE() << "unknown decision " << what;
  return nullptr;
}

// The members initialise in declaration order, and each builds on those above it: telemetry needs
// the settings, and the decider needs both. Reordering them would read members that are not yet
// constructed.
struct Fixture {
  processor::Settings set = processortest::NewNopSettings(metadata::Type());
  std::shared_ptr<metadata::TelemetryBuilder> telemetry = *metadata::NewTelemetryBuilder(set);
  Decider decider{set.Logger, telemetry, Context::Background()};
  std::vector<Policy> policies;

  // The policy name also serves as the metric name, so recorded points carry policy=p for a policy
  // called p.
  void Add(std::string name, std::shared_ptr<Scripted> e, bool drop = false) {
    policies.push_back(MakePolicy(name, std::move(e), name, drop));
  }
  telemetry::InMemoryMeterProvider& meters() {
    // Relies on the test settings carrying an in-memory provider; with another kind the cast gives
    // null.
    return *std::dynamic_pointer_cast<telemetry::InMemoryMeterProvider>(set.MeterProvider);
  }
};

// Two spans in one scope: the first carries the given tracestate and the second none, so both
// starting points of a threshold write are covered. The span count and size are set by hand, not
// computed from the batches.
TraceData OneSpanTrace(std::string_view tracestate = "") {
  TraceData td;
  auto ss = td.ReceivedBatches.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  ss.Spans().AppendEmpty().TraceState().FromRaw(tracestate);
  ss.Spans().AppendEmpty();
  td.SpanCount = 2;
  td.SizeBytes = 100;
  return td;
}

// Runs one list of answers and prints it as a golden line. For sampled and dropped this is
// "a=sampled b=dropped -> dropped by b"; the "by" part is missing when the outcome has no policy
// name.
std::string Row(const std::vector<std::string>& answers) {
  Fixture f;
  std::string row;
  for (size_t i = 0; i < answers.size(); ++i) {
    // Names run a, b, c by position, so the deciding policy can be read off the line.
    const std::string name(1, static_cast<char>('a' + i));
    f.Add(name, Script(answers[i]));
    row += name + "=" + answers[i] + " ";
  }
  EvaluationMetrics m(f.policies.size());
  TraceData td = OneSpanTrace();
  Outcome out = f.decider.MakeDecision(Context::Background(), pcommon::TraceID{}, td, f.policies, m);
  row += "-> " + std::string(samplingpolicy::DecisionString(out.decision));
  if (!out.policy_name.empty()) row += " by " + out.policy_name;
  return row;
}

// Every pair of answers, and a few longer lists, against the golden table (the precedence of
// dropped, invert_not_sampled, sampled and invert_sampled).
TEST(MakeDecision, PrecedenceGoldenTable) {
  // These six answers give 1 line for the empty list, 6 single lines and 36 ordered pairs,
  // followed by the 4 longer lists, 47 in all. Ordered pairs matter because the first policy with
  // the winning answer is named.
  const std::vector<std::string> answers = {"sampled", "not_sampled", "dropped", "invert_sampled",
                                            "invert_not_sampled", "error"};
  std::ostringstream got;
  got << Row({}) << "\n";
  for (const auto& a : answers) got << Row({a}) << "\n";
  for (const auto& a : answers) {
    for (const auto& b : answers) got << Row({a, b}) << "\n";
  }
  // A plain sampled answer outranks the earlier invert_sampled, and the failure between them
  // changes nothing: sampled by c.
  got << Row({"invert_sampled", "error", "sampled"}) << "\n";
  // With two equal inverted answers the first one, b, is named.
  got << Row({"error", "invert_sampled", "invert_sampled"}) << "\n";
  // The drop comes last and still wins over both earlier answers.
  got << Row({"sampled", "invert_not_sampled", "dropped"}) << "\n";
  // The not_sampled answer would block invert_sampled, but it does not block the plain sampled
  // from c.
  got << Row({"not_sampled", "invert_sampled", "sampled"}) << "\n";
  const std::string path =
      std::string(KES_SOURCE_DIR) + "/collection/processor/tailsamplingprocessor/testdata/decision_precedence.txt";
  // With the variable set, the file is rewritten before it is read back, so the comparison then
  // holds by construction and the changed file has to be checked by eye.
  if (std::getenv("KES_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got.str();
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got.str(), want.str());
}

TEST(MakeDecision, ThresholdsNamesAndFirstMatch) {
  // Two sampling policies at 50% and 25%: the smaller probability's threshold (greater th) is
  // not the one kept; the smallest threshold (highest probability) is.
  for (bool first_match : {false, true}) {
    Fixture f;
    f.decider.flags() = {.sample_on_first_match = first_match, .record_policy = true, .use_tracestate = true};
    // A threshold marks the rejected share: keeping 25% rejects 12 of 16 parts, written c, and
    // keeping 50% rejects 8 of 16, written 8.
    auto quarter = Script("sampled", 0.25);
    auto half = Script("sampled", 0.5);
    f.Add("quarter", quarter);
    f.Add("half", half);
    EvaluationMetrics m(2);
    // The randomness value is the largest that 14 hex digits can hold, so it is not below either
    // threshold.
    TraceData td = OneSpanTrace("ot=rv:ffffffffffffff");
    Outcome out = f.decider.MakeDecision(Context::Background(), pcommon::TraceID{}, td, f.policies, m);
    EXPECT_EQ(out.decision, Decision::Sampled);
    // The name comes from the first sampling policy in both runs, even when the written threshold
    // comes from half.
    EXPECT_EQ(out.policy_name, "quarter");
    const auto ss = td.ReceivedBatches.ResourceSpans().At(0).ScopeSpans().At(0);
    EXPECT_EQ(ss.Scope().Attributes().Get("tailsampling.policy").first.Str(), "quarter");
    // With first match, evaluation ends at quarter and th:c stays. Otherwise half is evaluated as
    // well and its smaller 8 replaces c.
    EXPECT_EQ(ss.Spans().At(0).TraceState().AsRaw(), first_match ? "ot=rv:ffffffffffffff;th:c" : "ot=rv:ffffffffffffff;th:8");
    // The second span had no tracestate, so it receives a new one with the threshold alone.
    EXPECT_EQ(ss.Spans().At(1).TraceState().AsRaw(), first_match ? "ot=th:c" : "ot=th:8");
    EXPECT_EQ(half->calls, first_match ? 0 : 1);
    EXPECT_EQ(m.per_policy[1].execution_count, first_match ? 0 : 1);
  }
}

// The first half has no plain sampled answer, so the first inverted policy is named. The second
// half turns recording on and checks that a trace that is not kept stays unmarked.
TEST(MakeDecision, InvertSampledNamesFirstInvertAndNotSampledWritesNothing) {
  Fixture f;
  f.decider.flags().record_policy = true;
  f.Add("x", Script("invert_sampled"));
  f.Add("y", Script("invert_sampled"));
  EvaluationMetrics m(2);
  TraceData td = OneSpanTrace();
  EXPECT_EQ(f.decider.MakeDecision(Context::Background(), {}, td, f.policies, m).policy_name, "x");

  Fixture g;
  g.decider.flags().record_policy = true;
  g.Add("n", Script("not_sampled"));
  EvaluationMetrics m2(1);
  TraceData td2 = OneSpanTrace();
  g.decider.MakeDecision(Context::Background(), {}, td2, g.policies, m2);
  // The second part of the pair says whether the attribute was found.
  EXPECT_FALSE(td2.ReceivedBatches.ResourceSpans().At(0).ScopeSpans().At(0).Scope().Attributes().Get(
      "tailsampling.policy").second);
}

TEST(MakeDecision, ErrorsCountExecutionsNotDecisions) {
  Fixture f;
  f.Add("bad", Script("error"));
  EvaluationMetrics m(1);
  TraceData td = OneSpanTrace();
  EXPECT_EQ(f.decider.MakeDecision(Context::Background(), {}, td, f.policies, m).decision, Decision::NotSampled);
  EXPECT_EQ(m.evaluation_errors, 1);
  EXPECT_EQ(m.per_policy[0].execution_count, 1);
  // Evaluate returns on the error before it touches the decision map, so not even a zero entry
  // exists.
  EXPECT_TRUE(m.per_policy[0].decisions.empty());
  EXPECT_EQ(m.decisions_not_sampled, 1);
}

// Runs with the default flags, so nothing is written into the trace and only the outcome and the
// calls are compared.
TEST(MakeDecisionOnSpanIngest, Table) {
  struct Case {
    std::vector<std::pair<std::string, bool>> policies;  // answer, is drop
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "pending"},
      {{{"not_sampled", true}, {"sampled", false}}, "pending"},  // drop evaluated: nothing else is
      {{{"dropped", true}, {"sampled", false}}, "dropped by a"},
      {{{"not_sampled", false}, {"sampled", false}}, "sampled by b"},
      {{{"error", false}}, "pending"},
      {{{"invert_sampled", false}}, "pending"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::shared_ptr<Scripted>> scripts;
    for (size_t i = 0; i < c.policies.size(); ++i) {
      scripts.push_back(Script(c.policies[i].first));
      f.Add(std::string(1, static_cast<char>('a' + i)), scripts.back(), c.policies[i].second);
    }
    EvaluationMetrics m(f.policies.size());
    TraceData td = OneSpanTrace();
    Outcome out = f.decider.MakeDecisionOnSpanIngest({}, td, f.policies, m);
    std::string got(samplingpolicy::DecisionString(out.decision));
    if (!out.policy_name.empty()) got += " by " + out.policy_name;
    EXPECT_EQ(got, c.want);
    // Among the current cases this picks out the one with a drop policy that did not drop, where
    // the ordinary policy behind it must not run. Another pending case with two policies would
    // fall under the same check.
    if (c.want == "pending" && c.policies.size() == 2) {
      EXPECT_EQ(scripts[1]->calls, 0);
    }
  }
}

// Fills the metrics by hand instead of running the policies, so the expected numbers do not depend
// on real timing.
TEST(Metrics, PerPolicyRecording) {
  EXPECT_EQ(PolicyMetricName("edge", "p"), "edge.p");
  EXPECT_EQ(PolicyMetricName("", "p"), "p");
  Fixture f;
  f.Add("p", Script("sampled"));
  f.Add("q", Script("sampled"));
  EvaluationMetrics m(2);
  m.per_policy[0].execution_time = std::chrono::nanoseconds(1999);
  m.per_policy[0].execution_count = 1;
  // The fields are traces, spans and bytes, in that order.
  m.per_policy[0].decisions[Decision::Sampled] = {1, 2, 100};
  f.decider.RecordPerPolicyEvaluationMetrics(f.policies, m);
  auto got = f.meters().Collect();
  const auto* time_sum = got.Find("kescol_processor_tail_sampling_sampling_policy_execution_time_sum");
  const auto* count = got.Find("kescol_processor_tail_sampling_sampling_policy_execution_count");
  const auto* traces = got.Find("kescol_processor_tail_sampling_count_traces_sampled");
  ASSERT_NE(time_sum, nullptr);
  ASSERT_NE(count, nullptr);
  ASSERT_NE(traces, nullptr);
  // One point for p and one for q, although q has no recorded execution.
  ASSERT_EQ(time_sum->int_points.size(), 2u);
  // 1999 ns is cut to 1 microsecond, not rounded up to 2.
  EXPECT_EQ(time_sum->int_points[0].value, 1);
  EXPECT_EQ(count->int_points.size(), 2u);  // q recorded with 0 too
  // The encoded text lists the attributes in key order, not in the order in which MakePolicy adds
  // them.
  EXPECT_EQ(traces->int_points[0].attributes.Encoded(), "decision=sampled,policy=p,sampled=true");
  // The span and byte counters are gated off by default.
  const auto* spans = got.Find("kescol_processor_tail_sampling_count_spans_sampled");
  // Accepts both forms of having no data, a metric that is absent and one without points.
  EXPECT_TRUE(spans == nullptr || spans->int_points.empty());

  // The decision-timer histogram: 0.9 ms is recorded as 0, in the first bucket.
  f.decider.RecordImmediateDecisionMetrics(Decision::Pending, f.policies, EvaluationMetrics(2),
                                           std::chrono::microseconds(900));
  auto again = f.meters().Collect();
  const auto* timer = again.Find("kescol_processor_tail_sampling_sampling_decision_timer_latency");
  ASSERT_NE(timer, nullptr);
  ASSERT_EQ(timer->histogram_points.size(), 1u);
  EXPECT_EQ(timer->histogram_points[0].bounds.size(), 23u);
  EXPECT_EQ(timer->histogram_points[0].bucket_counts[0], 1u);
  const auto* global = again.Find("kescol_processor_tail_sampling_global_count_traces_sampled");
  EXPECT_TRUE(global == nullptr || global->int_points.empty());  // Pending is not counted
}

// The gates are read on every recording call, so they must be on before the call but have no
// bearing on how the policies are built.
TEST(Metrics, GatedCounters) {
  ASSERT_OK(featuregate::GlobalRegistry().Set("processor.tailsamplingprocessor.metricstatcountspanssampled", true));
  ASSERT_OK(featuregate::GlobalRegistry().Set("processor.tailsamplingprocessor.metricstatcountbytessampled", true));
  Fixture f;
  f.Add("p", Script("sampled"));
  EvaluationMetrics m(1);
  m.per_policy[0].decisions[Decision::Sampled] = {1, 2, 100};
  f.decider.RecordPerPolicyEvaluationMetrics(f.policies, m);
  // The registry is shared by the whole process, so the gates are put back before the checks; left
  // on, they would affect other tests that expect them off.
  ASSERT_OK(featuregate::GlobalRegistry().Set("processor.tailsamplingprocessor.metricstatcountspanssampled", false));
  ASSERT_OK(featuregate::GlobalRegistry().Set("processor.tailsamplingprocessor.metricstatcountbytessampled", false));
  auto got = f.meters().Collect();
  // The values 2 and 100 are the span and byte fields set above, which also shows that the two
  // counters are not swapped.
  EXPECT_EQ(got.Find("kescol_processor_tail_sampling_count_spans_sampled")->int_points.at(0).value, 2);
  EXPECT_EQ(got.Find("kescol_processor_tail_sampling_count_bytes_sampled")->int_points.at(0).value, 100);
}

}  // namespace
}  // namespace kes::tailsamplingprocessor

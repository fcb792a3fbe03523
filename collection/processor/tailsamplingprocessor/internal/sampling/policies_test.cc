/*
 * Checks the sampling evaluators and the threshold writer by building small traces in memory,
 * running a policy on them and comparing the outcome as text. Trace turns span descriptions into a
 * TraceData, and Decide runs an evaluator on it and folds decision and error into one string;
 * tests that need the raw decision, the threshold or the changed trace call the evaluator
 * directly. Fixed replaces real sub-policies where only the combining logic matters. Stateful
 * evaluators carry token buckets or per-second counts from one call to the next, so the order of
 * the calls in those tests is part of what they check. Time reaches them through a fake clock or
 * FakeSecond, which the tests move by hand.
 */
#include <gtest/gtest.h>

#include <limits>

#include "collection/pkg/sampling/tracestate.h"
#include "collection/processor/tailsamplingprocessor/internal/sampling/sampling.h"
#include "core/log/logger.h"
#include "core/log/observer.h"

namespace kes::tailsampling::sampling {
namespace {

using samplingpolicy::TraceData;

component::TelemetrySettings Nop() {
  component::TelemetrySettings set;
  set.Logger = log::NewNop();
  return set;
}

// A span description: attributes, status, flags, tracestate, times in ms, events.
struct SpanSpec {
  std::map<std::string, std::string> str_attrs;
  std::map<std::string, int64_t> int_attrs;
  std::map<std::string, bool> bool_attrs;
  std::map<std::string, double> double_attrs;
  ptrace::StatusCode status = ptrace::StatusCodeUnset;
  uint32_t flags = 0;
  std::string tracestate;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::vector<std::string> events;
};

// Puts all spans under one resource group and one scope group, so the walks see them in the order
// of the list. An empty description still yields a span: Trace({{}}) holds one default span,
// whereas Empty() appends nothing at all. SpanCount follows the list, while SizeBytes keeps its
// default.
TraceData Trace(const std::vector<SpanSpec>& spans, std::map<std::string, std::string> resource = {}) {
  TraceData td;
  auto rs = td.ReceivedBatches.ResourceSpans().AppendEmpty();
  for (const auto& [k, v] : resource) rs.Resource().Attributes().PutStr(k, v);
  auto ss = rs.ScopeSpans().AppendEmpty();
  for (const auto& s : spans) {
    auto sp = ss.Spans().AppendEmpty();
    for (const auto& [k, v] : s.str_attrs) sp.Attributes().PutStr(k, v);
    for (const auto& [k, v] : s.int_attrs) sp.Attributes().PutInt(k, v);
    for (const auto& [k, v] : s.bool_attrs) sp.Attributes().PutBool(k, v);
    for (const auto& [k, v] : s.double_attrs) sp.Attributes().PutDouble(k, v);
    sp.Status().SetCode(s.status);
    sp.SetFlags(s.flags);
    sp.TraceState().FromRaw(s.tracestate);
    // Timestamps count nanoseconds, so milliseconds are multiplied by 1,000,000: 1100 ms becomes
    // 1,100,000,000 ns.
    sp.SetStartTimestamp(pcommon::Timestamp(s.start_ms * 1'000'000));
    sp.SetEndTimestamp(pcommon::Timestamp(s.end_ms * 1'000'000));
    for (const auto& e : s.events) sp.Events().AppendEmpty().SetName(e);
  }
  td.SpanCount = static_cast<int64_t>(spans.size());
  return td;
}

TraceData Empty() { return TraceData{}; }

// Sets just the last of the 16 bytes; tests that need more variety change other bytes themselves.
pcommon::TraceID ID(uint8_t last = 1) {
  pcommon::TraceID id;
  id.bytes[15] = last;
  return id;
}

// An error takes precedence over the decision, so a failing policy reads "error: boom" and the
// tables can expect its message in the same column as a decision. The trace is a parameter by
// value because Evaluate needs a modifiable TraceData, which a temporary from Trace could not give
// it.
std::string Decide(const EvaluatorPtr& e, TraceData td, pcommon::TraceID id = ID()) {
  auto r = e->Evaluate(Context::Background(), id, td);
  if (r.err) return "error: " + r.err.Message();
  return std::string(samplingpolicy::DecisionString(r.decision));
}

TEST(Decision, Texts) {
  EXPECT_EQ(samplingpolicy::DecisionString(samplingpolicy::Decision::Error), "error");
  // The cast makes a number outside the named decisions, which has to give the fallback text.
  EXPECT_EQ(samplingpolicy::DecisionString(static_cast<samplingpolicy::Decision>(8)), "unknown");
  EXPECT_EQ(samplingpolicy::DecisionString(samplingpolicy::Decision::InvertNotSampled), "invert_not_sampled");
}

struct LeafCase {
  std::string name;
  EvaluatorPtr policy;
  TraceData trace;
  std::string want;
};

// Builds all cases first and evaluates them in one loop afterwards. Each case has its own policy
// and trace, so no result depends on an earlier row.
TEST(LeafPolicies, Table) {
  const auto set = Nop();
  // Unwraps the factories that can fail. A build failure is reported here and becomes a null
  // policy, which the loop at the end catches before it is used.
  auto must = [](Result<EvaluatorPtr> r) {
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  };
  std::vector<LeafCase> cases;
  auto add = [&](std::string name, EvaluatorPtr p, TraceData t, std::string want) {
    cases.push_back({std::move(name), std::move(p), std::move(t), std::move(want)});
  };
  add("always", NewAlwaysSample(set), Empty(), "sampled");
  // Traces without spans.
  add("empty bool", NewBooleanAttributeFilter(set, "k", true, false), Empty(), "not_sampled");
  // Inversion makes sampled the default: with no resource or span to break the inverted condition,
  // nothing can turn the result to not_sampled. InvertHasResourceOrSpanWithCondition ends the same
  // way when its loop has nothing to visit.
  add("empty bool invert", NewBooleanAttributeFilter(set, "k", true, true), Empty(), "sampled");
  add("empty numeric", NewNumericAttributeFilter(set, "k", 1, 5, false), Empty(), "not_sampled");
  add("empty numeric invert", NewNumericAttributeFilter(set, "k", 1, 5, true), Empty(), "sampled");
  // The three arguments after the values are regex_matching, cache_max_size and invert_match.
  add("empty string", must(NewStringAttributeFilter(set, "k", {"a"}, false, 0, false)), Empty(), "not_sampled");
  add("empty string invert", must(NewStringAttributeFilter(set, "k", {"a"}, false, 0, true)), Empty(), "sampled");
  add("empty status", must(NewStatusCodeFilter(set, {"ERROR"})), Empty(), "not_sampled");
  add("empty flags", NewTraceFlags(set), Empty(), "not_sampled");
  add("empty tracestate", NewTraceStateFilter(set, "ot", {"th:8"}), Empty(), "not_sampled");
  add("empty latency", NewLatency(set, 0, 0), Empty(), "not_sampled");
  // The condition would hold on any span, so not_sampled here comes from there being no span to
  // test it on.
  add("empty ktl", must(NewKTLConditionFilter(set, {"true"}, {}, ktl::ErrorMode::Propagate())), Empty(), "not_sampled");
  // boolean_attribute: a value that is not a boolean reads as false.
  add("bool text false", NewBooleanAttributeFilter(set, "k", false, false), Trace({{.str_attrs = {{"k", "false"}}}}),
      "sampled");
  add("bool true match", NewBooleanAttributeFilter(set, "k", true, false), Trace({{.bool_attrs = {{"k", true}}}}),
      "sampled");
  add("bool invert all match", NewBooleanAttributeFilter(set, "k", true, true), Trace({{.bool_attrs = {{"k", true}}}}),
      "not_sampled");
  // The attribute is on the resource and not on the span. The text "x" reads as false, which
  // equals the wanted value.
  add("bool resource", NewBooleanAttributeFilter(set, "k", false, false), Trace({{}}, {{"k", "x"}}), "sampled");
  // numeric_attribute: 0 means no bound; a double reads as 0.
  add("numeric no lower", NewNumericAttributeFilter(set, "k", std::nullopt, 10, false),
      Trace({{.int_attrs = {{"k", -5}}}}), "sampled");
  add("numeric double", NewNumericAttributeFilter(set, "k", std::nullopt, 10, false),
      Trace({{.double_attrs = {{"k", 3.7}}}}), "sampled");
  add("numeric above", NewNumericAttributeFilter(set, "k", 1, 10, false), Trace({{.int_attrs = {{"k", 11}}}}),
      "not_sampled");
  add("numeric invert outside", NewNumericAttributeFilter(set, "k", 1, 10, true), Trace({{.int_attrs = {{"k", 11}}}}),
      "sampled");
  // A span that lacks the attribute satisfies the inverted condition, so a missing value keeps the
  // trace instead of ruling it out.
  add("numeric invert absent", NewNumericAttributeFilter(set, "k", 1, 10, true), Trace({{}}), "sampled");
  // string_attribute exact: empty entries left out, empty span values never match.
  add("string exact a", must(NewStringAttributeFilter(set, "k", {"a", ""}, false, 0, false)),
      Trace({{.str_attrs = {{"k", "a"}}}}), "sampled");
  add("string exact empty value", must(NewStringAttributeFilter(set, "k", {"a", ""}, false, 0, false)),
      Trace({{.str_attrs = {{"k", ""}}}}), "not_sampled");
  // The expression is anchored: "abc" contains a b, but not at the start.
  add("string regex abc", must(NewStringAttributeFilter(set, "k", {"^b"}, true, 0, false)),
      Trace({{.str_attrs = {{"k", "abc"}}}}), "not_sampled");
  add("string regex bcd", must(NewStringAttributeFilter(set, "k", {"^b"}, true, 0, false)),
      Trace({{.str_attrs = {{"k", "bcd"}}}}), "sampled");
  // ".*" matches even an empty text, so this result requires that a missing attribute is never
  // handed to the expression as an empty string.
  add("string regex non-text resource", must(NewStringAttributeFilter(set, "k", {".*"}, true, 0, false)),
      Trace({{}}, {{"other", "x"}}), "not_sampled");
  add("string invert", must(NewStringAttributeFilter(set, "k", {"a"}, false, 0, true)),
      Trace({{.str_attrs = {{"k", "b"}}}}), "sampled");
  // status_code, trace_flags.
  add("status error", must(NewStatusCodeFilter(set, {"ERROR", "OK"})), Trace({{}, {.status = ptrace::StatusCodeError}}),
      "sampled");
  add("status unset", must(NewStatusCodeFilter(set, {"ERROR"})), Trace({{.status = ptrace::StatusCodeOk}}),
      "not_sampled");
  add("flags sampled", NewTraceFlags(set), Trace({{.flags = 0}, {.flags = 1}}), "sampled");
  // 2 is binary 10: the flags are not zero, but the lowest bit is clear. The policy has to test
  // that bit and not merely look for a nonzero value.
  add("flags other bit", NewTraceFlags(set), Trace({{.flags = 2}}), "not_sampled");
  // trace_state.
  add("tracestate member", NewTraceStateFilter(set, "ot", {"th:8"}), Trace({{.tracestate = "vendor=x, ot=th:8,b=c"}}),
      "sampled");
  // The ot member alone would match, but the malformed member after it makes the whole tracestate
  // unusable.
  add("tracestate invalid", NewTraceStateFilter(set, "ot", {"th:8"}), Trace({{.tracestate = "ot=th:8,BAD KEY=1"}}),
      "not_sampled");
  // Filter and span hold the same 254-character value, so only the length rule can keep them from
  // matching.
  add("tracestate too long value left out", NewTraceStateFilter(set, "ot", {std::string(254, 'a')}),
      Trace({{.tracestate = "ot=" + std::string(254, 'a')}}), "not_sampled");
  // latency: lower bound exclusive, upper inclusive, decided on the spans seen so far.
  add("latency 100", NewLatency(set, 100, 0), Trace({{.start_ms = 1000, .end_ms = 1100}}), "not_sampled");
  // 101 ms lies just past the exclusive lower bound of 100. The upper argument 0 stands for no
  // upper bound; otherwise nothing could pass.
  add("latency 101", NewLatency(set, 100, 0), Trace({{.start_ms = 1000, .end_ms = 1101}}), "sampled");
  add("latency upper 200", NewLatency(set, 100, 200), Trace({{.start_ms = 1000, .end_ms = 1200}}), "sampled");
  add("latency upper 201", NewLatency(set, 100, 200), Trace({{.start_ms = 1000, .end_ms = 1201}}), "not_sampled");
  // After the first span the latency is 150 ms, inside the range, and that settles the result. The
  // second span would stretch it to 500 ms, beyond the upper bound, so the outcome depends on the
  // order of the spans.
  add("latency prefix within", NewLatency(set, 100, 200),
      Trace({{.start_ms = 1000, .end_ms = 1150}, {.start_ms = 1000, .end_ms = 1500}}), "sampled");
  // ktl_condition.
  add("ktl span", must(NewKTLConditionFilter(set, {"attributes[\"k\"] == \"v\""}, {}, ktl::ErrorMode::Propagate())),
      Trace({{}, {.str_attrs = {{"k", "v"}}}}), "sampled");
  // Only event conditions are given, so a span without events offers nothing they could match.
  add("ktl events only without events",
      must(NewKTLConditionFilter(set, {}, {"name == \"e\""}, ktl::ErrorMode::Propagate())), Trace({{}}),
      "not_sampled");
  // The matching event is the second one, so the search must go on past an event that fails.
  add("ktl event", must(NewKTLConditionFilter(set, {}, {"name == \"e\""}, ktl::ErrorMode::Propagate())),
      Trace({{.events = {"x", "e"}}}), "sampled");
  for (auto& c : cases) {
    // ASSERT ends the test at a null policy, because Decide would dereference it.
    ASSERT_NE(c.policy, nullptr) << c.name;
    EXPECT_EQ(Decide(c.policy, std::move(c.trace)), c.want) << c.name;
  }
}

TEST(LeafPolicies, SpanCount) {
  const auto set = Nop();
  // Sets the counter without adding any spans: the policy is expected to go by SpanCount and not
  // by the batches.
  auto count = [](int64_t n) {
    TraceData td;
    td.SpanCount = n;
    return td;
  };
  auto open = NewSpanCount(set, 2, 0);
  auto bounded = NewSpanCount(set, 2, 5);
  // Without an upper bound a growing count can only move towards sampled. With one it can turn
  // back, as 5 and 6 do below.
  EXPECT_FALSE(open->IsStateful());
  EXPECT_TRUE(bounded->IsStateful());
  EXPECT_EQ(Decide(open, count(1)), "not_sampled");
  EXPECT_EQ(Decide(open, count(1000)), "sampled");
  // Both bounds are inclusive: 2 and 5 pass, and 6 is the first count above the range.
  EXPECT_EQ(Decide(bounded, count(2)), "sampled");
  EXPECT_EQ(Decide(bounded, count(5)), "sampled");
  EXPECT_EQ(Decide(bounded, count(6)), "not_sampled");
}

TEST(LeafPolicies, BuildErrors) {
  const auto set = Nop();
  EXPECT_EQ(NewStatusCodeFilter(set, {}).error().Message(), "expected at least one status code to filter on");
  // Status names are case-sensitive, so "Ok" is refused although "OK" is supported.
  EXPECT_EQ(NewStatusCodeFilter(set, {"Ok"}).error().Message(), "unknown status code \"Ok\", supported: OK, ERROR, UNSET");
  // The first expression is valid, so the message has to name the one that failed and not simply
  // the first in the list.
  auto re = NewStringAttributeFilter(set, "k", {"ok", "(unclosed"}, true, 0, false);
  ASSERT_FALSE(re.ok());
  // rfind with position 0 can only match at the start, which makes this a prefix test. What
  // follows the prefix comes from the regex engine and is left open.
  EXPECT_EQ(re.error().Message().rfind("invalid regex `(unclosed`: ", 0), 0u) << re.error().Message();
  EXPECT_EQ(NewKTLConditionFilter(set, {}, {}, ktl::ErrorMode::Propagate()).error().Message(),
            "expected at least one KTL condition to filter on");
  EXPECT_FALSE(NewKTLConditionFilter(set, {"attributes[\"k\" =="}, {}, ktl::ErrorMode::Propagate()).ok());
}

TEST(LeafPolicies, KTLErrorModes) {
  const auto set = Nop();
  const std::vector<std::string> cond{"ParseInt(name, 10) > 0"};
  auto trace = [] { return Trace({{}}); };  // the empty name does not parse
  // The condition itself is well formed, so building succeeds in both modes; the failure arises
  // only when it is evaluated on a span.
  auto propagate = *NewKTLConditionFilter(set, cond, {}, ktl::ErrorMode::Propagate());
  auto silent = *NewKTLConditionFilter(set, cond, {}, ktl::ErrorMode::Silent());
  TraceData td = trace();
  // Called directly because Decide would show only the error text and hide which decision came
  // with it.
  auto r = propagate->Evaluate(Context::Background(), ID(), td);
  EXPECT_EQ(r.decision, samplingpolicy::Decision::Error);
  EXPECT_TRUE(r.err);
  // In silent mode the failed condition counts as one that did not match.
  EXPECT_EQ(Decide(silent, trace()), "not_sampled");
}

TEST(LeafPolicies, RegexResultsAreCached) {
  const auto set = Nop();
  // One expression; a cache of one entry: the second evaluation of bcd is a hit (no way to observe
  // the engine, so the cache's answers are checked to match the engine's for texts in and out).
  auto p = *NewStringAttributeFilter(set, "k", {"^b"}, true, 1, false);
  // Each round asks for a text that matches and one that does not, so a cached answer given for
  // the wrong text would show up as a swapped result.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Decide(p, Trace({{.str_attrs = {{"k", "bcd"}}}})), "sampled");
    EXPECT_EQ(Decide(p, Trace({{.str_attrs = {{"k", "abc"}}}})), "not_sampled");
  }
}

TEST(LeafPolicies, RateAndBytesLimiting) {
  const auto set = Nop();
  auto clock = std::make_shared<FakeClock>();
  // With burst capacity 0 the bucket holds twice the rate, here 20 tokens, and starts full. That
  // is why two batches of 10 pass and the third is refused while the clock stands still.
  auto spans = NewRateLimitingWithBurstCapacity(set, clock, 10, 0);
  EXPECT_TRUE(spans->IsStateful());
  auto of = [](int64_t n) {
    TraceData td;
    td.SpanCount = n;
    return td;
  };
  EXPECT_EQ(Decide(spans, of(10)), "sampled");
  EXPECT_EQ(Decide(spans, of(10)), "sampled");
  EXPECT_EQ(Decide(spans, of(10)), "not_sampled");
  clock->Advance(std::chrono::milliseconds(500));  // 5 tokens back
  // A refused trace must take no tokens. Had this one used up the 5 that came back, the next
  // evaluation would fail.
  EXPECT_EQ(Decide(spans, of(6)), "not_sampled");
  EXPECT_EQ(Decide(spans, of(5)), "sampled");
  clock->Advance(std::chrono::hours(1));  // refilled to the capacity only
  // 21 exceeds the capacity, so it is refused even by a full bucket, and the 20 tokens are still
  // there for the next line.
  EXPECT_EQ(Decide(spans, of(21)), "not_sampled");
  EXPECT_EQ(Decide(spans, of(20)), "sampled");

  // At rate 0 the bucket starts with its 5 tokens and never gets any back: after an hour even a
  // single span is refused.
  auto zero = NewRateLimitingWithBurstCapacity(set, clock, 0, 5);
  EXPECT_EQ(Decide(zero, of(5)), "sampled");
  clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(Decide(zero, of(1)), "not_sampled");

  // Bytes: the protobuf size of the spans at evaluation time, not SizeBytes.
  TraceData t = Trace({{.str_attrs = {{"k", "v"}}}});
  const int64_t size = CalculateTraceSize(t.ReceivedBatches);
  ASSERT_GT(size, 0);
  // The bucket holds exactly one trace of this size. The clock does not move between the two
  // evaluations, so the second finds it empty.
  auto bytes = NewBytesLimitingWithBurstCapacity(set, clock, 1, size);
  // Makes the two sizes differ. If SizeBytes were charged, each evaluation would cost 1 token and
  // the second would pass as well for any size above 1.
  t.SizeBytes = 1;
  EXPECT_EQ(Decide(bytes, t), "sampled");
  EXPECT_EQ(Decide(bytes, t), "not_sampled");
}

TEST(Probabilistic, HashThresholdsAndTracestate) {
  const auto set = Nop();
  EXPECT_EQ(HashThreshold(1.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(HashThreshold(0.0), 0u);
  // Ratios outside 0 to 1 are clamped to the nearer end: -1 behaves like 0, and 2 like 1.
  EXPECT_EQ(HashThreshold(-1.0), 0u);
  EXPECT_EQ(HashThreshold(2.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(HashThreshold(0.5), 0x7FFFFFFFFFFFFFFFull);  // (2^64-1)/2 = 2^63 - 0.5, truncated

  auto all = NewProbabilisticSampler(set, "", 100, false);
  auto none = NewProbabilisticSampler(set, "", 0, false);
  int all_sampled = 0;
  int none_sampled = 0;
  for (int i = 0; i < 200; ++i) {
    TraceData td = Trace({{}});
    auto id = ID(static_cast<uint8_t>(i));
    // Varies a second byte as well. The product wraps at 256, so i = 40 gives 280 - 256 = 24.
    id.bytes[0] = static_cast<uint8_t>(i * 7);
    // The threshold must hold for sampled and not-sampled answers alike: it depends on the
    // percentage, not on the trace ID.
    auto a = all->EvaluateWithThreshold(Context::Background(), id, td);
    EXPECT_EQ(a.threshold, ::kes::sampling::SampleAllThreshold);
    all_sampled += a.decision == samplingpolicy::Decision::Sampled;
    auto n = none->EvaluateWithThreshold(Context::Background(), id, td);
    EXPECT_EQ(n.threshold, ::kes::sampling::SampleNoneThreshold);
    none_sampled += n.decision == samplingpolicy::Decision::Sampled;
  }
  EXPECT_EQ(all_sampled, 200);
  EXPECT_EQ(none_sampled, 0);

  // The hash: FNV-1a 64 of the salt and the identifier's bytes, against the threshold.
  const auto id = ID(9);
  // Recomputes the hash independently of the sampler, from the FNV-1a 64-bit offset basis; the
  // multiplier below is the matching prime.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view s) {
    // The unsigned type matters: a signed char of 0x80 or more would be sign-extended and flip the
    // upper bits of h.
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  // The samplers below are built with an empty salt, so they use kDefaultHashSalt. This literal
  // must stay equal to it, and the salt goes in before the identifier.
  mix("plain-mixer-tonic");
  mix(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), 16));
  // The position of the hash within the 64-bit range, from 0 to 1; multiplied by 100 it is the
  // percentage at which this trace ID sits on the threshold.
  const double ratio = static_cast<double>(h) / 18446744073709551615.0;
  // The two percentages lie one part in a million on either side of that point. The conversions to
  // double round, so a percentage exactly on it could fall either way.
  auto just_above = NewProbabilisticSampler(set, "", ratio * 100 * 1.000001, false);
  auto just_below = NewProbabilisticSampler(set, "", ratio * 100 * 0.999999, false);
  EXPECT_EQ(Decide(just_above, Trace({{}}), id), "sampled");
  EXPECT_EQ(Decide(just_below, Trace({{}}), id), "not_sampled");

  // With the gate: the largest randomness is kept at any percentage but 0.
  for (double pct : {0.0, 1.0, 50.0, 100.0}) {
    auto p = NewProbabilisticSampler(set, "", pct, true);
    // Fourteen f digits are the largest 56-bit randomness, which reaches every threshold that
    // samples anything. The tracestate supplies it, so the trace ID plays no part.
    EXPECT_EQ(Decide(p, Trace({{.tracestate = "ot=rv:ffffffffffffff"}})), pct == 0 ? "not_sampled" : "sampled") << pct;
  }
  // Only th: the trace ID's randomness (0 here) decides; at 50% that is below the threshold.
  auto half = NewProbabilisticSampler(set, "", 50, true);
  EXPECT_EQ(Decide(half, Trace({{.tracestate = "ot=th:0"}}), pcommon::TraceID{}), "not_sampled");
}

// The batches hold one span while SpanCount is set freely, so tests of per-second limits can claim
// many spans without building them.
std::string DecideAll(const EvaluatorPtr& e, int64_t spans) {
  TraceData td = Trace({{}});
  td.SpanCount = spans;
  return Decide(e, std::move(td));
}

// A fixed answer, counted, for the combining tables.
class Fixed final : public samplingpolicy::Evaluator {
 public:
  explicit Fixed(samplingpolicy::Decision d, bool fail = false) : d_(d), fail_(fail) {}
  samplingpolicy::Evaluation Evaluate(const Context&, const pcommon::TraceID&, TraceData&) override {
    // Counted before the failure check, so failing calls are included.
    ++calls;
    if (fail_) return {samplingpolicy::Decision::Error, NewError("boom")};
    return {d_, Error()};
  }
  bool IsStateful() const override { return false; }
  int calls = 0;

 private:
  samplingpolicy::Decision d_;
  bool fail_;
};

TEST(CombiningPolicies, AndNotDropTable) {
  using D = samplingpolicy::Decision;
  const auto set = Nop();
  auto fixed = [](D d) { return std::make_shared<Fixed>(d); };
  // NewAnd takes threshold evaluators, so plain ones are adapted first.
  auto th = [](EvaluatorPtr e) { return samplingpolicy::AsThresholdEvaluator(std::move(e)); };
  struct Case {
    std::string name;
    EvaluatorPtr policy;
    std::string want;
  };
  // An and is sampled unless a sub-policy answers not sampled, inverted or not, or fails; Dropped
  // does not block it. A not swaps sampled and not sampled but passes Dropped through. A drop
  // answers dropped when all its sub-policies match, which an empty list does too.
  std::vector<Case> cases = {
      {"and empty", NewAnd(set, {}), "sampled"},
      {"and all sampled", NewAnd(set, {th(fixed(D::Sampled)), th(fixed(D::Sampled))}), "sampled"},
      {"and one not", NewAnd(set, {th(fixed(D::Sampled)), th(fixed(D::NotSampled))}), "not_sampled"},
      {"and invert not", NewAnd(set, {th(fixed(D::InvertNotSampled))}), "not_sampled"},
      {"and dropped passes", NewAnd(set, {th(fixed(D::Dropped)), th(fixed(D::InvertSampled))}), "sampled"},
      {"and error", NewAnd(set, {th(std::make_shared<Fixed>(D::Sampled, true))}), "error: boom"},
      {"not sampled", NewNot(set, fixed(D::Sampled)), "not_sampled"},
      {"not not sampled", NewNot(set, fixed(D::NotSampled)), "sampled"},
      {"not dropped unchanged", NewNot(set, fixed(D::Dropped)), "dropped"},
      {"not error", NewNot(set, std::make_shared<Fixed>(D::Sampled, true)), "error: boom"},
      {"drop empty", NewDrop(set, {}), "dropped"},
      {"drop all match", NewDrop(set, {fixed(D::Sampled), fixed(D::InvertSampled)}), "dropped"},
      {"drop one not", NewDrop(set, {fixed(D::Sampled), fixed(D::NotSampled)}), "not_sampled"},
      {"drop error", NewDrop(set, {std::make_shared<Fixed>(D::Sampled, true)}), "error: boom"},
  };
  for (auto& c : cases) EXPECT_EQ(DecideAll(c.policy, 1), c.want) << c.name;

  // and stops at the first not-sampled sub-policy.
  auto later = fixed(D::Sampled);
  // The adapter wraps the same object that later points to, so its call count can still be read
  // from outside.
  auto a = NewAnd(set, {th(fixed(D::NotSampled)), th(later)});
  DecideAll(a, 1);
  EXPECT_EQ(later->calls, 0);
}

TEST(CombiningPolicies, AndThresholdIsTheLeastProbable) {
  const auto set = Nop();
  // A higher threshold means a lower probability: 25% gives th:c and 50% gives th:8. The and must
  // therefore report the greatest threshold among its sub-policies, here that of the 25% sampler.
  auto quarter = NewProbabilisticSampler(set, "", 25, true);
  auto a = NewAnd(set, {quarter, samplingpolicy::AsThresholdEvaluator(NewAlwaysSample(set))});
  TraceData td = Trace({{.tracestate = "ot=rv:ffffffffffffff"}});
  auto r = a->EvaluateWithThreshold(Context::Background(), ID(), td);
  EXPECT_EQ(r.decision, samplingpolicy::Decision::Sampled);
  EXPECT_EQ(r.threshold, *::kes::sampling::ProbabilityToThreshold(0.25));
}

// The composite holds this as a TimeProvider while the test keeps the concrete type, so assigning
// now moves the composite to another second.
class FakeSecond final : public TimeProvider {
 public:
  int64_t GetCurSecond() const override { return now; }
  int64_t now = 1;
};

TEST(CombiningPolicies, CompositeRateAllocation) {
  using D = samplingpolicy::Decision;
  const auto set = Nop();
  auto time = std::make_shared<FakeSecond>();
  auto first = std::make_shared<Fixed>(D::Sampled);
  auto second = std::make_shared<Fixed>(D::Sampled);
  // 100 spans/s: 50 for the first, nothing for the second.
  auto c = NewComposite(set, 100, {{first, 50, "first"}, {second, 0, "second"}}, time, true);
  // 30 and then 20 add up to exactly 50, which is still within the first allocation: the limit is
  // inclusive.
  EXPECT_EQ(DecideAll(c, 30), "sampled");
  EXPECT_EQ(DecideAll(c, 20), "sampled");
  // The first's count would exceed 50: not sampled, the second is not tried.
  EXPECT_EQ(DecideAll(c, 1), "not_sampled");
  EXPECT_EQ(second->calls, 0);
  // A new second clears the counts. Without that, the 50 spans below would come on top of the 50
  // already used.
  time->now = 2;
  EXPECT_EQ(DecideAll(c, 50), "sampled");

  // The second samples only what the first does not, and never with allocation 0.
  auto no = std::make_shared<Fixed>(D::NotSampled);
  auto c2 = NewComposite(set, 100, {{no, 50, "first"}, {second, 0, "second"}}, time, false);
  // The second sub-policy does answer sampled, but a single span already exceeds its allocation of
  // 0.
  EXPECT_EQ(DecideAll(c2, 1), "not_sampled");

  // The record-policy flag puts the sub-policy's name on every scope.
  auto c3 = NewComposite(set, 100, {{first, 100, "first"}}, time, true);
  TraceData td = Trace({{}});
  td.SpanCount = 1;
  // Called directly on a local trace, because the attribute is written into its batches and read
  // back from them below.
  ASSERT_EQ(c3->Evaluate(Context::Background(), ID(), td).decision, D::Sampled);
  auto [v, ok] = td.ReceivedBatches.ResourceSpans().At(0).ScopeSpans().At(0).Scope().Attributes().Get(
      "tailsampling.composite_policy");
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.Str(), "first");
}

TEST(Writers, EffectiveThreshold) {
  const auto set = Nop();
  // One span for each path of the writer: a threshold greater than the new one, a tracestate that
  // does not parse, and one without an ot member.
  TraceData td = Trace({{.tracestate = "ot=th:c"}, {.tracestate = "bad key=1"}, {.tracestate = "a=b"}});
  const auto half = *::kes::sampling::ProbabilityToThreshold(0.5);  // th:8
  // The counter is null although the second span takes the unparseable path, so the writer has to
  // cope without one.
  WriteEffectiveThreshold(Context::Background(), td.ReceivedBatches, half, nullptr);
  const auto spans = td.ReceivedBatches.ResourceSpans().At(0).ScopeSpans().At(0).Spans();
  EXPECT_EQ(spans.At(0).TraceState().AsRaw(), "ot=th:c");  // a lower probability is kept
  EXPECT_EQ(spans.At(1).TraceState().AsRaw(), "bad key=1");
  // The new member goes to the front and the others stay. Trailing zeros of the threshold are
  // dropped, which leaves the single digit 8.
  EXPECT_EQ(spans.At(2).TraceState().AsRaw(), "ot=th:8,a=b");
}

}  // namespace
}  // namespace kes::tailsampling::sampling

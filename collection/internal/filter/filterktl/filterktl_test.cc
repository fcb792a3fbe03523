/*
 * Tests the builders that turn a list of KTL condition strings into one boolean expression,
 * together with the function tables and the two datapoint attribute functions that conditions may
 * call. Spans and MetricFixture hold small telemetry trees, wrap one item in a transform context,
 * evaluate an expression on it and flatten the outcome to text, so a table row can compare true,
 * false and failures alike. Observed supplies settings whose logger records its entries, which
 * lets a test count warnings or read back logged rewrites. Build failures arrive in the builder's
 * Result, evaluation failures in the Result of Eval.
 */
#include "collection/internal/filter/filterktl/filterktl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/observer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterktl {
namespace {

const char kModifiedMessage[] =
    "one or more paths were modified to include their context prefix, please rewrite them accordingly";

// The observer yields a pair: the core goes into settings.Logger, and logs is the recording side
// of the same pair. The debug level is low enough to keep both the info entries about rewritten
// paths and the warnings about ignored failures.
struct Observed {
  Observed() {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs = observed;
    settings.Logger = log::Logger(core);
  }
  component::TelemetrySettings settings;
  std::shared_ptr<log::ObservedLogs> logs;
};

// A traces tree with one span per name; the spans are read through span contexts.
struct Spans {
  // Span i carries names[i], so tests address a span by its position in the list.
  explicit Spans(const std::vector<std::string>& names) {
    rs = td.ResourceSpans().AppendEmpty();
    ss = rs.ScopeSpans().AppendEmpty();
    for (const auto& n : names) ss.Spans().AppendEmpty().SetName(n);
  }
  // Eval of e on span i (true, false, or "error: <message>").
  std::string Eval(const expr::BoolExprPtr<SpanContext>& e, int i) const {
    // The context comes as a raw pointer and is given back with Close. Closing before the result
    // is inspected covers the error return and the normal return with one call.
    auto* t = ktlspan::NewTransformContextPtr(rs, ss, ss.Spans().At(i));
    auto r = e->Eval(Context::Background(), *t);
    t->Close();
    if (!r.ok()) return "error: " + r.error().Message();
    return *r ? "true" : "false";
  }
  ptrace::Traces td = ptrace::NewTraces();
  ptrace::ResourceSpans rs;
  ptrace::ScopeSpans ss;
};

// An empty list still yields a usable expression, not a null one, and that expression is false
// because no condition can match. The null check matters since the expression is dereferenced
// straight after it.
TEST(NewBoolExpr, EmptyListIsFalseForEveryItem) {
  component::TelemetrySettings set;
  set.Logger = log::NewNop();
  auto mode = ktl::ErrorMode::Propagate();
  Spans spans({"a"});

  std::vector<std::pair<std::string, Result<expr::BoolExprPtr<SpanContext>>>> span_builders;
  span_builders.emplace_back("plain", NewBoolExprForSpan({}, StandardSpanFuncs(), mode, set));
  span_builders.emplace_back("options", NewBoolExprForSpanWithOptions({}, StandardSpanFuncs(), mode, set, {}));
  span_builders.emplace_back("context names", NewBoolExprForSpanWithPathContextNames({}, StandardSpanFuncs(), mode, set));
  for (auto& [name, e] : span_builders) {
    SCOPED_TRACE(name);
    ASSERT_OK(e);
    ASSERT_NE(*e, nullptr);
    EXPECT_EQ(spans.Eval(*e, 0), "false");
  }

  // The other contexts on one item each.
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  auto sl = rl.ScopeLogs().AppendEmpty();
  auto lr = sl.LogRecords().AppendEmpty();
  // A braced list needs one element type, and both log builders return the same Result type. The
  // list lives until the loop ends, so the reference stays valid.
  for (auto& e : {NewBoolExprForLog({}, StandardLogFuncs(), mode, set),
                  NewBoolExprForLogWithPathContextNames({}, StandardLogFuncs(), mode, set)}) {
    ASSERT_OK(e);
    auto* t = ktllog::NewTransformContextPtr(rl, sl, lr);
    auto r = (*e)->Eval(Context::Background(), *t);
    t->Close();
    ASSERT_OK(r);
    EXPECT_FALSE(*r);
  }
  auto res = NewBoolExprForResource({}, StandardResourceFuncs(), mode, set);
  ASSERT_OK(res);
  auto* rt = ktlresource::NewTransformContextPtr(rl.Resource(), rl);
  auto r = (*res)->Eval(Context::Background(), *rt);
  rt->Close();
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
}

TEST(NewBoolExpr, ConditionsAreOrInOrderAndStopAtTheFirstTrue) {
  // Propagate turns any evaluated failure into an error. Span "a" therefore gives "true" only if
  // evaluation stops after the first condition, while span "b" fails the name test, reaches
  // ParseInt and returns its error.
  Observed o;
  // The second condition fails whenever it is evaluated (a text is not an int).
  auto e = NewBoolExprForSpan({R"(name == "a")", R"(ParseInt(name, 10) > 0)"}, StandardSpanFuncs(),
                              ktl::ErrorMode::Propagate(), o.settings);
  ASSERT_OK(e);
  Spans spans({"a", "b"});
  EXPECT_EQ(spans.Eval(*e, 0), "true");
  // Calling rfind with position 0 and comparing with 0 is a starts-with test. It pins the wrapper
  // and the condition text but leaves the underlying cause after the comma open.
  EXPECT_EQ(spans.Eval(*e, 1).rfind("error: failed to eval condition: ParseInt(name, 10) > 0, ", 0), 0u) << spans.Eval(*e, 1);
}

// The failing condition comes first and a true one second. Propagate ends with the error, whereas
// ignore and silent go on to the second condition; the two differ only in that ignore logs one
// warning and silent logs none.
TEST(NewBoolExpr, ErrorModes) {
  struct Case {
    ktl::ErrorMode mode;
    std::string want;
    size_t want_warnings;
  };
  const std::vector<Case> cases = {
      {ktl::ErrorMode::Propagate(), "error", 0},
      {ktl::ErrorMode::Ignore(), "true", 1},
      {ktl::ErrorMode::Silent(), "true", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.String());
    // A new observer for each case keeps the warning of one mode out of the count for the next.
    Observed o;
    // A failing condition never counts as true; under ignore and silent the next one decides.
    auto e = NewBoolExprForSpan({R"(ParseInt(name, 10) > 0)", R"(name == "a")"}, StandardSpanFuncs(), c.mode, o.settings);
    ASSERT_OK(e);
    Spans spans({"a"});
    std::string got = spans.Eval(*e, 0);
    // Only as many characters as want has are compared, so "error: failed to eval ..." is cut to
    // "error" and any cause is accepted.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    auto warnings = o.logs->FilterMessage("failed to eval condition");
    EXPECT_EQ(warnings.size(), c.want_warnings);
    // Entry 0 exists only under ignore, so the level check needs the guard in the other two modes.
    if (!warnings.empty()) EXPECT_EQ(warnings[0].entry.level, log::Level::kWarn);
  }
}

// Conditions 0 and 2 are bad and condition 1 is valid, so the message must have exactly two lines
// in list order. A builder that stopped at the first failure would have no newline, and one that
// also reported the valid condition would have a second one.
TEST(NewBoolExpr, EveryBadConditionIsReportedOnItsOwnLine) {
  Observed o;
  auto e = NewBoolExprForSpanWithOptions({"nope(", R"(name == "ok")", R"(unknown_path == "x")"}, StandardSpanFuncs(),
                                         ktl::ErrorMode::Propagate(), o.settings, {});
  ASSERT_FALSE(e.ok());
  std::string msg = e.error().Message();
  auto nl = msg.find('\n');
  ASSERT_NE(nl, std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("unable to parse KTL condition \"nope(\": ", 0), 0u) << msg;
  // The condition is quoted inside the message, so its own quotes appear escaped: unknown_path ==
  // "x" shows up with a backslash before each inner quote.
  EXPECT_EQ(msg.substr(nl + 1).rfind("unable to parse KTL condition \"unknown_path == \\\"x\\\"\": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find('\n', nl + 1), std::string::npos) << msg;
}

// A bare path gets the span prefix and is logged, while conditions whose paths already name a
// context stay as they are and log nothing. In each case the built expression must still match
// span "a" and reject span "b".
TEST(NewBoolExprWithPathContextNames, PrefixesPathsAndLogsTheRewrite) {
  struct Case {
    std::string condition;
    std::vector<std::string> want_logged;  // "[i] original -> modified"
  };
  const std::vector<Case> cases = {
      {R"(name == "a")", {R"([0] name == "a" -> span.name == "a")"}},
      {R"(span.name == "a")", {}},
      {R"(span.name == "a" and resource.attributes["k"] == nil)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    Observed o;
    auto e = NewBoolExprForSpanWithPathContextNames({c.condition}, StandardSpanFuncs(), ktl::ErrorMode::Propagate(),
                                                    o.settings);
    ASSERT_OK(e);
    Spans spans({"a", "b"});
    EXPECT_EQ(spans.Eval(*e, 0), "true");
    EXPECT_EQ(spans.Eval(*e, 1), "false");
    std::vector<std::string> logged;
    auto entries = o.logs->FilterMessage(kModifiedMessage);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.entry.level, log::Level::kInfo);
      auto fields = entry.ContextMap();
      // ASSERT stops the test here because the next lines index field 0 without a further check.
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].first, "values");
      // The values field maps a label such as [0], the position of the condition in the list, to a
      // map of two entries. These are read by position, original first and modified second, so
      // their order is part of what is tested.
      for (const auto& [index, value] : *fields[0].second.Get<log::Value::Map>()) {
        const auto& m = *value.Get<log::Value::Map>();
        ASSERT_EQ(m.size(), 2u);
        logged.push_back(index + " " + *m[0].second.Get<std::string>() + " -> " + *m[1].second.Get<std::string>());
      }
    }
    // Rewrites are gathered into one log entry per build, and a build that changes nothing writes
    // no entry.
    EXPECT_LE(entries.size(), 1u);
    EXPECT_EQ(logged, c.want_logged);
  }
}

// Syntax errors and invalid conditions are treated differently. "name ==" cannot be parsed, so the
// build ends there and "nope(" goes unmentioned. The two bad_ conditions are well formed but name
// unknown paths, so both are reported.
TEST(NewBoolExprWithPathContextNames, SyntaxErrorStopsAtThatConditionInvalidOnesAreJoined) {
  Observed o;
  auto e = NewBoolExprForSpanWithPathContextNames({R"(name == "a")", "name ==", "nope("}, StandardSpanFuncs(),
                                                  ktl::ErrorMode::Propagate(), o.settings);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message().rfind("condition has invalid syntax: ", 0), 0u) << e.error().Message();
  EXPECT_EQ(e.error().Message().find("nope"), std::string::npos) << e.error().Message();

  e = NewBoolExprForSpanWithPathContextNames({R"(bad_one == "a")", R"(bad_two == "b")"}, StandardSpanFuncs(),
                                             ktl::ErrorMode::Propagate(), o.settings);
  ASSERT_FALSE(e.ok());
  std::string msg = e.error().Message();
  // The error quotes the condition after prefixing, so bad_one appears as span.bad_one.
  EXPECT_EQ(msg.rfind("unable to parse KTL condition \"span.bad_one == \\\"a\\\"\": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("\nunable to parse KTL condition \"span.bad_two == \\\"b\\\"\": "), std::string::npos) << msg;
}

// ---- Metric functions ----

struct MetricFixture {
  MetricFixture() {
    rm = md.ResourceMetrics().AppendEmpty();
    sm = rm.ScopeMetrics().AppendEmpty();
  }
  // Const because sm acts as a handle: the new metric goes into the data it refers to, and the
  // member itself does not change.
  pmetric::Metric Add() const { return sm.Metrics().AppendEmpty(); }
  // Builds the expression anew on each call and marks where a failure arose: "parse: " for the
  // builder, "error: " for evaluation. The default mode is propagate so that evaluation failures
  // are not hidden as false.
  std::string Eval(const std::string& condition, pmetric::Metric m,
                   ktl::ErrorMode mode = ktl::ErrorMode::Propagate()) const {
    component::TelemetrySettings set;
    set.Logger = log::NewNop();
    auto e = NewBoolExprForMetric({condition}, StandardMetricFuncs(), mode, set);
    if (!e.ok()) return "parse: " + e.error().Message();
    auto* t = ktlmetric::NewTransformContextPtr(rm, sm, m);
    auto r = (*e)->Eval(Context::Background(), *t);
    t->Close();
    if (!r.ok()) return "error: " + r.error().Message();
    return *r ? "true" : "false";
  }
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::ResourceMetrics rm;
  pmetric::ScopeMetrics sm;
};

// The search passes over points without the key and stops at the first one that has it. In the
// gauge, k is "x" on the second point and "y" on the third, so asking for "x" is true and asking
// for "y" is false.
TEST(HasAttrOnDatapoint, FirstPointCarryingTheKeyDecides) {
  MetricFixture f;
  // gauge: no k, k=x, k=y
  auto gauge = f.Add();
  auto points = gauge.SetEmptyGauge().DataPoints();
  points.AppendEmpty().Attributes().PutStr("other", "y");
  points.AppendEmpty().Attributes().PutStr("k", "x");
  points.AppendEmpty().Attributes().PutStr("k", "y");
  // sum with an integer attribute
  auto sum = f.Add();
  // An integer value is not rendered as text for the comparison: k=5 does not equal "5" but does
  // equal "". A missing key is still different from an empty value, since the "missing" row with
  // "" is false.
  sum.SetEmptySum().DataPoints().AppendEmpty().Attributes().PutInt("k", 5);
  // each other kind with k=v
  auto hist = f.Add();
  hist.SetEmptyHistogram().DataPoints().AppendEmpty().Attributes().PutStr("k", "v");
  auto exp = f.Add();
  exp.SetEmptyExponentialHistogram().DataPoints().AppendEmpty().Attributes().PutStr("k", "v");
  auto summary = f.Add();
  summary.SetEmptySummary().DataPoints().AppendEmpty().Attributes().PutStr("k", "v");
  // no data points at all, and no data kind
  auto no_points = f.Add();
  no_points.SetEmptyGauge();
  // A metric without a data kind is not the same as a gauge without points. The first makes both
  // functions fail with "unknown metric type", the second simply matches nothing.
  auto empty = f.Add();

  struct Case {
    std::string condition;
    pmetric::Metric metric;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(HasAttrOnDatapoint("k", "y"))", gauge, "false"},
      {R"(HasAttrOnDatapoint("k", "x"))", gauge, "true"},
      {R"(HasAttrOnDatapoint("k", "X"))", gauge, "false"},
      {R"(HasAttrKeyOnDatapoint("k"))", gauge, "true"},
      {R"(HasAttrKeyOnDatapoint("missing"))", gauge, "false"},
      {R"(HasAttrOnDatapoint("missing", ""))", gauge, "false"},
      {R"(HasAttrOnDatapoint("k", "5"))", sum, "false"},
      {R"(HasAttrOnDatapoint("k", ""))", sum, "true"},
      {R"(HasAttrOnDatapoint("k", "v"))", hist, "true"},
      {R"(HasAttrOnDatapoint("k", "v"))", exp, "true"},
      {R"(HasAttrOnDatapoint("k", "v"))", summary, "true"},
      {R"(HasAttrKeyOnDatapoint("k"))", summary, "true"},
      {R"(HasAttrKeyOnDatapoint("k"))", no_points, "false"},
      {R"(HasAttrOnDatapoint("k", ""))", no_points, "false"},
      {R"(HasAttrKeyOnDatapoint("k"))", empty,
       R"(error: failed to eval condition: HasAttrKeyOnDatapoint("k"), unknown metric type)"},
      {R"(HasAttrOnDatapoint("k", "v"))", empty,
       R"(error: failed to eval condition: HasAttrOnDatapoint("k", "v"), unknown metric type)"},
      {R"(not HasAttrKeyOnDatapoint("k") and name == "")", gauge, "false"},
      // Only string literals bind to the arguments.
      {R"(HasAttrOnDatapoint("k", 5))", gauge, "parse"},
      {R"(HasAttrKeyOnDatapoint(name))", gauge, "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    std::string got = f.Eval(c.condition, c.metric);
    // A want of "parse" stands for any build failure and is checked by prefix only; other rows
    // compare the whole text.
    if (c.want == "parse") {
      EXPECT_EQ(got.rfind("parse: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Under ignore the failure counts as not matched.
  EXPECT_EQ(f.Eval(R"(HasAttrKeyOnDatapoint("k"))", empty, ktl::ErrorMode::Ignore()), "false");
}

// The untyped form of a factory accepts any argument record at compile time, so the type can only
// be checked at run time. Handing over the record of the key function must give an error, not a
// function with misread arguments.
TEST(HasAttrOnDatapoint, RefusesAnotherArgumentRecord) {
  auto on = NewHasAttrOnDatapointFactory();
  auto key = NewHasAttrKeyOnDatapointFactory();
  ktl::dyn::Arguments wrong(key.CreateDefaultArguments());
  auto r = on.untyped()->CreateFunction(ktl::dyn::FunctionContext{}, &wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "hasAttributeOnDatapointFactory args must be of type *hasAttributeOnDatapointArguments");
}

// ---- Function tables ----

TEST(FunctionTables, ExtrasPerContextAndEveryCallIsANewTable) {
  auto span = StandardSpanFuncs();
  auto log_table = StandardLogFuncs();
  auto metric = StandardMetricFuncs();
  EXPECT_TRUE(span.contains("IsRootSpan"));
  EXPECT_FALSE(log_table.contains("IsRootSpan"));
  EXPECT_TRUE(metric.contains("HasAttrOnDatapoint"));
  EXPECT_TRUE(metric.contains("HasAttrKeyOnDatapoint"));
  EXPECT_FALSE(metric.contains("IsRootSpan"));
  EXPECT_FALSE(StandardDataPointFuncs().contains("HasAttrOnDatapoint"));
  // Converters only: no editor such as set.
  EXPECT_FALSE(span.contains("set"));
  EXPECT_TRUE(span.contains("IsMatch"));
  // Sizes are compared with the log table instead of fixed numbers, so adding a shared converter
  // to every table does not break the test. The span table has one extra, IsRootSpan, and the
  // metric table has the two datapoint functions.
  EXPECT_EQ(span.size(), log_table.size() + 1);
  EXPECT_EQ(metric.size(), log_table.size() + 2);
  for (size_t n : {StandardSpanEventFuncs().size(), StandardDataPointFuncs().size(), StandardExemplarFuncs().size(),
                   StandardProfileFuncs().size(), StandardResourceFuncs().size(), StandardScopeFuncs().size()}) {
    EXPECT_EQ(n, log_table.size());
  }

  // Adding to the local table must not show up in the next call's result. The factory serves only
  // as a value to insert and is not called here.
  log_table.emplace("Extra", ktl::Factory<LogContext>(NewHasAttrKeyOnDatapointFactory().untyped()));
  EXPECT_FALSE(StandardLogFuncs().contains("Extra"));
}

TEST(FunctionTables, IsRootSpan) {
  component::TelemetrySettings set;
  set.Logger = log::NewNop();
  auto e = NewBoolExprForSpan({"IsRootSpan()"}, StandardSpanFuncs(), ktl::ErrorMode::Propagate(), set);
  ASSERT_OK(e);
  Spans spans({"root", "child"});
  // A parent ID with non-zero bytes makes the second span a child, while the first keeps its
  // default parent. It is set after the expression is built, which works because the span is read
  // during evaluation.
  spans.ss.Spans().At(1).SetParentSpanID(pcommon::SpanID{{1, 2, 3, 4, 5, 6, 7, 8}});
  EXPECT_EQ(spans.Eval(*e, 0), "true");
  EXPECT_EQ(spans.Eval(*e, 1), "false");
}

}  // namespace
}  // namespace kes::filter::filterktl

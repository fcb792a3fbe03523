/*
 * Checks the traces, metrics, logs and profiles consumers from end to end. Condition strings are
 * parsed into expressions, one per level (resource, scope, then item), and given to a consumer,
 * with nullptr for a level that has no conditions. The consumer filters a small hand-built batch
 * in place and returns an error, the skip sentinel or nothing. Outcome turns that return value
 * into text, and for traces, metrics and logs a Show function prints what is left, so a case
 * compares two strings. Since the batch is changed in place, each table case builds a fresh one.
 * The last test shares consumers between threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "collection/processor/filterprocessor/internal/condition/condition.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filterprocessor::condition {
namespace {

namespace filterktl = filter::filterktl;
using filter::expr::BoolExprPtr;

component::TelemetrySettings Settings() {
  component::TelemetrySettings s;
  s.Logger = log::NewNop();
  return s;
}

// Builders of one member expression; an empty list gives no expression.
template <class K, class Build, class Table>
BoolExprPtr<K> Expr(Build build, Table table, const std::vector<std::string>& conditions,
                    ktl::ErrorMode mode = ktl::ErrorMode::Propagate()) {
  // A null expression stands for a level without conditions, so a test can pass an empty list
  // instead of building a special consumer.
  if (conditions.empty()) return nullptr;
  auto e = build(conditions, table, mode, Settings());
  // EXPECT_OK records a parse failure but does not stop the test, so the next line must still cope
  // with a result that holds no value; it falls back to null rather than dereferencing it.
  EXPECT_OK(e);
  return e.ok() ? *e : nullptr;
}
BoolExprPtr<ResourceContext> Resource(const std::vector<std::string>& c,
                                      ktl::ErrorMode m = ktl::ErrorMode::Propagate()) {
  return Expr<ResourceContext>(&filterktl::NewBoolExprForResource, filterktl::StandardResourceFuncs(), c, m);
}
BoolExprPtr<ScopeContext> Scope(const std::vector<std::string>& c) {
  return Expr<ScopeContext>(
      [](const auto& conds, const auto& t, const auto& m, const auto& s) {
        // Expr calls its builder with four arguments, while this one takes a fifth for options.
        // The lambda adapts it by passing empty options.
        return filterktl::NewBoolExprForScopeWithOptions(conds, t, m, s, {});
      },
      filterktl::StandardScopeFuncs(), c);
}
BoolExprPtr<SpanContext> Span(const std::vector<std::string>& c) {
  return Expr<SpanContext>(&filterktl::NewBoolExprForSpan, filterktl::StandardSpanFuncs(), c);
}
BoolExprPtr<SpanEventContext> SpanEvent(const std::vector<std::string>& c) {
  return Expr<SpanEventContext>(&filterktl::NewBoolExprForSpanEvent, filterktl::StandardSpanEventFuncs(), c);
}
BoolExprPtr<MetricContext> Metric(const std::vector<std::string>& c) {
  return Expr<MetricContext>(&filterktl::NewBoolExprForMetric, filterktl::StandardMetricFuncs(), c);
}
BoolExprPtr<DataPointContext> DataPoint(const std::vector<std::string>& c) {
  return Expr<DataPointContext>(&filterktl::NewBoolExprForDataPoint, filterktl::StandardDataPointFuncs(), c);
}
BoolExprPtr<LogContext> Log(const std::vector<std::string>& c, ktl::ErrorMode m = ktl::ErrorMode::Propagate()) {
  return Expr<LogContext>(&filterktl::NewBoolExprForLog, filterktl::StandardLogFuncs(), c, m);
}
BoolExprPtr<ProfileContext> Profile(const std::vector<std::string>& c) {
  return Expr<ProfileContext>(&filterktl::NewBoolExprForProfile, filterktl::StandardProfileFuncs(), c);
}

std::string Outcome(const Error& err) {
  if (!err) return "ok";
  // The sentinel is itself an error, so it has to be recognised before the general case below;
  // otherwise an emptied batch would read as "error: ..." and not as "skip".
  if (errors::Is(err, processorhelper::ErrSkipRestOfPipeline())) return "skip";
  // The message is kept after the prefix so that a failing comparison can print the cause. The
  // tables match on the prefix "error" alone.
  return "error: " + err.Message();
}

// ---- Traces ----

// A batch written as resources of scopes of spans of events:
// {"r1", {{"s1", {{"a", {"e1"}}, {"b", {}}}}}} -> resource id r1, scope s1, spans a (event e1), b.
struct SpanSpec {
  std::string name;
  std::vector<std::string> events;
};
struct ScopeSpec {
  std::string name;
  std::vector<SpanSpec> spans;
};
struct ResourceSpec {
  std::string id;
  std::vector<ScopeSpec> scopes;
};

ptrace::Traces MakeTraces(const std::vector<ResourceSpec>& spec) {
  ptrace::Traces td = ptrace::NewTraces();
  for (const auto& r : spec) {
    auto rs = td.ResourceSpans().AppendEmpty();
    // The id is stored as a resource attribute because that is where the conditions, such as
    // attributes["id"] == "r1", and ShowTraces look for it.
    rs.Resource().Attributes().PutStr("id", r.id);
    for (const auto& s : r.scopes) {
      auto ss = rs.ScopeSpans().AppendEmpty();
      ss.Scope().SetName(s.name);
      for (const auto& sp : s.spans) {
        auto span = ss.Spans().AppendEmpty();
        span.SetName(sp.name);
        for (const auto& e : sp.events) span.Events().AppendEmpty().SetName(e);
      }
    }
  }
  return td;
}

// "r1[s1[a(e1) b]]", resources and scopes by id and name.
std::string ShowTraces(const ptrace::Traces& td) {
  std::string out;
  for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
    auto rs = td.ResourceSpans().At(i);
    if (i > 0) out += " ";
    // Reads the first half of the returned pair without checking the rest. This relies on each
    // resource having an "id" string, which MakeTraces puts there.
    out += std::string(rs.Resource().Attributes().Get("id").first.Str()) + "[";
    for (int64_t j = 0; j < rs.ScopeSpans().Len(); ++j) {
      auto ss = rs.ScopeSpans().At(j);
      if (j > 0) out += " ";
      out += std::string(ss.Scope().Name()) + "[";
      for (int64_t k = 0; k < ss.Spans().Len(); ++k) {
        auto span = ss.Spans().At(k);
        if (k > 0) out += " ";
        out += std::string(span.Name());
        // Parentheses appear when events remain, so a span that lost all its events prints like
        // one that never had any: a(e1 e2) becomes plain a. A span named "keep-events" prints its
        // parentheses even when they are empty, as keep-events().
        if (span.Events().Len() > 0 || span.Name() == "keep-events") {
          out += "(";
          for (int64_t l = 0; l < span.Events().Len(); ++l) {
            if (l > 0) out += " ";
            out += std::string(span.Events().At(l).Name());
          }
          out += ")";
        }
      }
      out += "]";
    }
    out += "]";
  }
  return out;
}

TEST(ConsumeTraces, Walks) {
  // The shapes matter to the expected strings: the span name a occurs in two scopes, "empty" is a
  // scope without spans, and r3 is a resource without scopes. Unfiltered, it prints r1[s1[a(e1 e2)
  // b] s2[a]] r2[s1[c(e1)] empty[]] r3[].
  const std::vector<ResourceSpec> batch = {
      {"r1", {{"s1", {{"a", {"e1", "e2"}}, {"b", {}}}}, {"s2", {{"a", {}}}}}},
      {"r2", {{"s1", {{"c", {"e1"}}}}, {"empty", {}}}},
      {"r3", {}},
  };
  struct Case {
    std::string name;
    TracesConsumer consumer;
    std::string want;
    // Compared as a prefix of Outcome's text, so "error" accepts whatever message follows it.
    std::string want_outcome;
  };
  // In the first case a and c go, so s2 and both scopes of r2 end up without spans and are
  // removed, then r2 and r3 as well, which leaves r1[s1[b]]. In the last case r1 fails the id
  // test, so ParseInt is not reached and its spans are all removed. ParseInt cannot read "r2" or
  // "r3", so those two are kept as they were, even r3 with no scopes. How deep the walk goes
  // depends on the expressions given: with a resource expression alone, the scope "empty"
  // survives.
  const std::vector<Case> cases = {
      {"span expression; emptied scope and resource containers go",
       TracesConsumer(nullptr, nullptr, Span({R"(name == "a")", R"(name == "c")"}), nullptr), "r1[s1[b]]", "ok"},
      {"every span matches: the sentinel",
       TracesConsumer(nullptr, nullptr, Span({"true"}), nullptr), "", "skip"},
      {"span events only: spans stay without their events, empty scopes go",
       TracesConsumer(nullptr, nullptr, nullptr, SpanEvent({"true"})), "r1[s1[a b] s2[a]] r2[s1[c]]", "ok"},
      {"span events by name",
       TracesConsumer(nullptr, nullptr, nullptr, SpanEvent({R"(name == "e1")"})), "r1[s1[a(e2) b] s2[a]] r2[s1[c]]",
       "ok"},
      {"resource only, matching nothing: only resources without scopes go",
       TracesConsumer(Resource({R"(attributes["id"] == "none")"}), nullptr, nullptr, nullptr),
       "r1[s1[a(e1 e2) b] s2[a]] r2[s1[c(e1)] empty[]]", "ok"},
      {"resource expression takes everything inside",
       TracesConsumer(Resource({R"(attributes["id"] == "r1")"}), nullptr, nullptr, nullptr), "r2[s1[c(e1)] empty[]]",
       "ok"},
      {"scope expression; the scope level walk removes empty scopes",
       TracesConsumer(nullptr, Scope({R"(name == "s2")"}), nullptr, nullptr), "r1[s1[a(e1 e2) b]] r2[s1[c(e1)]]", "ok"},
      {"no expressions at all", TracesConsumer(), "r1[s1[a(e1 e2) b] s2[a]] r2[s1[c(e1)] empty[]]", "ok"},
      {"a failing resource is kept whole, untested inside; the others are filtered",
       TracesConsumer(Resource({R"(attributes["id"] != "r1" and ParseInt(attributes["id"], 10) > 0)"}), nullptr,
                      Span({"true"}), nullptr),
       "r2[s1[c(e1)] empty[]] r3[]", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto td = MakeTraces(batch);
    std::string outcome = Outcome(c.consumer.ConsumeTraces(Context::Background(), td));
    EXPECT_EQ(outcome.substr(0, c.want_outcome.size()), c.want_outcome) << outcome;
    // Checked after an error too, because a failed evaluation does not undo or stop the filtering
    // of the other items.
    EXPECT_EQ(ShowTraces(td), c.want);
  }
}

TEST(ConsumeTraces, EvaluationErrorsAreJoinedInOrder) {
  // r1 fails on every span; r2's resource fails.
  TracesConsumer consumer(Resource({R"(attributes["id"] == "r2" and ParseInt(attributes["id"], 10) > 0)"}), nullptr,
                          Span({"ParseInt(name, 10) > 0"}), nullptr);
  // The id of r1 is not "r2", so its resource condition is false without an error and the walk
  // reaches a and b, which both fail in ParseInt. The resource r2 fails itself, so its span c is
  // not tested. That makes three errors: a, b, then r2.
  auto td = MakeTraces({{"r1", {{"s1", {{"a", {}}, {"b", {}}}}}}, {"r2", {{"s1", {{"c", {}}}}}}});
  Error err = consumer.ConsumeTraces(Context::Background(), td);
  ASSERT_TRUE(err);
  std::string msg = err.Message();
  auto first = msg.find("failed to eval condition: ParseInt(name, 10) > 0");
  // Starting one character after the first match finds the next span's error. If the first search
  // found nothing, npos + 1 wraps to 0 and this search fails as well, so the checks below still
  // report it.
  auto second = msg.find("failed to eval condition: ParseInt(name, 10) > 0", first + 1);
  // Searching with the leading "; " shows that the resource error was joined after another one and
  // does not open the message.
  auto third = msg.find("; failed to eval condition: attributes[\"id\"] == \"r2\"");
  EXPECT_EQ(first, 0u) << msg;
  EXPECT_NE(second, std::string::npos) << msg;
  EXPECT_NE(third, std::string::npos) << msg;
  EXPECT_LT(second, third) << msg;
  // All three evaluations failed, and an item whose condition fails is kept, so the batch comes
  // out unchanged.
  EXPECT_EQ(ShowTraces(td), "r1[s1[a b]] r2[s1[c]]");
}

TEST(ConsumeTraces, EmptyBatchAndGroupsInSequence) {
  auto empty = ptrace::NewTraces();
  // A batch that holds no resources to begin with gives the same sentinel as one that was filtered
  // down to nothing, even without expressions.
  EXPECT_EQ(Outcome(TracesConsumer().ConsumeTraces(Context::Background(), empty)), "skip");

  // The second group never sees what the first removed; together they empty the scope.
  auto td = MakeTraces({{"r1", {{"s1", {{"a", {}}, {"b", {}}}}, {"s2", {{"c", {}}}}}}});
  TracesConsumer first(nullptr, nullptr, Span({R"(name == "a")"}), nullptr);
  // The second condition is a trap: it would fail in ParseInt if span a were still present, so the
  // "ok" below proves that the first consumer had already removed it. For c both conditions are
  // false before ParseInt is reached, so c stays.
  TracesConsumer second(nullptr, nullptr, Span({R"(name == "b")", R"(name == "a" and ParseInt(name, 10) > 0)"}),
                        nullptr);
  EXPECT_EQ(Outcome(first.ConsumeTraces(Context::Background(), td)), "ok");
  EXPECT_EQ(Outcome(second.ConsumeTraces(Context::Background(), td)), "ok");
  EXPECT_EQ(ShowTraces(td), "r1[s2[c]]");
}

// ---- Metrics ----

std::string ShowMetrics(const pmetric::Metrics& md) {
  // Prints each metric as name:points and leaves out resources and scopes, so an empty container
  // is invisible here. The batch of MakeMetrics prints as "g:2 s:0 h:1 e:1 q:1 m:-1".
  std::string out;
  for (int64_t i = 0; i < md.ResourceMetrics().Len(); ++i) {
    auto rm = md.ResourceMetrics().At(i);
    for (int64_t j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      auto sm = rm.ScopeMetrics().At(j);
      for (int64_t k = 0; k < sm.Metrics().Len(); ++k) {
        auto m = sm.Metrics().At(k);
        if (!out.empty()) out += " ";
        int64_t points = 0;
        switch (m.Type()) {
          case pmetric::MetricTypeGauge: points = m.Gauge().DataPoints().Len(); break;
          case pmetric::MetricTypeSum: points = m.Sum().DataPoints().Len(); break;
          case pmetric::MetricTypeHistogram: points = m.Histogram().DataPoints().Len(); break;
          case pmetric::MetricTypeExponentialHistogram: points = m.ExponentialHistogram().DataPoints().Len(); break;
          case pmetric::MetricTypeSummary: points = m.Summary().DataPoints().Len(); break;
          // -1 keeps a metric without any data apart from one that has a type but no points, which
          // counts 0. The consumer treats the two differently: m stays where s goes.
          default: points = -1;
        }
        out += std::string(m.Name()) + ":" + std::to_string(points);
      }
    }
  }
  return out;
}

// One resource, one scope: gauge g (points k=1, k=2), sum s (no points), histogram h (k=1),
// exponential histogram e (k=2), summary q (k=1), and m with no data.
pmetric::Metrics MakeMetrics() {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
  auto g = sm.Metrics().AppendEmpty();
  g.SetName("g");
  auto gp = g.SetEmptyGauge().DataPoints();
  gp.AppendEmpty().Attributes().PutStr("k", "1");
  gp.AppendEmpty().Attributes().PutStr("k", "2");
  auto s = sm.Metrics().AppendEmpty();
  s.SetName("s");
  // Setting the empty sum is what gives s its type. Without this call it would be a metric without
  // data, like m, and would survive a data point walk.
  s.SetEmptySum();
  auto h = sm.Metrics().AppendEmpty();
  h.SetName("h");
  h.SetEmptyHistogram().DataPoints().AppendEmpty().Attributes().PutStr("k", "1");
  auto e = sm.Metrics().AppendEmpty();
  e.SetName("e");
  e.SetEmptyExponentialHistogram().DataPoints().AppendEmpty().Attributes().PutStr("k", "2");
  auto q = sm.Metrics().AppendEmpty();
  q.SetName("q");
  q.SetEmptySummary().DataPoints().AppendEmpty().Attributes().PutStr("k", "1");
  sm.Metrics().AppendEmpty().SetName("m");
  return md;
}

TEST(ConsumeMetrics, Walks) {
  struct Case {
    std::string name;
    MetricsConsumer consumer;
    std::string want;
    std::string want_outcome;
  };
  // In the first case g loses one of its two points, h and q lose their single point and are
  // removed, and e stays because its k is "2". The third case uses a condition that fails on any
  // point, so "ok" proves that no point was tested: the matched metrics are gone and m has none.
  // In the fourth there is no data point expression, so s keeps its place with 0 points. In the
  // last the k=2 points match and go, taking e with them, while the k=1 points fail and stay in g,
  // h and q.
  const std::vector<Case> cases = {
      {"data points of every kind; emptied metrics and the point-less sum go, the data-less metric stays",
       MetricsConsumer(nullptr, nullptr, nullptr, DataPoint({R"(attributes["k"] == "1")"})), "g:1 e:1 m:-1", "ok"},
      {"every data point matches: only the metric without data is left",
       MetricsConsumer(nullptr, nullptr, nullptr, DataPoint({"true"})), "m:-1", "ok"},
      {"a matched metric's data points are not tested",
       MetricsConsumer(nullptr, nullptr, Metric({R"(name != "m")"}), DataPoint({"ParseInt(\"x\", 10) > 0"})), "m:-1",
       "ok"},
      {"metrics only",
       MetricsConsumer(nullptr, nullptr, Metric({R"(name == "g")", R"(name == "e" and HasAttrKeyOnDatapoint("k"))"}),
                       nullptr),
       "s:0 h:1 q:1 m:-1", "ok"},
      {"a failing data point keeps itself and its metric",
       MetricsConsumer(nullptr, nullptr, nullptr,
                       DataPoint({R"(attributes["k"] == "2")", R"(attributes["k"] == "1" and ParseInt("x", 10) > 0)"})),
       "g:1 h:1 q:1 m:-1", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = MakeMetrics();
    std::string outcome = Outcome(c.consumer.ConsumeMetrics(Context::Background(), md));
    EXPECT_EQ(outcome.substr(0, c.want_outcome.size()), c.want_outcome) << outcome;
    EXPECT_EQ(ShowMetrics(md), c.want);
  }

  // A gauge whose points all match goes, then its scope and resource: the sentinel.
  pmetric::Metrics md = pmetric::NewMetrics();
  auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetEmptyGauge().DataPoints().AppendEmpty();
  EXPECT_EQ(Outcome(MetricsConsumer(nullptr, nullptr, nullptr, DataPoint({"true"}))
                        .ConsumeMetrics(Context::Background(), md)),
            "skip");
  // The length is checked directly because ShowMetrics would print an empty string even if an
  // empty resource were left behind.
  EXPECT_EQ(md.ResourceMetrics().Len(), 0);
}

// ---- Logs ----

plog::Logs MakeLogs(const std::vector<std::vector<std::vector<std::string>>>& bodies) {
  // The nesting of the argument is resources, then scopes, then record bodies. So {{}} is a
  // resource with one empty scope, and {} is a resource without scopes.
  plog::Logs ld = plog::NewLogs();
  for (const auto& r : bodies) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    for (const auto& s : r) {
      auto sl = rl.ScopeLogs().AppendEmpty();
      for (const auto& b : s) sl.LogRecords().AppendEmpty().Body().SetStr(b);
    }
  }
  return ld;
}

// Outer brackets are a resource and inner ones a scope, which keeps empty containers visible:
// "[[]]" is a resource with one empty scope, "[]" one without scopes. The batch used by the table
// below prints as "[[a b]][[]][][[c]]" before filtering.
std::string ShowLogs(const plog::Logs& ld) {
  std::string out;
  for (int64_t i = 0; i < ld.ResourceLogs().Len(); ++i) {
    auto rl = ld.ResourceLogs().At(i);
    out += "[";
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      auto sl = rl.ScopeLogs().At(j);
      out += "[";
      for (int64_t k = 0; k < sl.LogRecords().Len(); ++k) {
        if (k > 0) out += " ";
        out += std::string(sl.LogRecords().At(k).Body().Str());
      }
      out += "]";
    }
    out += "]";
  }
  return out;
}

TEST(ConsumeLogs, Walks) {
  struct Case {
    std::string name;
    LogsConsumer consumer;
    std::string want;
    std::string want_outcome;
  };
  // In the ignore case ParseInt fails on each body, and evaluation moves on to the next condition,
  // which is true for b, so b goes while a and c stay. In the propagate case c matches on the left
  // of the "or" and is removed before ParseInt can fail; a and b do reach it, so they are reported
  // and kept.
  const std::vector<Case> cases = {
      {"records", LogsConsumer(nullptr, nullptr, Log({R"(body == "a")"})), "[[b]][[c]]", "ok"},
      {"resource only: a resource whose only scope is empty stays, one without scopes goes",
       LogsConsumer(Resource({"false"}), nullptr, nullptr), "[[a b]][[]][[c]]", "ok"},
      {"ignore: a failing condition, then a true one, still removes the record",
       LogsConsumer(nullptr, nullptr, Log({"ParseInt(body, 10) > 0", R"(body == "b")"}, ktl::ErrorMode::Ignore())),
       "[[a]][[c]]", "ok"},
      {"silent: failures count as not matched",
       LogsConsumer(nullptr, nullptr, Log({"ParseInt(body, 10) > 0"}, ktl::ErrorMode::Silent())), "[[a b]][[c]]",
       "ok"},
      {"propagate: every failing record is reported and kept",
       LogsConsumer(nullptr, nullptr, Log({R"(body == "c" or ParseInt(body, 10) > 0)"})), "[[a b]]", "error"},
      {"every record goes: the sentinel", LogsConsumer(nullptr, nullptr, Log({"true"})), "", "skip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ld = MakeLogs({{{"a", "b"}}, {{}}, {}, {{"c"}}});
    std::string outcome = Outcome(c.consumer.ConsumeLogs(Context::Background(), ld));
    EXPECT_EQ(outcome.substr(0, c.want_outcome.size()), c.want_outcome) << outcome;
    EXPECT_EQ(ShowLogs(ld), c.want);
  }

  // Two failing records: two errors, joined with "; ".
  auto ld = MakeLogs({{{"a", "b"}}});
  // Neither body is a number, so each record gives an error of its own; the separator searched for
  // below can be there only if more than one was collected.
  Error err = LogsConsumer(nullptr, nullptr, Log({"ParseInt(body, 10) > 0"})).ConsumeLogs(Context::Background(), ld);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("; failed to eval condition: "), std::string::npos) << err.Message();
}

// ---- Profiles ----

TEST(ConsumeProfiles, Walks) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto rp = pd.ResourceProfiles().AppendEmpty();
  rp.Resource().Attributes().PutStr("id", "r1");
  auto sp = rp.ScopeProfiles().AppendEmpty();
  sp.Profiles().AppendEmpty().SetOriginalPayloadFormat("drop");
  sp.Profiles().AppendEmpty().SetOriginalPayloadFormat("keep");
  pd.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("id", "r2");
  // The chained call above ended in the attributes of r2, so the resource is fetched again by its
  // index, 1.
  pd.ResourceProfiles().At(1).ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().SetOriginalPayloadFormat("drop");

  ProfilesConsumer consumer(nullptr, nullptr, Profile({R"(original_payload_format == "drop")"}));
  EXPECT_EQ(Outcome(consumer.ConsumeProfiles(Context::Background(), pd)), "ok");
  // r2 held a single profile, which matched, so its scope and then the resource were removed.
  // These are ASSERTs because the lines after them index element 0 and must not run on an empty
  // list.
  ASSERT_EQ(pd.ResourceProfiles().Len(), 1);
  ASSERT_EQ(pd.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().Len(), 1);
  EXPECT_EQ(pd.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).OriginalPayloadFormat(), "keep");

  // Runs on the batch already filtered above, where r1 is the one resource left. Matching it
  // empties the batch, hence the sentinel.
  ProfilesConsumer by_resource(Resource({R"(attributes["id"] == "r1")"}), nullptr, nullptr);
  EXPECT_EQ(Outcome(by_resource.ConsumeProfiles(Context::Background(), pd)), "skip");
}

// ---- Threads ----

// One record shared by 16 threads, each filtering batches of its own (ThreadSanitizer runs this).
TEST(Consumers, OneRecordManyThreads) {
  // Each level has work to do in every round: the resource condition takes r2, the span condition
  // takes a1, and the event condition takes e1 from b, which leaves r1[s1[b(e2)]].
  TracesConsumer traces(Resource({R"(attributes["id"] == "r2")"}), nullptr, Span({R"(IsMatch(name, "^a"))"}),
                        SpanEvent({R"(name == "e1")"}));
  // Of the bodies a, b and 1, the first fails ParseInt, which is ignored, and is not "b", so it
  // stays. b matches the second condition and 1 matches the first, since 1 > 0, which leaves
  // [[a]].
  LogsConsumer logs(nullptr, nullptr, Log({"ParseInt(body, 10) > 0", R"(body == "b")"}, ktl::ErrorMode::Ignore()));
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates; that is why no lock is needed.
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // The consumers and the results are shared by reference.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        auto td = MakeTraces({{"r1", {{"s1", {{"a1", {}}, {"b", {"e1", "e2"}}}}}}, {"r2", {{"s1", {{"c", {}}}}}}});
        auto ld = MakeLogs({{{"a", "b", "1"}}});
        Error t = traces.ConsumeTraces(Context::Background(), td);
        Error l = logs.ConsumeLogs(Context::Background(), ld);
        got[i] = Outcome(t) + " " + ShowTraces(td) + " " + Outcome(l) + " " + ShowLogs(ld);
      }
    });
  }
  // Joining comes before the results are read, and before the consumers the threads refer to are
  // destroyed. Destroying a thread that is still joinable would end the program.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "ok r1[s1[b(e2)]] ok [[a]]");
}

}  // namespace
}  // namespace kes::filterprocessor::condition

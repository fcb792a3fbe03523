// Context names, group parsing (explicit and inferred contexts, conditions, error modes) and the
// walks of the nine records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/processor/transformprocessor/internal/common/parser_collections.h"
#include "collection/processor/transformprocessor/internal/common/processor.h"
#include "collection/processor/transformprocessor/internal/common/statements.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor::common {
namespace {

using SpanK = ktlspan::TransformContext;
using MetricK = ktlmetric::TransformContext;

// Gives each test its own logger that records what is written at info level or above. The logger
// in settings and logs share one store, so a test can read what parsing and processing wrote.
struct Fixture {
  Fixture() {
    auto [core, observed] = log::NewObserver(log::Level::kInfo);
    logs = observed;
    settings.Logger = log::Logger(core);
  }
  // Builds a collection with the span and spanevent parsers. The resource and scope parsers need
  // no option, since the collection builder adds them itself. The extra options go last and are
  // how a test sets the collection's error mode.
  TraceParserCollection Traces(std::vector<TraceParserCollectionOption> extra = {}) const {
    std::vector<TraceParserCollectionOption> options = {
        WithSpanParser(ktl::ktlfuncs::StandardFuncs<SpanK>()),
        WithSpanEventParser(ktl::ktlfuncs::StandardFuncs<ktlspanevent::TransformContext>())};
    options.insert(options.end(), extra.begin(), extra.end());
    auto pc = NewTraceParserCollection(settings, options);
    EXPECT_OK(pc);
    return *pc;
  }
  component::TelemetrySettings settings;
  std::shared_ptr<log::ObservedLogs> logs;
};

// An empty context is left unset and not decoded, because UnmarshalText rejects the empty text.
// Such a group makes the parser infer the context from its paths.
ContextStatements Group(std::string context, std::vector<std::string> statements,
                        std::vector<std::string> conditions = {}) {
  ContextStatements g;
  if (!context.empty()) EXPECT_OK(g.Context.UnmarshalText(context));
  g.Statements = std::move(statements);
  g.Conditions = std::move(conditions);
  return g;
}

// One resource with one scope holding spans named by `names`.
ptrace::Traces SpansNamed(const std::vector<std::string>& names) {
  ptrace::Traces td = ptrace::NewTraces();
  auto ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  for (const auto& n : names) ss.Spans().AppendEmpty().SetName(n);
  return td;
}

// Returns a marker for a missing key, so that a test can tell an attribute that was never set from
// one set to the empty string.
std::string Attr(const pcommon::Map& m, std::string_view key) {
  auto [v, ok] = m.Get(key);
  return ok ? v.AsString() : "<none>";
}

// A case with an empty err must decode to want, and the others must fail with exactly that
// message. The messages carry the lower-cased text, so "Spans" is reported as "spans".
TEST(ContextIDTest, Decoding) {
  struct Case {
    std::string text, want, err;
  } cases[] = {
      {"Span", "span", ""},
      {"DATAPOINT", "datapoint", ""},
      {"instrumentation_scope", "", "unknown context instrumentation_scope"},
      {"Spans", "", "unknown context spans"},
      {"", "", "unknown context "},
  };
  for (const auto& c : cases) {
    ContextID id;
    Error err = id.UnmarshalText(c.text);
    if (c.err.empty()) {
      EXPECT_OK(err);
      EXPECT_EQ(id.String(), c.want);
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

// Parses each group against a trace collection and checks which context its record ends up with,
// or how the error begins. The metric group fails because a trace collection has no parser for
// that context, although the name itself is valid.
TEST(ParseContextStatementsTest, RecordPerGroup) {
  Fixture f;
  TraceParserCollection pc = f.Traces();
  struct Case {
    ContextStatements group;
    std::string want;  // context of the record, or "error: <start of message>"
  } cases[] = {
      // "span" outranks "resource".
      {Group("", {"set(span.name, \"x\")", "set(resource.attributes[\"a\"], \"b\")"}), "span"},
      {Group("", {"set(resource.attributes[\"a\"], \"b\")"}), "resource"},
      // The conditions take part in the inference.
      {Group("", {"set(resource.attributes[\"a\"], \"b\")"}, {"span.name == \"x\""}), "span"},
      {Group("", {"set(spanevent.name, \"x\")"}), "spanevent"},
      {Group("scope", {"set(scope.name, \"x\")"}), "scope"},
      {Group("metric", {"set(name, \"x\")"}), "error: unknown context \"metric\" for statements: [set(name, \"x\")]"},
      // IsRootSpan is in the span context's condition table only.
      {Group("span", {"set(name, \"x\")"}, {"IsRootSpan()"}), "span"},
      {Group("spanevent", {"set(name, \"x\")"}, {"IsRootSpan()"}), "error: unable to parse KTL condition"},
      // A group naming its context writes its conditions without prefixes; one inferring it with them.
      {Group("span", {"set(name, \"x\")"}, {"attributes[\"x\"] == \"y\""}), "span"},
      {Group("", {"set(span.name, \"x\")"}, {"name == \"x\""}),
       "error: unable to parse KTL condition \"name == \\\"x\\\"\": missing context name"},
  };
  for (const auto& c : cases) {
    auto r = ParseContextStatements(pc, c.group);
    std::string got = r.ok() ? (*r)->Context().String() : "error: " + r.error().Message();
    // Only as many characters as want holds are compared, so a case need not spell out the
    // parser's detail after the start of the message.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

// In a group that names its context, a path without a prefix is accepted, rewritten with the
// prefix and reported in a log entry. The entry lists the changed statements alone: here the first
// of two, since the second already has its prefix.
TEST(ParseContextStatementsTest, PrefixedPathsAreReported) {
  Fixture f;
  TraceParserCollection pc = f.Traces();
  auto r = ParseContextStatements(pc, Group("span", {"set(attributes[\"a\"], \"b\")", "set(span.name, \"n\")"},
                                            {"attributes[\"k\"] == \"v\""}));
  ASSERT_OK(r);
  auto entries = f.logs->FilterMessage(
      "one or more paths were modified to include their context prefix, please rewrite them accordingly");
  ASSERT_EQ(entries.size(), 1u);
  auto fields = entries[0].ContextMap();
  ASSERT_EQ(fields.size(), 1u);
  const auto& values = *fields[0].second.Get<log::Value::Map>();
  ASSERT_EQ(values.size(), 1u);
  // The key is the index of the statement in its group, so the first statement appears as "[0]".
  EXPECT_EQ(values[0].first, "[0]");
  const auto& change = *values[0].second.Get<log::Value::Map>();
  // The second item of a change holds the statement as rewritten, here with span. put before
  // attributes.
  EXPECT_EQ(*change[1].second.Get<std::string>(), "set(span.attributes[\"a\"], \"b\")");

  ptrace::Traces td = SpansNamed({"s1", "s2"});
  // The attribute the condition asks for is put on the second span alone, so the first must come
  // through unchanged.
  td.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(1).Attributes().PutStr("k", "v");
  ASSERT_OK((*r)->ConsumeTraces(Context(), td));
  auto spans = td.ResourceSpans().At(0).ScopeSpans().At(0).Spans();
  EXPECT_EQ(Attr(spans.At(0).Attributes(), "a"), "<none>");
  EXPECT_EQ(Attr(spans.At(1).Attributes(), "a"), "b");
  EXPECT_EQ(spans.At(1).Name(), "n");

  // Empties the recorded entries first, so that the count below covers just the second parse. Its
  // statement already has the prefix, so nothing is rewritten or reported.
  f.logs->TakeAll();
  ASSERT_OK(ParseContextStatements(pc, Group("span", {"set(span.name, \"n\")"})));
  EXPECT_EQ(f.logs->Len(), 0u);
}

// Runs the same three statements under two error modes. The second one fails on each span it
// reaches, because the names "a" and "b" are not JSON.
TEST(ParseContextStatementsTest, ErrorModes) {
  Fixture f;
  // The group's own mode wins over the collection's; a failing condition is not a match.
  TraceParserCollection pc = f.Traces({WithTraceErrorMode(ktl::ErrorMode::Propagate())});
  const std::vector<std::string> statements = {"set(span.attributes[\"x\"], \"1\")",
                                               "set(span.attributes[\"y\"], ParseJSON(span.name))",
                                               "set(span.attributes[\"z\"], \"3\")"};
  // The first condition fails on both spans and counts as false, which leaves the decision to the
  // second. Span "a" matches neither and stays untouched, while span "b" matches and gets its
  // statements.
  ContextStatements silent = Group("", statements, {"ParseJSON(span.name) == 1", "span.name == \"b\""});
  silent.ErrorMode = ErrorModeValue(ktl::ErrorMode::Silent());
  auto r = ParseContextStatements(pc, silent);
  ASSERT_OK(r);
  ptrace::Traces td = SpansNamed({"a", "b"});
  ASSERT_OK((*r)->ConsumeTraces(Context(), td));
  auto spans = td.ResourceSpans().At(0).ScopeSpans().At(0).Spans();
  EXPECT_EQ(Attr(spans.At(0).Attributes(), "x"), "<none>");
  EXPECT_EQ(Attr(spans.At(1).Attributes(), "x"), "1");
  // In silent mode the failing statement for y is skipped and the sequence goes on, so z is still
  // set and nothing is logged.
  EXPECT_EQ(Attr(spans.At(1).Attributes(), "z"), "3");
  EXPECT_EQ(f.logs->Len(), 0u);

  // Without its own mode the group takes the collection's: the walk ends at the first failure.
  auto p = ParseContextStatements(pc, Group("", statements));
  ASSERT_OK(p);
  ptrace::Traces td2 = SpansNamed({"a", "b"});
  Error err = (*p)->ConsumeTraces(Context(), td2);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the cause after it open.
  EXPECT_EQ(err.Message().rfind("failed to execute statement: set(span.attributes[\"y\"], ParseJSON(span.name))", 0), 0u)
      << err.Message();
  auto spans2 = td2.ResourceSpans().At(0).ScopeSpans().At(0).Spans();
  // The first span keeps x, set before the failure, but never gets z. The second span is not
  // reached at all.
  EXPECT_EQ(Attr(spans2.At(0).Attributes(), "x"), "1");
  EXPECT_EQ(Attr(spans2.At(0).Attributes(), "z"), "<none>");
  EXPECT_EQ(Attr(spans2.At(1).Attributes(), "x"), "<none>");
}

// A test editor of the metric context that appends a metric to the scope's list.
ktl::Factory<MetricK> AppendMetricFactory() {
  // The editor grows the very list that the metric walk is going through. A walk that took in the
  // new metrics would append again for each of them, so this shows that a group covers just the
  // metrics present when it starts.
  return ktl::NewFactory<MetricK>("append_metric", nullptr,
                                  [](const ktl::FunctionContext&, const ktl::Arguments*) -> Result<ktl::ExprFunc<MetricK>> {
                                    return ktl::ExprFunc<MetricK>([](const Context&, MetricK& k) -> Result<ktl::Value> {
                                      k.GetMetrics().AppendEmpty().SetName(std::string(k.GetMetric().Name()) + "+");
                                      return ktl::Value();
                                    });
                                  });
}

// Builds six metrics in one scope, at indexes 0 to 5: one without a type, then gauge, sum,
// histogram, exponential histogram and summary. The tests address them by these indexes, so a new
// metric belongs at the end.
pmetric::Metrics MetricsOfEveryType() {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  ms.AppendEmpty().SetName("empty");
  auto g = ms.AppendEmpty();
  g.SetName("gauge");
  g.SetEmptyGauge().DataPoints().AppendEmpty().Exemplars().AppendEmpty();
  auto s = ms.AppendEmpty();
  s.SetName("sum");
  auto sp = s.SetEmptySum().DataPoints();
  sp.AppendEmpty();
  // The sum's exemplar sits on its second point, so the walk has to go on past a point without
  // exemplars to find it.
  sp.AppendEmpty().Exemplars().AppendEmpty();
  auto h = ms.AppendEmpty();
  h.SetName("histogram");
  h.SetEmptyHistogram().DataPoints().AppendEmpty().Exemplars().AppendEmpty();
  auto e = ms.AppendEmpty();
  e.SetName("exphistogram");
  e.SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  auto q = ms.AppendEmpty();
  q.SetName("summary");
  q.SetEmptySummary().DataPoints().AppendEmpty();
  return md;
}

// Runs groups of five contexts over one batch and checks that each reaches its items in every
// metric type. The group that appends metrics stands before the one that sets the description, and
// the copies show that the groups ran in that order.
TEST(WalkTest, MetricContexts) {
  Fixture f;
  auto metric_table = ktl::ktlfuncs::StandardFuncs<MetricK>();
  auto append = AppendMetricFactory();
  // The test editor must be in the table before the collection is built, because the parser is
  // made from that table.
  metric_table.emplace(append.Name(), append);
  auto pc = NewMetricParserCollection(
      f.settings, {WithMetricParser(metric_table),
                   WithDataPointParser(ktl::ktlfuncs::StandardFuncs<ktldatapoint::TransformContext>()),
                   WithExemplarParser(ktl::ktlfuncs::StandardFuncs<ktlexemplar::TransformContext>())});
  ASSERT_OK(pc);
  // Counts visits in the scope's attributes, keyed by what each record sees.
  auto groups = ParseGroups(
      *pc, {Group("datapoint", {"set(datapoint.attributes[\"visited\"], true)"}),
            Group("exemplar", {"set(exemplar.filtered_attributes[\"visited\"], true)"}),
            Group("metric", {"append_metric()"}),
            Group("metric", {"set(metric.description, \"seen\")"}),
            Group("resource", {"set(resource.attributes[\"r\"], \"1\")"}),
            Group("scope", {"set(scope.name, \"sc\")"})});
  ASSERT_OK(groups);
  pmetric::Metrics md = MetricsOfEveryType();
  SignalProcessor<pmetric::Metrics> p(*groups, f.settings.Logger);
  ASSERT_OK(p.Process(Context(), md));

  auto rm = md.ResourceMetrics().At(0);
  EXPECT_EQ(Attr(rm.Resource().Attributes(), "r"), "1");
  EXPECT_EQ(rm.ScopeMetrics().At(0).Scope().Name(), "sc");
  auto ms = rm.ScopeMetrics().At(0).Metrics();
  // Each of the six metrics appended one copy, visited by the later group only.
  ASSERT_EQ(ms.Len(), 12);
  // The description group ran after the append, so it must have reached the originals and the
  // copies alike.
  for (int64_t i = 0; i < ms.Len(); ++i) EXPECT_EQ(ms.At(i).Description(), "seen") << i;
  // Copies follow the originals in the same order, so index 6 is the copy of metric 0 and index 11
  // that of metric 5.
  EXPECT_EQ(ms.At(6).Name(), "empty+");
  EXPECT_EQ(ms.At(11).Name(), "summary+");

  // Get returns the value and whether the key was found; the flag is enough here, whatever the
  // value.
  auto visited = [](const pcommon::Map& m) { return m.Get("visited").second; };
  EXPECT_TRUE(visited(ms.At(1).Gauge().DataPoints().At(0).Attributes()));
  EXPECT_TRUE(visited(ms.At(2).Sum().DataPoints().At(0).Attributes()));
  EXPECT_TRUE(visited(ms.At(2).Sum().DataPoints().At(1).Attributes()));
  EXPECT_TRUE(visited(ms.At(3).Histogram().DataPoints().At(0).Attributes()));
  EXPECT_TRUE(visited(ms.At(4).ExponentialHistogram().DataPoints().At(0).Attributes()));
  EXPECT_TRUE(visited(ms.At(5).Summary().DataPoints().At(0).Attributes()));
  EXPECT_TRUE(visited(ms.At(1).Gauge().DataPoints().At(0).Exemplars().At(0).FilteredAttributes()));
  EXPECT_TRUE(visited(ms.At(2).Sum().DataPoints().At(1).Exemplars().At(0).FilteredAttributes()));
  EXPECT_TRUE(visited(ms.At(3).Histogram().DataPoints().At(0).Exemplars().At(0).FilteredAttributes()));
}

// A resource or scope must get its own statements even when it holds nothing below it. The batch
// therefore has a resource without scopes and a scope without spans, next to one complete path
// down to a span event.
TEST(WalkTest, ContainersWithoutItems) {
  Fixture f;
  TraceParserCollection pc = f.Traces();
  auto groups = ParseGroups(pc, {Group("resource", {"set(resource.attributes[\"r\"], \"1\")"}),
                                 Group("scope", {"set(scope.name, \"sc\")"}),
                                 Group("span", {"set(span.name, \"never\")"}),
                                 Group("spanevent", {"set(spanevent.name, \"e\")"})});
  ASSERT_OK(groups);
  ptrace::Traces td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty();                                  // no scopes
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.ScopeSpans().AppendEmpty();                                     // no spans
  auto span = rs.ScopeSpans().AppendEmpty().Spans().AppendEmpty();  // one span, one event
  span.SetName("s");
  span.Events().AppendEmpty();
  SignalProcessor<ptrace::Traces> p(*groups, f.settings.Logger);
  ASSERT_OK(p.Process(Context(), td));
  // This is the resource without scopes, and the next check looks at the scope without spans.
  EXPECT_EQ(Attr(td.ResourceSpans().At(0).Resource().Attributes(), "r"), "1");
  EXPECT_EQ(rs.ScopeSpans().At(0).Scope().Name(), "sc");
  EXPECT_EQ(span.Name(), "never");
  EXPECT_EQ(span.Events().At(0).Name(), "e");
  // An empty batch evaluates nothing.
  ASSERT_OK(p.Process(Context(), ptrace::NewTraces()));
}

// Under propagate, the first failing statement ends the work on the whole batch: the rest of the
// record, the records after it and the groups after the current one. Changes made before the
// failure stay.
TEST(SignalProcessorTest, PropagateStopsTheBatch) {
  Fixture f;
  // The groups below set no error mode of their own, so they take propagate from the collection.
  auto pc = NewLogParserCollection(f.settings, {WithLogParser(ktl::ktlfuncs::StandardFuncs<ktllog::TransformContext>()),
                                                WithLogErrorMode(ktl::ErrorMode::Propagate())});
  ASSERT_OK(pc);
  // The third record's body is no JSON: the second statement fails there.
  auto groups = ParseGroups(*pc, {Group("log", {"set(log.attributes[\"a\"], \"1\")",
                                                "set(log.attributes[\"n\"], ParseJSON(log.body))",
                                                "set(log.attributes[\"b\"], \"2\")"}),
                                  Group("log", {"set(log.attributes[\"c\"], \"3\")"})});
  ASSERT_OK(groups);
  plog::Logs ld = plog::NewLogs();
  auto records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (const char* body : {"{}", "{}", "x", "{}", "{}"}) records.AppendEmpty().Body().SetStr(body);
  SignalProcessor<plog::Logs> p(*groups, f.settings.Logger);
  auto r = p.Process(Context(), ld);
  ASSERT_FALSE(r.ok());
  std::vector<std::string> got;
  for (int64_t i = 0; i < records.Len(); ++i) {
    auto a = records.At(i).Attributes();
    got.push_back(Attr(a, "a") + Attr(a, "b") + Attr(a, "c"));
  }
  // Records one and two finished the first group, and the third got a before its body failed to
  // parse. The last two were not visited. No record has c, because the second group never ran.
  EXPECT_EQ(got, (std::vector<std::string>{"12<none>", "12<none>", "1<none><none>", "<none><none><none>",
                                           "<none><none><none>"}));
  // Process logs the failure once for the batch besides returning it.
  EXPECT_EQ(f.logs->FilterMessage("failed processing logs").size(), 1u);

  // Two bad groups are both reported, joined by "; ".
  auto bad = ParseGroups(*pc, {Group("log", {"nope()"}), Group("log", {"set(log.nope, 1)"})});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("; "), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace kes::transformprocessor::common

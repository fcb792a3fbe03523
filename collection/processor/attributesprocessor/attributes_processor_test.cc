/*
 * Runs the attributes processors on small hand-built batches, mostly through the factory: YAML is
 * decoded over the defaults, a processor is created with a capturing consumer behind it, and the
 * batch that arrives there is examined. The insert action marks edited items with the attribute
 * "added", and the helpers list the items that carry it. One test builds a processor directly to
 * pass in a failing expression, and another calls a single processor from many threads.
 */
#include "collection/processor/attributesprocessor/attributes_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "collection/processor/attributesprocessor/config.h"
#include "collection/processor/attributesprocessor/factory.h"
#include "core/client/client.h"
#include "core/client/metadata.h"
#include "core/confmap/confmap.h"
#include "core/consumer/consumer.h"
#include "core/featuregate/registry.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::attributesprocessor {
namespace {

// The default configuration with the YAML section decoded over it.
Result<component::ConfigPtr> Decode(std::string_view yaml) {
  // Bad actions and selections are not caught here: the configurations in CreationErrors all
  // decode and are refused at create.
  auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
  if (!cfg.ok()) return cfg.error();
  return confmap::NewConfig(std::move(*cfg));
}

// The type comes from the factory itself, so the settings match the component being created.
processor::Settings Settings() { return processortest::NewNopSettings(NewFactory()->Type()); }

// Ends in a newline so that a case can append its include or exclude section as the next top-level
// key. No sample item has the key "added" beforehand, so finding it proves an edit.
constexpr std::string_view kInsert = "actions: [{key: added, action: insert, value: yes}]\n";

// Spans a, b, c (attribute x: 1) of service svc in scope lib 1.0, and span d (x: 2) of service
// other.
ptrace::Traces SampleTraces() {
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "svc");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("lib");
  ss.Scope().SetVersion("1.0");
  // No span kind is set, which is why the SPAN_KIND_SERVER case selects nothing.
  for (const char* name : {"a", "b", "c"}) {
    auto span = ss.Spans().AppendEmpty();
    span.SetName(name);
    span.Attributes().PutInt("x", 1);
  }
  auto other = td.ResourceSpans().AppendEmpty();
  other.Resource().Attributes().PutStr("service.name", "other");
  // This scope gets no name or version, so excluding library lib 1.0 removes a, b and c and leaves
  // d.
  auto d = other.ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  d.SetName("d");
  d.Attributes().PutInt("x", 2);
  return td;
}

// The names of the items that carry the attribute "added", in order.
template <class Items>
void CollectEdited(const Items& items, std::vector<std::string>& out, auto name_of) {
  // Appends to the list it is given, so one list can be gathered over several scopes. The naming
  // function is a parameter because spans are told apart by name and log records by body.
  for (int64_t i = 0; i < items.Len(); ++i) {
    if (items.At(i).Attributes().Get("added").second) out.push_back(name_of(items.At(i)));
  }
}

// Visits resources and scopes in batch order, so d, from the second resource, comes last in the
// result.
std::vector<std::string> EditedSpans(const ptrace::Traces& td) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
    auto rs = td.ResourceSpans().At(i);
    for (int64_t j = 0; j < rs.ScopeSpans().Len(); ++j) {
      CollectEdited(rs.ScopeSpans().At(j).Spans(), out, [](const ptrace::Span& s) { return std::string(s.Name()); });
    }
  }
  return out;
}

// Runs the traces processor of the configuration on the sample; what reached the next consumer.
Result<ptrace::Traces> RunTraces(std::string_view yaml, const Context& ctx = Context()) {
  auto cfg = Decode(yaml);
  if (!cfg.ok()) return cfg.error();
  // Filled by the consumer while ConsumeTraces runs, so it holds the outcome once that call has
  // returned without error.
  ptrace::Traces got = ptrace::NewTraces();
  auto next = consumer::NewTraces([&got](const Context&, const ptrace::Traces& td) {
    td.CopyTo(got);
    return Error();
  });
  auto p = NewFactory()->CreateTraces(Context(), Settings(), *cfg, *next);
  if (!p.ok()) return p.error();
  // The processor was created with an empty context; ctx is given to this call alone, so what an
  // action reads from it belongs to the request and not to the configuration.
  if (Error err = (*p)->ConsumeTraces(ctx, SampleTraces())) return err;
  return got;
}

// An item is edited when it matches include, or there is none, and does not match exclude. With
// include [a, b] and exclude [b], a passes, b matches both and is skipped, and c and d fail the
// include.
TEST(AttributesProcessor, TracesSelection) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name, selection;
    Names want;
  };
  const Case cases[] = {
      {"no selection", "", Names{"a", "b", "c", "d"}},
      {"exclude one name", "exclude: {match_type: strict, span_names: [b]}\n", Names{"a", "c", "d"}},
      {"include and exclude both match", "include: {match_type: strict, span_names: [a, b]}\n"
                                         "exclude: {match_type: strict, span_names: [b]}\n",
       Names{"a"}},
      {"include services regexp", "include: {match_type: regexp, services: ['^oth']}\n", Names{"d"}},
      {"include attribute value", "include: {match_type: strict, attributes: [{key: x, value: 1}]}\n",
       Names{"a", "b", "c"}},
      {"exclude library", "exclude: {match_type: strict, libraries: [{name: lib, version: '1.0'}]}\n", Names{"d"}},
      {"include resource", "include: {match_type: strict, resources: [{key: service.name, value: other}]}\n",
       Names{"d"}},
      {"include span kind", "include: {match_type: strict, span_kinds: [SPAN_KIND_SERVER]}\n", Names{}},
  };
  for (const auto& c : cases) {
    // The processor is created anew for each case, so no selection carries over to the next.
    auto got = RunTraces(std::string(kInsert) + c.selection);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(EditedSpans(*got), c.want) << c.name;
    // Nothing is added or dropped.
    EXPECT_EQ(got->SpanCount(), 4) << c.name;
  }
}

TEST(AttributesProcessor, TracesThroughTheKTLBridge) {
  auto& gates = featuregate::GlobalRegistry();
  // Must be set before RunTraces, which both creates and runs the processor.
  ASSERT_OK(gates.Set("filter.filterspan.useKTLBridge", true));
  auto got = RunTraces(std::string(kInsert) + "include: {match_type: strict, span_names: [a, b]}\n"
                                              "exclude: {match_type: regexp, span_names: ['^b']}\n");
  // The registry is global, so the gate is turned off before the result is asserted: a failed
  // ASSERT_OK leaves the test at once and would let the setting leak into later tests.
  ASSERT_OK(gates.Set("filter.filterspan.useKTLBridge", false));
  ASSERT_OK(got);
  // The include admits a and b, then the regexp '^b' takes b out, the same outcome as without the
  // gate.
  EXPECT_EQ(EditedSpans(*got), std::vector<std::string>{"a"});
}

TEST(AttributesProcessor, RequestContextReachesTheActions) {
  client::Info info;
  // The action's from_context names metadata.tenant, so the value has to travel from this client
  // info through the context to the edited span.
  info.Metadata = client::NewMetadata({{"tenant", {"acme"}}});
  auto got = RunTraces("actions: [{key: tenant, action: upsert, from_context: metadata.tenant}]\n"
                       "exclude: {match_type: strict, span_names: [a, b, c]}\n",
                       client::NewContext(Context(), info));
  ASSERT_OK(got);
  // This is span d, the one the exclude leaves, in the second resource.
  auto d = got->ResourceSpans().At(1).ScopeSpans().At(0).Spans().At(0);
  EXPECT_EQ(d.Attributes().Get("tenant").first.Str(), "acme");
  // Resource attributes are not edited.
  EXPECT_FALSE(got->ResourceSpans().At(1).Resource().Attributes().Get("tenant").second);
}

// One configuration is tried on all three signals because each accepts different selection fields.
// An empty expected text means that creation succeeds for that signal.
TEST(AttributesProcessor, CreationErrors) {
  struct Case {
    std::string name, yaml, traces, logs, metrics;
  };
  // Shared by the log bodies and span names cases: for metrics both fields are refused with the
  // same text.
  const std::string kMetricFields =
      "\"span_names\", \"span_kinds\", \"log_bodies\", \"log_severity_texts\", \"log_severity_number\", "
      "\"services\", \"attributes\" and \"libraries\" are not valid for metrics";
  // The first case has a bad action and also a selection that traces would refuse; getting the
  // action error shows that actions are compiled first. The unknown match type surfaces only for
  // metrics, since the other two signals already refuse metric_names.
  const Case cases[] = {
      {"action error first", "actions: [{action: insert}]\ninclude: {match_type: strict, log_bodies: [x]}\n",
       "error creating AttrProc due to missing required field \"key\" at the 0-th action",
       "error creating AttrProc due to missing required field \"key\" at the 0-th action",
       "error creating AttrProc due to missing required field \"key\" at the 0-th action"},
      {"log bodies", std::string(kInsert) + "include: {match_type: strict, log_bodies: [x]}\n",
       "log_bodies should not be specified for trace spans", "", kMetricFields},
      {"span names", std::string(kInsert) + "exclude: {match_type: strict, span_names: [x]}\n", "",
       "services, span_names, span_kinds and metric_names are not valid for log records", kMetricFields},
      {"metric names", std::string(kInsert) + "include: {match_type: strict, metric_names: [x]}\n",
       "metric_names should not be specified for trace spans",
       "services, span_names, span_kinds and metric_names are not valid for log records", ""},
      {"unknown match type", std::string(kInsert) + "include: {match_type: glob, metric_names: [x]}\n",
       "metric_names should not be specified for trace spans",
       "services, span_names, span_kinds and metric_names are not valid for log records",
       "unrecognized match_type: 'glob', valid types are: [regexp strict]"},
  };
  // No batch is sent in this test; the consumers are there because each create call takes a next
  // one.
  auto noop_traces = *consumer::NewTraces([](const Context&, const ptrace::Traces&) { return Error(); });
  auto noop_logs = *consumer::NewLogs([](const Context&, const plog::Logs&) { return Error(); });
  auto noop_metrics = *consumer::NewMetrics([](const Context&, const pmetric::Metrics&) { return Error(); });
  auto f = NewFactory();
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.name;
    auto t = f->CreateTraces(Context(), Settings(), *cfg, noop_traces);
    // Success is mapped to an empty text, so one comparison covers both the outcome and the exact
    // message.
    EXPECT_EQ(t.ok() ? "" : t.error().Message(), c.traces) << c.name;
    auto l = f->CreateLogs(Context(), Settings(), *cfg, noop_logs);
    EXPECT_EQ(l.ok() ? "" : l.error().Message(), c.logs) << c.name;
    auto m = f->CreateMetrics(Context(), Settings(), *cfg, noop_metrics);
    EXPECT_EQ(m.ok() ? "" : m.error().Message(), c.metrics) << c.name;
  }
}

// Records a, b, c (bodies) in scope lib of service svc.
plog::Logs SampleLogs() {
  auto ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "svc");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("lib");
  // The loop gives a, b and c the severities 5, 9 and 13, so excluding from a minimum of 9 removes
  // b and c. The bound itself is included, as b shows.
  int severity = 5;
  for (const char* body : {"a", "b", "c"}) {
    auto lr = sl.LogRecords().AppendEmpty();
    lr.Body().SetStr(body);
    lr.SetSeverityNumber(static_cast<plog::SeverityNumber>(severity));
    severity += 4;
  }
  return ld;
}

TEST(AttributesProcessor, LogsSelection) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name, selection;
    Names want;
  };
  const Case cases[] = {
      {"no selection", "", Names{"a", "b", "c"}},
      {"include bodies regexp", "include: {match_type: regexp, log_bodies: ['^[ab]$']}\n", Names{"a", "b"}},
      {"exclude severity", "exclude: {match_type: strict, log_severity_number: {min: 9}}\n", Names{"a"}},
      {"include library, exclude body",
       "include: {match_type: strict, libraries: [{name: lib}]}\nexclude: {match_type: strict, log_bodies: [c]}\n",
       Names{"a", "b"}},
      {"include other resource", "include: {match_type: strict, resources: [{key: service.name, value: x}]}\n",
       Names{}},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(std::string(kInsert) + c.selection);
    ASSERT_OK(cfg) << c.name;
    // Declared inside the loop so that each case starts with an empty batch and cannot pass on the
    // result of the one before.
    plog::Logs got = plog::NewLogs();
    auto next = consumer::NewLogs([&got](const Context&, const plog::Logs& ld) {
      ld.CopyTo(got);
      return Error();
    });
    auto p = NewFactory()->CreateLogs(Context(), Settings(), *cfg, *next);
    ASSERT_OK(p) << c.name;
    ASSERT_OK((*p)->ConsumeLogs(Context(), SampleLogs()));
    Names edited;
    // The sample has one resource and one scope, so index 0 reaches every record.
    CollectEdited(got.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords(), edited,
                  [](const plog::LogRecord& lr) { return lr.Body().AsString(); });
    EXPECT_EQ(edited, c.want) << c.name;
  }
}

// One metric of every kind with two points each (gauge g has three), and an empty metric e.
pmetric::Metrics SampleMetrics() {
  auto md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("service.name", "svc");
  auto metrics = rm.ScopeMetrics().AppendEmpty().Metrics();
  auto g = metrics.AppendEmpty();
  g.SetName("g");
  auto gp = g.SetEmptyGauge().DataPoints();
  // The third point sets the gauge's count apart from the other kinds, so a mix-up between lists
  // would show.
  for (int i = 0; i < 3; ++i) gp.AppendEmpty().SetIntValue(i);
  auto s = metrics.AppendEmpty();
  s.SetName("s");
  s.SetEmptySum();
  for (int i = 0; i < 2; ++i) s.Sum().DataPoints().AppendEmpty();
  auto h = metrics.AppendEmpty();
  h.SetName("h");
  h.SetEmptyHistogram();
  for (int i = 0; i < 2; ++i) h.Histogram().DataPoints().AppendEmpty();
  auto eh = metrics.AppendEmpty();
  eh.SetName("eh");
  eh.SetEmptyExponentialHistogram();
  for (int i = 0; i < 2; ++i) eh.ExponentialHistogram().DataPoints().AppendEmpty();
  auto sm = metrics.AppendEmpty();
  sm.SetName("sm");
  sm.SetEmptySummary();
  for (int i = 0; i < 2; ++i) sm.Summary().DataPoints().AppendEmpty();
  // Gets a name but no kind, so it falls to the default branch in the processor and in
  // EditedMetrics alike, and counts as e:0 even when selected.
  metrics.AppendEmpty().SetName("e");
  return md;
}

// Per metric: its name and how many of its points carry "added", e.g. "g:3".
template <class Points>
int EditedPoints(const Points& points) {
  // Counts the points instead of stopping at the first, so a metric edited only in part would give
  // a number below its full count.
  int n = 0;
  for (int64_t i = 0; i < points.Len(); ++i) n += points.At(i).Attributes().Get("added").second ? 1 : 0;
  return n;
}

std::vector<std::string> EditedMetrics(const pmetric::Metrics& md) {
  std::vector<std::string> out;
  auto metrics = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  for (int64_t i = 0; i < metrics.Len(); ++i) {
    auto m = metrics.At(i);
    // Stays 0 for a skipped metric and for one without a kind. Both are still listed, so a metric
    // that went missing would change the result.
    int n = 0;
    switch (m.Type()) {
      case pmetric::MetricTypeGauge: n = EditedPoints(m.Gauge().DataPoints()); break;
      case pmetric::MetricTypeSum: n = EditedPoints(m.Sum().DataPoints()); break;
      case pmetric::MetricTypeHistogram: n = EditedPoints(m.Histogram().DataPoints()); break;
      case pmetric::MetricTypeExponentialHistogram: n = EditedPoints(m.ExponentialHistogram().DataPoints()); break;
      case pmetric::MetricTypeSummary: n = EditedPoints(m.Summary().DataPoints()); break;
      default: break;
    }
    out.push_back(std::string(m.Name()) + ":" + std::to_string(n));
  }
  return out;
}

TEST(AttributesProcessor, MetricsSelection) {
  using Names = std::vector<std::string>;
  // The full count of each metric, which is the expected result whenever the selection skips
  // nothing.
  const Names all{"g:3", "s:2", "h:2", "eh:2", "sm:2", "e:0"};
  struct Case {
    std::string name, selection;
    Names want;
  };
  // Selection works on whole metrics, so each count is either full or 0. The regexp '^s' matches s
  // and sm, which drop to 0, while h and eh keep their 2 points.
  const Case cases[] = {
      {"no selection", "", all},
      {"include names", "include: {match_type: strict, metric_names: [g, h]}\n",
       Names{"g:3", "s:0", "h:2", "eh:0", "sm:0", "e:0"}},
      {"exclude regexp", "exclude: {match_type: regexp, metric_names: ['^s']}\n",
       Names{"g:3", "s:0", "h:2", "eh:2", "sm:0", "e:0"}},
      // Resource criteria take no part in metric selection.
      {"include only resources", "include: {match_type: strict, resources: [{key: service.name, value: x}]}\n", all},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(std::string(kInsert) + c.selection);
    ASSERT_OK(cfg) << c.name;
    pmetric::Metrics got = pmetric::NewMetrics();
    auto next = consumer::NewMetrics([&got](const Context&, const pmetric::Metrics& md) {
      md.CopyTo(got);
      return Error();
    });
    auto p = NewFactory()->CreateMetrics(Context(), Settings(), *cfg, *next);
    ASSERT_OK(p) << c.name;
    ASSERT_OK((*p)->ConsumeMetrics(Context(), SampleMetrics()));
    // Compares names and counts together, so the order of the metrics is checked as well.
    EXPECT_EQ(EditedMetrics(got), c.want) << c.name;
  }
}

// A skip expression that fails for the span named "b".
class FailingOnB final : public filter::expr::BoolExpr<ktlspan::TransformContext> {
 public:
  Result<bool> Eval(const Context&, ktlspan::TransformContext& tctx) const override {
    // The expression answers whether to skip, so an error here is neither a yes nor a no, and the
    // walk has to end with it.
    if (tctx.GetSpan().Name() == "b") return NewError("cannot evaluate b");
    // False means the span is not skipped, which is why a, visited before b, gets edited.
    return false;
  }
};

// An evaluation error stops the walk: the spans before it stay edited, the rest are untouched.
TEST(AttributesProcessor, EvaluationErrorStopsTheWalk) {
  attraction::Settings s;
  // The same insert as in kInsert, given as a struct because this test goes through neither YAML
  // nor the factory.
  s.Actions.push_back(attraction::ActionKeyValue{.Key = "added", .Value = "yes", .Action = "insert"});
  auto proc = attraction::NewAttrProc(s);
  ASSERT_OK(proc);
  // Built directly so that the test's own expression can take the place of one compiled from a
  // configuration.
  const SpanAttributesProcessor p(log::NewNop(), *proc, std::make_shared<const FailingOnB>());
  // Kept in a variable because the failed result holds no batch; the partial edits are read from
  // here.
  auto td = SampleTraces();
  auto r = p.ProcessTraces(Context(), td);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cannot evaluate b");
  // The expression fails on b before its edit. The walk then reaches neither c, in the same scope,
  // nor d, in the next resource.
  EXPECT_EQ(EditedSpans(td), std::vector<std::string>{"a"});
}

// One processor (a regexp selection with its result cache) on many threads, each with batches of
// its own.
TEST(AttributesProcessor, ConcurrentCalls) {
  // The cache limit of 2 is below the four different span names in each batch, so the threads
  // share a cache that cannot hold all of the names at once.
  auto cfg = Decode(std::string(kInsert) +
                    "include: {match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: 2},"
                    " span_names: ['^[ab]$', '^d']}\n");
  ASSERT_OK(cfg);
  // Atomic because the consumer and the loops below add to it from several threads; it is compared
  // once, after they have ended.
  std::atomic<int> wrong{0};
  auto next = consumer::NewTraces([&wrong](const Context&, const ptrace::Traces& td) {
    // '^[ab]$' takes a and b, '^d' takes d, and c is the one span left unedited.
    if (EditedSpans(td) != std::vector<std::string>{"a", "b", "d"}) ++wrong;
    return Error();
  });
  auto p = NewFactory()->CreateTraces(Context(), Settings(), *cfg, *next);
  ASSERT_OK(p);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Each call builds its own sample, so the 8 × 100 = 800 batches share no data and the
        // processor is the only thing in common.
        if ((*p)->ConsumeTraces(Context(), SampleTraces())) ++wrong;
      }
    });
  }
  // The threads use p, cfg's processor and the counter by reference, so they must end before the
  // count is read and before those objects are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kes::attributesprocessor

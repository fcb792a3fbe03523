/*
 * Tests the processor by comparing a compact text rendering of its output with an expected string.
 * Small builders turn short strings or structs into input containers, and one Render overload for
 * each signal turns the result back into text that shows resources, scopes and records in stored
 * order. A fixture supplies in-memory meters and an observed logger, so the tests can also check
 * counts and warnings. Traces and metrics run through tables of cases with a new fixture for each
 * case, while logs and a few special situations have tests of their own.
 */
#include "collection/processor/groupbyattrsprocessor/group_by_attrs_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/processor/groupbyattrsprocessor/internal/metadata/metadata.h"
#include "core/component/identifiable.h"
#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "core/telemetryapi/trace.h"
#include "tools/testmain/status_matchers.h"

namespace kes::groupbyattrsprocessor {
namespace {

// One processor with in-memory instruments and an observed logger.
class Fixture {
 public:
  // The settings must be complete before New is called, since the processor takes its logger and
  // instruments from them. A failed creation is reported with EXPECT_OK, because the ASSERT macros
  // return from the function and cannot be used in a constructor. proc_ then stays null, so proc()
  // may be used only after a successful creation.
  explicit Fixture(const std::vector<std::string>& keys) : meters_(std::make_shared<telemetry::InMemoryMeterProvider>()) {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs_ = observed;
    settings_.Logger = log::Logger(core);
    settings_.MeterProvider = meters_;
    settings_.TracerProvider = telemetry::NewNoopTracerProvider();
    settings_.ID = component::NewID(metadata::Type());
    auto p = GroupByAttrsProcessor::New(settings_, keys);
    EXPECT_OK(p);
    if (p.ok()) proc_ = *p;
  }
  const GroupByAttrsProcessor& proc() const { return *proc_; }
  log::ObservedLogs& logs() { return *logs_; }

  // The counter's sum; -1 when it has no point.
  int64_t Counter(std::string_view name) const {
    // Reading the first point is enough because the processor adds to its counters without
    // attributes. The -1 result sets a counter that was never added to apart from one holding 0,
    // which matters since zero counts are not added at all.
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, name);
    if (m == nullptr || m->int_points.empty()) return -1;
    return m->int_points[0].value;
  }
  // The histogram's count and sum; {-1, -1} when it has no point.
  std::pair<int64_t, int64_t> Histogram(std::string_view name) const {
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, name);
    // The count tells how many process calls recorded a value and the sum adds up their group
    // counts, so one call with two groups gives {1, 2}.
    if (m == nullptr || m->histogram_points.empty()) return {-1, -1};
    return {static_cast<int64_t>(m->histogram_points[0].count), static_cast<int64_t>(m->histogram_points[0].sum)};
  }

 private:
  processor::Settings settings_;
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_;
  std::shared_ptr<log::ObservedLogs> logs_;
  std::shared_ptr<const GroupByAttrsProcessor> proc_;
};

// "k=v,k2=v2" into a map (all values strings).
void Fill(pcommon::Map m, std::string_view text) {
  // For "a=1,b=2" the first pass finds the comma at 3, stores a=1 and drops four characters; the
  // second finds no comma, stores b=2 and stops. An empty text leaves the map empty. Each item
  // needs an "=", and values cannot contain a comma.
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    auto eq = item.find('=');
    m.PutStr(item.substr(0, eq), item.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// A map as "{k=v,...}" in its stored order.
std::string Show(pcommon::Map m) {
  std::string out = "{";
  for (auto [k, v] : m.All()) {
    // A size above 1 means something already follows the opening brace, so the first pair gets no
    // leading comma.
    if (out.size() > 1) out += ",";
    out += std::string(k) + "=" + v.AsString();
  }
  return out + "}";
}

// Output as "res{..} scope@ver{..}[item{..},...] ..." resource entries separated by " | ".
template <class Data, class Res, class Scopes, class Items>
std::string RenderWith(const Data& d, Res resources, Scopes scopes, Items items) {
  std::string out;
  for (auto [rs_i, rs] : resources(d).All()) {
    if (!out.empty()) out += " | ";
    out += "res" + Show(rs.Resource().Attributes());
    // These two checks run on every rendered resource. They have force for traces, where
    // MakeTraces sets both a schema URL and a dropped count on the input: neither may reach the
    // output.
    EXPECT_EQ(rs.SchemaUrl(), "");
    EXPECT_EQ(rs.Resource().DroppedAttributesCount(), 0u);
    // The version is always preceded by "@", so a scope without one renders as "lib@{}[...]".
    for (auto [ss_i, ss] : scopes(rs).All()) {
      out += " " + std::string(ss.Scope().Name()) + "@" + std::string(ss.Scope().Version()) +
             Show(ss.Scope().Attributes()) + "[" + items(ss) + "]";
    }
  }
  return out;
}

std::string Render(const ptrace::Traces& td) {
  return RenderWith(
      td, [](const ptrace::Traces& t) { return t.ResourceSpans(); },
      [](ptrace::ResourceSpans r) { return r.ScopeSpans(); },
      [](ptrace::ScopeSpans s) {
        std::string o;
        for (auto [sp_i, sp] : s.Spans().All()) o += (o.empty() ? "" : ",") + std::string(sp.Name()) + Show(sp.Attributes());
        return o;
      });
}

std::string Render(const plog::Logs& ld) {
  return RenderWith(
      ld, [](const plog::Logs& l) { return l.ResourceLogs(); }, [](plog::ResourceLogs r) { return r.ScopeLogs(); },
      [](plog::ScopeLogs s) {
        std::string o;
        for (auto [lr_i, lr] : s.LogRecords().All())
          o += (o.empty() ? "" : ",") + lr.Body().AsString() + Show(lr.Attributes());
        return o;
      });
}

// Metrics as name:unit:type:temporality:monotonic(points' attributes).
std::string Render(const pmetric::Metrics& md) {
  return RenderWith(
      md, [](const pmetric::Metrics& m) { return m.ResourceMetrics(); },
      [](pmetric::ResourceMetrics r) { return r.ScopeMetrics(); },
      [](pmetric::ScopeMetrics s) {
        std::string o;
        // A delta monotonic sum s in By with two points, the second having y=2, renders as
        // "s:By:Sum:Delta:mono({}{y=2})". Points have no separator, so the number of brace pairs
        // is the number of points.
        for (auto [m_i, m] : s.Metrics().All()) {
          o += (o.empty() ? "" : ",") + std::string(m.Name()) + ":" + std::string(m.Unit()) + ":" +
               std::string(pmetric::String(m.Type()));
          std::string pts;
          // Generic because each metric type has its own kind of data point collection; all that
          // is needed from a point is its attributes.
          auto add = [&](auto points) {
            for (auto [p_i, p] : points.All()) pts += Show(p.Attributes());
          };
          switch (m.Type()) {
            case pmetric::MetricTypeGauge:
              add(m.Gauge().DataPoints());
              break;
            case pmetric::MetricTypeSum:
              o += std::string(":") + std::string(pmetric::String(m.Sum().AggregationTemporality())) +
                   (m.Sum().IsMonotonic() ? ":mono" : "");
              add(m.Sum().DataPoints());
              break;
            case pmetric::MetricTypeHistogram:
              o += std::string(":") + std::string(pmetric::String(m.Histogram().AggregationTemporality()));
              add(m.Histogram().DataPoints());
              break;
            case pmetric::MetricTypeExponentialHistogram:
              o += std::string(":") + std::string(pmetric::String(m.ExponentialHistogram().AggregationTemporality()));
              add(m.ExponentialHistogram().DataPoints());
              break;
            case pmetric::MetricTypeSummary:
              add(m.Summary().DataPoints());
              break;
            // Metrics without a data section still render, with empty parentheses, so one that
            // slipped into the output would show up in the comparison.
            default:
              break;
          }
          o += "(" + pts + ")";
        }
        return o;
      });
}

// Traces from "resattrs; scope; span=attrs; span=attrs" entries separated by " | " (an empty span
// list is written "-").
ptrace::Traces MakeTraces(const std::vector<std::vector<std::string>>& resources) {
  // Each inner vector needs at least two strings: the resource attributes, then the scope as name
  // or name@version. Any further ones are spans written "name:attrs". Every vector becomes its own
  // resource entry, even when the attributes repeat, which is what gives the processor something
  // to merge.
  auto td = ptrace::NewTraces();
  for (const auto& r : resources) {
    auto rs = td.ResourceSpans().AppendEmpty();
    rs.SetSchemaUrl("https://schema/r");
    Fill(rs.Resource().Attributes(), r[0]);
    // A non-default count, so that RenderWith can tell whether it was carried over.
    rs.Resource().SetDroppedAttributesCount(3);
    auto ss = rs.ScopeSpans().AppendEmpty();
    ss.SetSchemaUrl("https://schema/s");
    auto scope_text = std::string_view(r[1]);
    auto at = scope_text.find('@');
    // "lib@1" splits at position 3 into name lib and version 1. Without "@" the whole text is the
    // name and the version stays unset.
    ss.Scope().SetName(scope_text.substr(0, at));
    if (at != std::string_view::npos) ss.Scope().SetVersion(scope_text.substr(at + 1));
    for (size_t i = 2; i < r.size(); ++i) {
      auto sp = ss.Spans().AppendEmpty();
      // Only the first colon splits, so "s1:host=h1,z=1" gives span s1 with two attributes, and
      // "s2" gives a span with none.
      auto eq = r[i].find(':');
      sp.SetName(r[i].substr(0, eq));
      if (eq != std::string::npos) Fill(sp.Attributes(), std::string_view(r[i]).substr(eq + 1));
    }
  }
  return td;
}

TEST(GroupByAttrs, KeysDropEmptyAndRepeatedWithOneWarning) {
  Fixture f({"a", "", "a", "b"});
  EXPECT_EQ(f.proc().GroupByKeys(), (std::vector<std::string>{"a", "b"}));
  auto w = f.logs().FilterMessage("A grouping key is already present");
  // The size is asserted first because w[0] is read next. Only the second "a" warns; the empty key
  // is dropped without a message.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].entry.level, log::Level::kWarn);
  auto fields = w[0].ContextMap();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].first, "key");
  EXPECT_TRUE(fields[0].second == log::Value("a"));
}

// In grouped and non_grouped, -1 means the counter must have no point at all, which is how a count
// of zero shows up.
struct TracesCase {
  std::string name;
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> input;
  std::string want;
  int64_t grouped, non_grouped;
};

TEST(GroupByAttrs, TracesTable) {
  // Attributes in want follow stored order. In the second case s3 holds pod before host, yet its
  // resource shows host=h1,pod=p because lifting follows the configured key order. In the third,
  // env=dev replaces env=prod in its old place, ahead of svc.
  const TracesCase cases[] = {
      {"no keys compact equal resources in any order, scopes by name and version",
       {},
       {{"x=1,y=2", "lib@1", "s1:k=v"}, {"y=2,x=1", "lib@1", "s2"}, {"y=2,x=1", "lib@2", "s3"}},
       "res{x=1,y=2} lib@1{}[s1{k=v},s2{}] lib@2{}[s3{}]",
       -1,
       3},
      {"some keys lifted; a span with none stays under its own resource",
       {"host", "pod"},
       {{"svc=a", "lib", "s1:host=h1,z=1", "s2:z=2", "s3:pod=p,host=h1"}},
       "res{svc=a,host=h1} lib@{}[s1{z=1}] | res{svc=a} lib@{}[s2{z=2}] | res{svc=a,host=h1,pod=p} lib@{}[s3{}]",
       2,
       1},
      {"record value wins over the resource's; records without the key keep the resource's",
       {"env"},
       {{"env=prod,svc=a", "lib", "s1:env=dev", "s2"}},
       "res{env=dev,svc=a} lib@{}[s1{}] | res{env=prod,svc=a} lib@{}[s2{}]",
       1,
       1},
      {"equal lifted values from two input resources share an entry",
       {"k"},
       {{"svc=a", "lib", "s1:k=1"}, {"svc=a", "lib", "s2:k=1"}, {"svc=b", "lib", "s3:k=1"}},
       "res{svc=a,k=1} lib@{}[s1{},s2{}] | res{svc=b,k=1} lib@{}[s3{}]",
       3,
       -1},
      {"scopes and resources without records vanish", {"k"}, {{"svc=a", "lib"}, {"svc=b", "lib"}}, "", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives new meters, so the counts of earlier cases do not add up
    // into later ones.
    Fixture f(c.keys);
    auto out = f.proc().ProcessTraces(Context(), MakeTraces(c.input));
    ASSERT_OK(out);
    EXPECT_EQ(Render(*out), c.want);
    EXPECT_EQ(f.Counter("kescol_processor_groupbyattrs_num_grouped_spans"), c.grouped);
    EXPECT_EQ(f.Counter("kescol_processor_groupbyattrs_num_non_grouped_spans"), c.non_grouped);
    // The expected group count is derived from want: entries are separated by "|", so two bars
    // mean three groups, and an empty string means none. This holds as long as no name or value in
    // the table contains a bar.
    auto groups = static_cast<int64_t>(std::count(c.want.begin(), c.want.end(), '|')) + (c.want.empty() ? 0 : 1);
    EXPECT_EQ(f.Histogram("kescol_processor_groupbyattrs_span_groups"), (std::pair<int64_t, int64_t>{1, groups}));
  }
}

// Both inputs have equal resource attributes and the same scope name and version, but only s2
// carries the grouping key. Its resource therefore differs once the key is lifted, and each of the
// two output scopes keeps the attributes of its own input scope.
TEST(GroupByAttrs, MergedScopeKeepsFirstScopesAttributesAndNestedValuesCopied) {
  Fixture f({"nested"});
  auto td = MakeTraces({{"svc=a", "lib@1", "s1"}, {"svc=a", "lib@1", "s2"}});
  td.ResourceSpans().At(0).ScopeSpans().At(0).Scope().Attributes().PutStr("first", "1");
  td.ResourceSpans().At(1).ScopeSpans().At(0).Scope().Attributes().PutStr("second", "2");
  // The lifted value is a map, so this also checks that a structured value arrives whole in the
  // resource; Show prints it as JSON text.
  auto nested = td.ResourceSpans().At(1).ScopeSpans().At(0).Spans().At(0).Attributes().PutEmptyMap("nested");
  nested.PutStr("in", "x");
  auto out = f.proc().ProcessTraces(Context(), td);
  ASSERT_OK(out);
  EXPECT_EQ(Render(*out), "res{svc=a} lib@1{first=1}[s1{}] | res{svc=a,nested={\"in\":\"x\"}} lib@1{second=2}[s2{}]");
}

// With no records the histogram still gets one recording of 0, while the counter gets no point and
// reads as -1.
TEST(GroupByAttrs, EmptyInputRecordsZeroGroups) {
  Fixture f({"k"});
  auto out = f.proc().ProcessLogs(Context(), plog::NewLogs());
  ASSERT_OK(out);
  EXPECT_EQ(out->ResourceLogs().Len(), 0);
  EXPECT_EQ(f.Histogram("kescol_processor_groupbyattrs_log_groups"), (std::pair<int64_t, int64_t>{1, 0}));
  EXPECT_EQ(f.Counter("kescol_processor_groupbyattrs_num_grouped_logs"), -1);
}

TEST(GroupByAttrs, Logs) {
  Fixture f({"user"});
  auto ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  Fill(rl.Resource().Attributes(), "svc=a");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("lib");
  // Records one and three share user=u1 with a record without the key between them, so they must
  // be joined although they are not neighbours. The output order follows the first appearance of
  // each group.
  for (auto [body, attrs] : {std::pair{"one", "user=u1,x=1"}, {"two", "x=2"}, {"three", "user=u1"}}) {
    auto lr = sl.LogRecords().AppendEmpty();
    lr.Body().SetStr(body);
    Fill(lr.Attributes(), attrs);
  }
  auto out = f.proc().ProcessLogs(Context(), ld);
  ASSERT_OK(out);
  EXPECT_EQ(Render(*out), "res{svc=a,user=u1} lib@{}[one{x=1},three{}] | res{svc=a} lib@{}[two{x=2}]");
  EXPECT_EQ(f.Counter("kescol_processor_groupbyattrs_num_grouped_logs"), 2);
  EXPECT_EQ(f.Counter("kescol_processor_groupbyattrs_num_non_grouped_logs"), 1);
  EXPECT_EQ(f.Histogram("kescol_processor_groupbyattrs_log_groups"), (std::pair<int64_t, int64_t>{1, 2}));
}

// An input metric of the metrics test: name, unit, type, temporality, monotonic, points' attributes.
struct MetricIn {
  std::string name, unit;
  pmetric::MetricType type;
  pmetric::AggregationTemporality temporality = pmetric::AggregationTemporalityUnspecified;
  bool monotonic = false;
  std::vector<std::string> points;
};

// All metrics go under one resource, svc=a, and one scope, lib. Any split in the output therefore
// comes from the grouping key or from the comparison of the metrics themselves.
pmetric::Metrics MakeMetrics(const std::vector<MetricIn>& metrics) {
  auto md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  Fill(rm.Resource().Attributes(), "svc=a");
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("lib");
  for (const auto& in : metrics) {
    auto m = sm.Metrics().AppendEmpty();
    m.SetName(in.name);
    m.SetUnit(in.unit);
    // Description and metadata are derived from the name, so a test can check that they were
    // carried over without listing them in MetricIn.
    m.SetDescription("d-" + in.name);
    m.Metadata().PutStr("meta", in.name);
    auto add = [&](auto points) {
      for (const auto& p : in.points) Fill(points.AppendEmpty().Attributes(), p);
    };
    switch (in.type) {
      case pmetric::MetricTypeGauge:
        add(m.SetEmptyGauge().DataPoints());
        break;
      case pmetric::MetricTypeSum: {
        auto s = m.SetEmptySum();
        s.SetAggregationTemporality(in.temporality);
        s.SetIsMonotonic(in.monotonic);
        add(s.DataPoints());
        break;
      }
      case pmetric::MetricTypeHistogram: {
        auto h = m.SetEmptyHistogram();
        h.SetAggregationTemporality(in.temporality);
        add(h.DataPoints());
        break;
      }
      case pmetric::MetricTypeExponentialHistogram: {
        auto h = m.SetEmptyExponentialHistogram();
        h.SetAggregationTemporality(in.temporality);
        add(h.DataPoints());
        break;
      }
      case pmetric::MetricTypeSummary:
        add(m.SetEmptySummary().DataPoints());
        break;
      // An empty type gets no data section, and any points listed for it are not used.
      default:
        break;
    }
  }
  return md;
}

constexpr auto kDelta = pmetric::AggregationTemporalityDelta;
constexpr auto kCumulative = pmetric::AggregationTemporalityCumulative;

TEST(GroupByAttrs, MetricsTable) {
  struct Case {
    std::string name;
    std::vector<MetricIn> input;
    std::string want;
    int64_t grouped, non_grouped;
  };
  // The counts are of data points, not metrics: the histogram case expects 4 grouped although want
  // shows three metrics, since the two exponential ones merge into one with two points. Cases with
  // z attributes use no grouping key, so their points stay under svc=a and count as non-grouped.
  const Case cases[] = {
      {"two points of one metric with different key values split",
       {{"g", "1", pmetric::MetricTypeGauge, {}, false, {"k=1,x=a", "k=2"}}},
       "res{svc=a,k=1} lib@{}[g:1:Gauge({x=a})] | res{svc=a,k=2} lib@{}[g:1:Gauge({})]",
       2,
       -1},
      {"same name, type, unit and temporality merge",
       {{"s", "By", pmetric::MetricTypeSum, kDelta, true, {"k=1"}},
        {"s", "By", pmetric::MetricTypeSum, kDelta, true, {"k=1,y=2"}}},
       "res{svc=a,k=1} lib@{}[s:By:Sum:Delta:mono({}{y=2})]",
       2,
       -1},
      {"delta and cumulative sums never share a metric",
       {{"s", "By", pmetric::MetricTypeSum, kDelta, true, {"k=1"}},
        {"s", "By", pmetric::MetricTypeSum, kCumulative, true, {"k=1"}}},
       "res{svc=a,k=1} lib@{}[s:By:Sum:Delta:mono({}),s:By:Sum:Cumulative:mono({})]",
       2,
       -1},
      {"monotonic and non-monotonic sums stay apart",
       {{"s", "1", pmetric::MetricTypeSum, kCumulative, true, {"z=1"}},
        {"s", "1", pmetric::MetricTypeSum, kCumulative, false, {"z=2"}}},
       "res{svc=a} lib@{}[s:1:Sum:Cumulative:mono({z=1}),s:1:Sum:Cumulative({z=2})]",
       -1,
       2},
      {"different units stay apart",
       {{"g", "ms", pmetric::MetricTypeGauge, {}, false, {"z=1"}}, {"g", "s", pmetric::MetricTypeGauge, {}, false, {"z=2"}}},
       "res{svc=a} lib@{}[g:ms:Gauge({z=1}),g:s:Gauge({z=2})]",
       -1,
       2},
      {"histogram temporalities stay apart, exponential ones merge when equal",
       {{"h", "1", pmetric::MetricTypeHistogram, kDelta, false, {"k=1"}},
        {"h", "1", pmetric::MetricTypeHistogram, kCumulative, false, {"k=1"}},
        {"e", "1", pmetric::MetricTypeExponentialHistogram, kDelta, false, {"k=1"}},
        {"e", "1", pmetric::MetricTypeExponentialHistogram, kDelta, false, {"k=1"}}},
       "res{svc=a,k=1} lib@{}[h:1:Histogram:Delta({}),h:1:Histogram:Cumulative({}),e:1:ExponentialHistogram:Delta({}{})]",
       4,
       -1},
      {"same name, different type stay apart; summaries carried",
       {{"m", "1", pmetric::MetricTypeGauge, {}, false, {"z=1"}}, {"m", "1", pmetric::MetricTypeSummary, {}, false, {"z=2"}}},
       "res{svc=a} lib@{}[m:1:Gauge({z=1}),m:1:Summary({z=2})]",
       -1,
       2},
      {"a metric without data section or points does not appear",
       {{"empty", "1", pmetric::MetricTypeEmpty, {}, false, {}}, {"nopoints", "1", pmetric::MetricTypeGauge, {}, false, {}}},
       "",
       -1,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single key k is shared by the whole table; a case groups or not depending on whether its
    // points carry k.
    Fixture f({"k"});
    auto out = f.proc().ProcessMetrics(Context(), MakeMetrics(c.input));
    ASSERT_OK(out);
    EXPECT_EQ(Render(*out), c.want);
    EXPECT_EQ(f.Counter("kescol_processor_groupbyattrs_num_grouped_metrics"), c.grouped);
    EXPECT_EQ(f.Counter("kescol_processor_groupbyattrs_num_non_grouped_metrics"), c.non_grouped);
    // As with traces, the bars in want give the number of output resources, which is also the
    // figure the processor records as groups.
    auto groups = static_cast<int64_t>(std::count(c.want.begin(), c.want.end(), '|')) + (c.want.empty() ? 0 : 1);
    EXPECT_EQ(f.Histogram("kescol_processor_groupbyattrs_metric_groups"), (std::pair<int64_t, int64_t>{1, groups}));
  }
}

// One input metric is split over two resources by k=1 and k=2, so its description and metadata
// have to be copied into two separately created metrics.
TEST(GroupByAttrs, NewMetricCarriesDescriptionAndMetadata) {
  Fixture f({"k"});
  auto out = f.proc().ProcessMetrics(
      Context(), MakeMetrics({{"g", "1", pmetric::MetricTypeGauge, {}, false, {"k=1", "k=2"}}}));
  ASSERT_OK(out);
  // Asserting the length keeps the loop from passing without checking anything when the output is
  // empty, and pins the split into two entries.
  ASSERT_EQ(out->ResourceMetrics().Len(), 2);
  for (auto [rm_i, rm] : out->ResourceMetrics().All()) {
    auto m = rm.ScopeMetrics().At(0).Metrics().At(0);
    EXPECT_EQ(m.Description(), "d-g");
    EXPECT_EQ(Show(m.Metadata()), "{meta=g}");
  }
}

}  // namespace
}  // namespace kes::groupbyattrsprocessor

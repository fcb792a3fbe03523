/*
 * Tests the metric context by parsing statements, running them on records over a tree with one
 * metric of each kind, and reading paths back. Most tests go through UnderTest, which pairs a
 * parser with a factory for records over one chosen metric. The data point test instead resolves a
 * single path and calls its getter and setter directly, because point lists are passed there as
 * values. Records come from a pool, so tests that take one themselves close it when done. The
 * remaining tests cover enum symbols, context names, reuse of pooled records and debug output.
 */
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_testutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktlmetric {
namespace {

using K = TransformContext;
using ctxmetric::testutil::MetricTree;
using ctxtest::Row;

using Pick = pmetric::Metric MetricTree::*;

// Pick is a pointer to a member of MetricTree, so one helper serves every kind of metric:
// `&MetricTree::gauge` makes records whose own paths read the gauge, while the resource and scope
// stay those of the tree.
ctxtest::ContextUnderTest<K> UnderTest(Pick pick, std::vector<ktl::Option<K>> options = {}) {
  auto p = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings(), options);
  // An EXPECT and not an ASSERT, because the fatal gtest macros return without a value and so
  // can't be used in a function that returns one.
  EXPECT_OK(p);
  return {std::move(*p), ctxmetric::testutil::RecordOver<K>([pick](MetricTree& t) {
            return NewTransformContextPtr(t.resource_metrics, t.scope_metrics, t.*pick);
          })};
}

const std::string kTypeError = std::string(ctxmetric::kTypeNotSettable);

// The metric paths by kind of metric. "{P}" is "" and "metric.".
TEST(MetricContextTest, PathTable) {
  // Columns: title, statement to run, expected error text, path to read, shown value. An empty
  // statement means a read only, and an empty path with an empty value leaves out the read back.
  // 4294967298 is 2^32 + 2, so its low 32 bits give temporality 2. The type check comes before the
  // kind check: a gauge ignores an int64 temporality but still refuses a text. Only the metric
  // without data takes even a text as data points. In the metadata row that writes the map into
  // its own entry, the result holds the old contents and not itself.
  const std::vector<std::pair<Pick, std::vector<Row>>> tables = {
      {&MetricTree::sum,
       {
           {"read the name", "", "", "{P}name", "s"},
           {"read the description", "", "", "{P}description", "d"},
           {"read the unit", "", "", "{P}unit", "1"},
           {"name", "set({P}name, \"n\")", "", "{P}name", "n"},
           {"description", "set({P}description, \"x\")", "", "{P}description", "x"},
           {"unit", "set({P}unit, \"By\")", "", "{P}unit", "By"},
           {"name refuses an int", "set({P}name, 1)", "expects string but got int64", "{P}name", "s"},
           {"unit refuses nil", "set({P}unit, nil)", "setting a value to nil is not supported", "{P}unit", "1"},
           {"read the type", "", "", "{P}type", "2"},
           {"the type cannot be set", "set({P}type, METRIC_DATA_TYPE_GAUGE)", kTypeError, "{P}type", "2"},
           {"the type cannot be set to nil", "set({P}type, nil)", kTypeError, "{P}type", "2"},
           {"read the temporality", "", "", "{P}aggregation_temporality", "2"},
           {"temporality", "set({P}aggregation_temporality, AGGREGATION_TEMPORALITY_DELTA)", "",
            "{P}aggregation_temporality", "1"},
           {"temporality keeps the low 32 bits", "set({P}aggregation_temporality, 4294967298)", "",
            "{P}aggregation_temporality", "2"},
           {"temporality refuses a text", "set({P}aggregation_temporality, \"2\")", "expects int64 but got string",
            "{P}aggregation_temporality", "2"},
           {"read monotonic", "", "", "{P}is_monotonic", "true"},
           {"monotonic", "set({P}is_monotonic, false)", "", "{P}is_monotonic", "false"},
           {"monotonic refuses an int", "set({P}is_monotonic, 1)", "expects bool but got int64", "{P}is_monotonic",
            "true"},
           {"read the data points", "", "", "{P}data_points", "pmetric.NumberDataPointSlice"},
           {"data points refuse a text", "set({P}data_points, \"x\")",
            "expects pmetric.NumberDataPointSlice but got string", "", ""},
           {"read the metadata", "", "", "{P}metadata", "{\"a\":\"b\"}"},
           {"read a metadata entry", "", "", "{P}metadata[\"a\"]", "b"},
           {"a metadata entry", "set({P}metadata[\"c\"], 1)", "", "{P}metadata", "{\"a\":\"b\",\"c\":1}"},
           {"metadata from a plain map", "set({P}metadata, {\"x\": true})", "", "{P}metadata", "{\"x\":true}"},
           {"metadata emptied", "set({P}metadata, nil)", "", "{P}metadata", "{}"},
           {"metadata into one of its entries", "set({P}metadata[\"m\"], {P}metadata)", "", "{P}metadata[\"m\"]",
            "{\"a\":\"b\"}"},
           {"padding a list is capped", "set({P}metadata[\"l\"][10000], 1)", "at most 10000 elements",
            "{P}metadata[\"l\"]", "<nil>"},
           {"metadata refuses a text", "set({P}metadata, \"x\")",
            "unsupported type provided for setting a pcommon.Map: string", "{P}metadata", "{\"a\":\"b\"}"},
           {"cache", "set({P}cache[\"k\"], [1])", "", "{P}cache", "{\"k\":[1]}"},
           {"an unknown path", "set({P}size, 1)",
            "segment \"size\" from path \"{P}size\" is not a valid path nor a valid KTL keyword for the metric "
            "context - review collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h to see all valid paths",
            "", ""},
           {"a section after the name", "set({P}name.string, \"x\")",
            "the path section \"string\" was not used by the context", "", ""},
           {"keys on the unit", "set({P}unit[\"a\"], \"x\")", "the keys indexing", "", ""},
       }},
      {&MetricTree::gauge,
       {
           {"read the type", "", "", "{P}type", "1"},
           {"the type stays", "set({P}type, METRIC_DATA_TYPE_SUM)", kTypeError, "{P}type", "1"},
           {"no temporality", "", "", "{P}aggregation_temporality", "<nil>"},
           {"a temporality write changes nothing", "set({P}aggregation_temporality, 2)", "",
            "{P}aggregation_temporality", "<nil>"},
           {"a temporality text still fails", "set({P}aggregation_temporality, \"2\")", "expects int64 but got string",
            "", ""},
           {"not monotonic", "", "", "{P}is_monotonic", "<nil>"},
           {"a monotonic write changes nothing", "set({P}is_monotonic, true)", "", "{P}is_monotonic", "<nil>"},
           {"read the data points", "", "", "{P}data_points", "pmetric.NumberDataPointSlice"},
       }},
      {&MetricTree::histogram,
       {
           {"read the type", "", "", "{P}type", "3"},
           {"read the temporality", "", "", "{P}aggregation_temporality", "1"},
           {"temporality", "set({P}aggregation_temporality, 2)", "", "{P}aggregation_temporality", "2"},
           {"not monotonic", "", "", "{P}is_monotonic", "<nil>"},
           {"a monotonic write changes nothing", "set({P}is_monotonic, true)", "", "{P}is_monotonic", "<nil>"},
           {"monotonic refuses an int", "set({P}is_monotonic, 1)", "expects bool but got int64", "", ""},
           {"read the data points", "", "", "{P}data_points", "pmetric.HistogramDataPointSlice"},
       }},
      {&MetricTree::exp_histogram,
       {
           {"read the type", "", "", "{P}type", "4"},
           {"read the temporality", "", "", "{P}aggregation_temporality", "2"},
           {"temporality", "set({P}aggregation_temporality, 0)", "", "{P}aggregation_temporality", "0"},
           {"read the data points", "", "", "{P}data_points", "pmetric.ExponentialHistogramDataPointSlice"},
       }},
      {&MetricTree::summary,
       {
           {"read the type", "", "", "{P}type", "5"},
           {"no temporality", "", "", "{P}aggregation_temporality", "<nil>"},
           {"read the data points", "", "", "{P}data_points", "pmetric.SummaryDataPointSlice"},
       }},
      {&MetricTree::empty,
       {
           {"read the type", "", "", "{P}type", "0"},
           {"no data points", "", "", "{P}data_points", "<nil>"},
           {"any data points write changes nothing", "set({P}data_points, \"x\")", "", "{P}data_points", "<nil>"},
           {"nil data points change nothing", "set({P}data_points, nil)", "", "{P}data_points", "<nil>"},
           {"no metadata reads an empty map", "", "", "{P}metadata", "{}"},
       }},
  };
  // Each table runs twice, with and without the `metric.` prefix, so both spellings must give the
  // same values and errors. The rows expect the starting values again after earlier writes, so
  // they don't build on each other.
  for (const auto& [pick, rows] : tables) {
    auto c = UnderTest(pick);
    ctxtest::RunRows(c, "", rows);
    ctxtest::RunRows(c, "metric.", rows);
  }
}

TEST(MetricContextTest, ResourceAndScopeTables) {
  // The kind of metric doesn't matter here, as these paths reach only the containers. The two
  // scope prefixes run the same table because they name the same scope.
  auto c = UnderTest(&MetricTree::sum);
  ctxtest::RunResourceTable(c, "resource.");
  ctxtest::RunScopeTable(c, "scope.");
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
}

TEST(MetricContextTest, EnumSymbols) {
  auto c = UnderTest(&MetricTree::sum);
  ctxtest::Tree tree = ctxtest::NewTree();
  K* k = c.new_record(tree);
  // Walks the symbol table itself, so a symbol added there is checked without a change here. The
  // symbol is read like a path and must show its number.
  for (const auto& [symbol, value] : ctxmetric::kMetricSymbols) {
    EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, symbol), std::to_string(value)) << symbol;
  }
  for (const std::string condition :
       {"type == METRIC_DATA_TYPE_SUM", "aggregation_temporality == AGGREGATION_TEMPORALITY_CUMULATIVE"}) {
    // The sum in the tree has type 2 and temporality 2, so both comparisons hold. This shows that
    // a symbol also works as an operand and not just when read alone.
    auto cond = c.parser.ParseCondition(condition);
    ASSERT_OK(cond);
    auto r = cond->Eval(Context(), *k);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.value) << condition;
  }
  // The first is a severity symbol of the log context, and none of the three is known here. The
  // symbol must be refused while parsing, before any record is involved.
  for (const std::string symbol : {"SEVERITY_NUMBER_INFO", "FLAG_NONE", "METRIC_DATA_TYPE_COUNTER"}) {
    auto e = c.parser.ParseCondition("type == " + symbol);
    ASSERT_FALSE(e.ok()) << symbol;
    EXPECT_NE(e.error().Message().find("enum symbol, " + symbol + ", not found"), std::string::npos)
        << e.error().Message();
  }
  // ParseEnum takes a pointer, and null stands for a missing symbol. It must give this error and
  // not read through the pointer.
  const std::string* none = nullptr;
  EXPECT_EQ(ctxmetric::ParseEnum(none).error().Message(), "enum symbol not provided");
  k->Close();
}

// The data points of each kind as a value of the data model, set and read through the path.
TEST(MetricContextTest, DataPointLists) {
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  // Resolves the path without a statement parser, which gives direct access to Get and Set and
  // lets the test pass a whole point list as a value. The same accessor is used below for every
  // kind of metric, so it has to choose the list type from the record at run time.
  auto gs = ctxmetric::testutil::ResolvePath<K>(NewPathParser(), "data_points");
  ASSERT_OK(gs);
  // The metric is passed by value but is only a handle, so writes through the record reach the
  // metric in `t`.
  auto over = [&](pmetric::Metric m) { return NewTransformContextPtr(t.resource_metrics, t.scope_metrics, m); };

  // A read is a live view: a change through it changes the metric.
  K* k = over(t.sum);
  auto v = gs->Get(Context(), *k);
  ASSERT_OK(v);
  // The value carries its slice type, and the null check below confirms that the sum's points come
  // back as number points.
  const auto* points = ctxutil::ObjectAs<pmetric::NumberDataPointSlice>(*v);
  ASSERT_NE(points, nullptr);
  points->At(1).SetIntValue(30);
  EXPECT_EQ(t.sum.Sum().DataPoints().At(1).IntValue(), 30);
  // Onto itself: nothing changes.
  ASSERT_OK(gs->Set(Context(), *k, *v));
  // Source and target are the same list here. A setter that emptied the target before copying
  // would lose both points.
  EXPECT_EQ(t.sum.Sum().DataPoints().Len(), 2);
  k->Close();

  // A gauge takes a sum's points as a copy; the source stays as it is.
  k = over(t.gauge);
  ASSERT_OK(gs->Set(Context(), *k, ctxutil::NewObject(t.sum.Sum().DataPoints())));
  // The gauge now has exactly the sum's two points, so a write replaces the list and doesn't
  // append to it. Gauges and sums share the number point type, which is why this is allowed.
  ASSERT_EQ(t.gauge.Gauge().DataPoints().Len(), 2);
  EXPECT_DOUBLE_EQ(t.gauge.Gauge().DataPoints().At(0).DoubleValue(), 2.5);
  // Changing the copy to 9 must leave 2.5 in the sum, which shows that the points were copied and
  // not shared.
  t.gauge.Gauge().DataPoints().At(0).SetDoubleValue(9);
  EXPECT_DOUBLE_EQ(t.sum.Sum().DataPoints().At(0).DoubleValue(), 2.5);
  k->Close();

  // A histogram refuses a summary's points and keeps its own; nil removes them all.
  k = over(t.histogram);
  Error err = gs->Set(Context(), *k, ctxutil::NewObject(t.summary.Summary().DataPoints()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "expects pmetric.HistogramDataPointSlice but got pmetric.SummaryDataPointSlice");
  // The refused write must leave the list untouched, so the type has to be checked before anything
  // is removed.
  EXPECT_EQ(t.histogram.Histogram().DataPoints().Len(), 1);
  // A default Value is nil. Here it empties the list, whereas a nil written to a text path such as
  // unit is an error.
  ASSERT_OK(gs->Set(Context(), *k, ktl::Value()));
  EXPECT_EQ(t.histogram.Histogram().DataPoints().Len(), 0);
  k->Close();

  // A metric without data takes any list and stays without data.
  k = over(t.empty);
  ASSERT_OK(gs->Set(Context(), *k, ctxutil::NewObject(t.sum.Sum().DataPoints())));
  // The write succeeds, but it must not turn the metric into a sum just because it was given
  // number points.
  EXPECT_EQ(t.empty.Type(), pmetric::MetricTypeEmpty);
  k->Close();
}

TEST(MetricContextTest, TypeWriteFailsAndChangesNothing) {
  auto c = UnderTest(&MetricTree::gauge);
  ctxtest::Tree tree = ctxtest::NewTree();
  K* k = c.new_record(tree);
  Error err = ctxtest::Run(c.parser, *k, "set(type, METRIC_DATA_TYPE_SUM)");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kTypeError);
  // Both the kind and the single point are checked, so an error that came only after the data had
  // been replaced would still be caught.
  EXPECT_EQ(k->GetMetric().Type(), pmetric::MetricTypeGauge);
  EXPECT_EQ(k->GetMetric().Gauge().DataPoints().Len(), 1);
  k->Close();
}

TEST(MetricContextTest, PathsAndCacheOfOtherContexts) {
  auto c = UnderTest(&MetricTree::sum);
  // Each pair is a statement and a part of its error. The cache statements appear twice because
  // the text to replace and the suggested replacement are matched separately. `datapoint` is no
  // context name here, so it is treated as an unknown first segment of a metric path.
  for (const auto& [statement, want] : std::vector<std::pair<std::string, std::string>>{
           {"set(metric, 1)",
            "segment \"metric\" from path \"metric\" is not a valid path nor a valid KTL keyword for the metric "
            "context"},
           {"set(resource.cache[\"x\"], 1)",
            "access to cache must be performed using the same context, please replace \"resource.cache["},
           {"set(resource.cache[\"x\"], 1)", "with \"metric.cache["},
           {"set(scope.cache[\"x\"], 1)", "please replace \"scope.cache["},
           {"set(scope.cache[\"x\"], 1)", "with \"metric.cache["},
           {"set(datapoint.value_int, 1)",
            "segment \"datapoint\" from path \"datapoint.value_int\" is not a valid path nor a valid KTL keyword for "
            "the metric context"},
       }) {
    auto s = c.parser.ParseStatement(statement);
    ASSERT_FALSE(s.ok()) << statement;
    EXPECT_NE(s.error().Message().find(want), std::string::npos) << s.error().Message();
  }
  ctxtest::Tree tree = ctxtest::NewTree();
  K* k = c.new_record(tree);
  // Written without a prefix and read with one, which shows that both spellings reach the same
  // cache map.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"x\"], 1)"));
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "metric.cache[\"x\"]"), "1");
  k->Close();
}

TEST(MetricContextTest, PathContextNames) {
  // The option makes a prefix mandatory. These statements are only parsed, so no record is needed.
  // The bare `name` refused below is accepted by the parser in PathTable, which is built without
  // the option.
  auto c = UnderTest(&MetricTree::sum, {EnablePathContextNames()});
  for (const std::string ok : {"set(metric.name, \"a\")", "set(instrumentation_scope.name, \"a\")",
                               "set(scope.name, \"a\")", "set(resource.attributes[\"a\"], 1)",
                               "set(metric.cache[\"a\"], 1)", "set(metric.cache[\"a\"], kescol.client.addr)"}) {
    EXPECT_OK(c.parser.ParseStatement(ok)) << ok;
  }
  auto s = c.parser.ParseStatement("set(name, \"a\")");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("missing context name for path \"name\""), std::string::npos)
      << s.error().Message();
}

// A reused record holds nothing of the previous metric: neither its cache nor its views.
TEST(MetricContextTest, PooledRecordsStartEmpty) {
  auto c = UnderTest(&MetricTree::sum);
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  K* k = NewTransformContextPtr(t.resource_metrics, t.scope_metrics, t.sum);
  // Leaves a nested map in the cache, so there is something that could leak into the next use of
  // the record.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"left\"], {\"over\": 1})"));
  k->Close();
  bool option_ran = false;
  // The flag becomes true only if the option ran and found the cache empty at that moment, so the
  // record must already be clean when options are applied.
  K* again = NewTransformContextPtr(t.resource_metrics, t.scope_metrics, t.gauge,
                                    {[&](K& r) { option_ran = r.GetCache().Len() == 0; }});
  // Compares addresses only. Closing and taking on the same thread has to yield the same record,
  // otherwise the checks below would say nothing about reuse.
  EXPECT_EQ(again, k);
  EXPECT_TRUE(option_ran);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "cache"), "{}");
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "name"), "g");
  // The tree's scope holds six metrics: sum, gauge, histogram, exponential histogram, summary and
  // the one without data. The record sees the whole list and not just its own metric.
  EXPECT_EQ(again->GetMetrics().Len(), 6);
  again->Close();
}

// The record in a debug entry: "resource", "scope", "metric" and "cache", in that order.
TEST(MetricContextTest, DebugRendering) {
  auto c = UnderTest(&MetricTree::gauge);
  ctxtest::Tree tree = ctxtest::NewTree();
  K* k = c.new_record(tree);
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"c\"], [1, \"x\"])"));
  // The comparison depends on key order, since ordered_json keeps insertion order. The type is
  // written as the word Gauge and not as the number 1 that the path gives, and a value's key
  // follows its kind: value_int for the point's 7, value_double for the exemplar's 1.5.
  EXPECT_EQ(ctxtest::Render(*k), nlohmann::ordered_json::parse(R"({
    "resource": {"attributes": {"host": "h1", "n": 7}, "dropped_attribute_count": 5},
    "scope": {"attributes": {"s": "v"}, "dropped_attribute_count": 2, "name": "lib", "version": "1.0"},
    "metric": {"description": "", "name": "g", "unit": "", "type": "Gauge", "metadata": {}, "datapoints": [
      {"attributes": {"p": "v"},
       "exemplars": [{"filtered_attributes": {"e": "x"}, "span_id": "a1a2a3a4a5a6a7a8", "time_unix_nano": 300,
                      "trace_id": "0102030405060708090a0b0c0d0e0f10", "value_double": 1.5}],
       "flags": 1, "start_time_unix_nano": 100, "time_unix_nano": 200, "value_int": 7}]},
    "cache": {"c": [1, "x"]}})"));
  k->Close();
}

}  // namespace
}  // namespace kes::ktlmetric

/*
 * Runs statements and value expressions of the exemplar context over records built from a small
 * metric tree, and compares what a path reads back with an expected text. UnderTest joins a parser
 * to a function that makes records; the table tests hand that pair to the shared runners, while
 * the other tests mostly build the tree and take the record themselves. Records come from a pool,
 * so a test that takes one also closes it, and the tree behind the record is kept alive until
 * then.
 */
#include "collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_testutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktlexemplar {
namespace {

using K = TransformContext;
using ctxmetric::testutil::MetricTree;
using ctxtest::Row;

// The gauge point's exemplar with its point, or the histogram point's.
K* GaugeExemplar(MetricTree& t) {
  // The expected texts of the gauge tests come from this point and its exemplar: start time 100,
  // time 200 and int value 7 on the point, time 300 and double value 1.5 on the exemplar.
  const auto p = t.gauge.Gauge().DataPoints().At(0);
  return NewTransformContextPtr(t.resource_metrics, t.scope_metrics, t.gauge, p, p.Exemplars().At(0));
}
K* HistogramExemplar(MetricTree& t) {
  // This exemplar has the int value 2 and no ids, and its point has a count of 4 but no single
  // value, so it covers the cases the gauge exemplar cannot.
  const auto p = t.histogram.Histogram().DataPoints().At(0);
  return NewTransformContextPtr(t.resource_metrics, t.scope_metrics, t.histogram, p, p.Exemplars().At(0));
}

// With no options a path works with or without its context prefix; passing EnablePathContextNames
// makes the prefix required. The record maker is wrapped, not called, so a record is made only
// once a tree is supplied through new_record.
ctxtest::ContextUnderTest<K> UnderTest(std::function<K*(MetricTree&)> make,
                                       std::vector<ktl::Option<K>> options = {}) {
  auto p = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings(), options);
  EXPECT_OK(p);
  return {std::move(*p), ctxmetric::testutil::RecordOver<K>(std::move(make))};
}

// 32 digits stand for the 16 bytes of a trace id, and the 16 digits below for the 8 bytes of a
// span id. The bytes within each id all differ, so a dropped or swapped byte would change the
// text.
const std::string kTraceHex = "0102030405060708090a0b0c0d0e0f10";
const std::string kSpanHex = "a1a2a3a4a5a6a7a8";

// "{P}" is "" and "exemplar.".
TEST(ExemplarContextTest, PathTable) {
  // The columns are the row's name, a statement to run (empty for a plain read), a part of the
  // expected error (empty for success), the path read afterwards and its expected text. Rows must
  // not see each other's writes: one row stores -2 as the time, and the next expects 300 again. A
  // refused write must leave the old value in place, which is why the error rows read the path
  // too. The int and double values share one slot, so setting the int to 7 makes the double read
  // 0.
  const std::vector<Row> rows = {
      {"read the time", "", "", "{P}time_unix_nano", "300"},
      {"time keeps the bit pattern", "set({P}time_unix_nano, -2)", "", "{P}time_unix_nano", "-2"},
      {"time refuses a float", "set({P}time_unix_nano, 1.0)", "expects int64 but got float64", "{P}time_unix_nano",
       "300"},
      {"time from the point's start time", "set({P}time, datapoint.start_time)", "", "{P}time_unix_nano", "100"},
      {"time refuses a text", "set({P}time, \"x\")", "expects time.Time but got string", "{P}time_unix_nano", "300"},
      {"read the double value", "", "", "{P}double_value", "1.5"},
      {"no int value reads 0", "", "", "{P}int_value", "0"},
      {"an int switches the value", "set({P}int_value, 7)", "", "{P}int_value", "7"},
      {"then the double reads 0", "set({P}int_value, 7)", "", "{P}double_value", "0"},
      {"double refuses an int", "set({P}double_value, 1)", "expects float64 but got int64", "{P}double_value", "1.5"},
      {"int refuses nil", "set({P}int_value, nil)", "setting a value to nil is not supported", "{P}double_value",
       "1.5"},
      {"read the attributes", "", "", "{P}filtered_attributes", "{\"e\":\"x\"}"},
      {"read an attribute", "", "", "{P}filtered_attributes[\"e\"]", "x"},
      {"read an absent attribute", "", "", "{P}filtered_attributes[\"k\"]", "<nil>"},
      {"an attribute is created", "set({P}filtered_attributes[\"k\"], 1)", "", "{P}filtered_attributes[\"k\"]", "1"},
      {"attributes emptied", "set({P}filtered_attributes, nil)", "", "{P}filtered_attributes", "{}"},
      {"attributes refuse an int", "set({P}filtered_attributes, 1)",
       "unsupported type provided for setting a pcommon.Map: int64", "{P}filtered_attributes", "{\"e\":\"x\"}"},
      {"read the trace id text", "", "", "{P}trace_id.string", kTraceHex},
      {"read the span id text", "", "", "{P}span_id.string", kSpanHex},
      {"read the trace id", "", "", "{P}trace_id", kTraceHex},
      {"trace id text in upper case", "set({P}trace_id.string, \"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\")", "",
       "{P}trace_id.string", std::string(32, 'f')},
      {"trace id text of 31 digits", "set({P}trace_id.string, \"" + std::string(31, 'a') + "\")",
       "trace ids must be 32 hex characters", "{P}trace_id.string", kTraceHex},
      {"trace id text with a bad digit", "set({P}trace_id.string, \"" + std::string(31, 'a') + "x\")",
       "invalid byte", "{P}trace_id.string", kTraceHex},
      {"trace id refuses a text", "set({P}trace_id, \"" + kTraceHex + "\")",
       "expects pcommon.TraceID but got string", "{P}trace_id.string", kTraceHex},
      {"span id onto itself", "set({P}span_id, {P}span_id)", "", "{P}span_id.string", kSpanHex},
      {"span id text of 15 digits", "set({P}span_id.string, \"" + std::string(15, 'a') + "\")",
       "span ids must be 16 hex characters", "{P}span_id.string", kSpanHex},
      {"span id text", "set({P}span_id.string, \"00000000000000ff\")", "", "{P}span_id.string", "00000000000000ff"},
      {"span id refuses a trace id", "set({P}span_id, {P}trace_id)", "expects pcommon.SpanID but got pcommon.TraceID",
       "{P}span_id.string", kSpanHex},
      {"an unknown id section", "set({P}span_id.hex, \"a\")",
       "segment \"hex\" from path \"{P}span_id.hex\" is not a valid path nor a valid KTL keyword for the exemplar "
       "context - review collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h to see all valid paths",
       "", ""},
      {"an unknown path", "set({P}value, 1)",
       "segment \"value\" from path \"{P}value\" is not a valid path nor a valid KTL keyword for the exemplar "
       "context",
       "", ""},
      {"keys on the time", "set({P}time[\"a\"], 1)", "the keys indexing", "", ""},
      {"the owning point's value", "", "", "datapoint.value_int", "7"},
      {"the owning point's exemplars", "", "", "datapoint.exemplars", "pmetric.ExemplarSlice"},
      {"the owning point's time", "", "", "datapoint.time_unix_nano", "200"},
      {"the owning point's count", "", "", "datapoint.count", "<nil>"},
      {"a data point write keeps its kind check", "set(datapoint.count, 1)",
       "unsupported data point type: pmetric.NumberDataPoint", "", ""},
      {"a data point path error names its context", "set(datapoint.foo, 1)",
       "segment \"foo\" from path \"datapoint.foo\" is not a valid path nor a valid KTL keyword for the datapoint "
       "context",
       "", ""},
      {"the metric's name", "", "", "metric.name", "g"},
      {"the cache of the data point context", "set(datapoint.cache[\"a\"], 1)", "please replace \"datapoint.cache[",
       "", ""},
      {"the cache of the own context proposed", "set(datapoint.cache[\"a\"], 1)", "with \"exemplar.cache[", "", ""},
      {"the own cache", "set(exemplar.cache[\"a\"], 1)", "", "cache", "{\"a\":1}"},
  };
  auto c = UnderTest(GaugeExemplar);
  ctxtest::RunRows(c, "", rows);
  // The second run needs the same results with the prefix spelled out. Rows without the
  // placeholder, such as those on datapoint paths, simply run twice with the same text.
  ctxtest::RunRows(c, "exemplar.", rows);
  // The mirror image of the gauge rows: here the int value is the one present, so the double reads
  // 0. Missing ids read as 32 zero digits and not as nil.
  ctxtest::RunRows(UnderTest(HistogramExemplar), "",
                   {
                       {"read the int value", "", "", "int_value", "2"},
                       {"no double value reads 0", "", "", "double_value", "0"},
                       {"an exemplar without ids reads zeros", "", "", "trace_id.string", std::string(32, '0')},
                       {"the owning histogram point has no value", "", "", "datapoint.value_double", "<nil>"},
                       {"the owning histogram point's count", "", "", "datapoint.count", "4"},
                   });
}

TEST(ExemplarContextTest, ResourceAndScopeTables) {
  // One scope table runs under both scope prefixes, so the two names have to give the same reads,
  // writes and errors.
  auto c = UnderTest(GaugeExemplar);
  ctxtest::RunResourceTable(c, "resource.");
  ctxtest::RunScopeTable(c, "scope.");
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
}

// A bare upper-case word on the right side is looked up as an enum symbol, and that lookup belongs
// to the exemplar context even when the left side is a datapoint or metric path. So all three
// conditions must fail, whichever context the path comes from.
TEST(ExemplarContextTest, NoEnumSymbols) {
  auto c = UnderTest(GaugeExemplar);
  for (const std::string condition :
       {"datapoint.flags == FLAG_NO_RECORDED_VALUE", "metric.type == METRIC_DATA_TYPE_GAUGE", "int_value == X"}) {
    auto cond = c.parser.ParseCondition(condition);
    // This has to be the fatal form of the check, because the next line reads the error, which
    // exists only when parsing failed.
    ASSERT_FALSE(cond.ok()) << condition;
    EXPECT_NE(cond.error().Message().find("exemplar context does not support enums"), std::string::npos)
        << cond.error().Message();
  }
}

TEST(ExemplarContextTest, PathContextNames) {
  // With this option the exemplar's own paths need their prefix as well, as the last check on the
  // bare time path shows.
  auto c = UnderTest(GaugeExemplar, {EnablePathContextNames()});
  ctxtest::Tree tree = ctxtest::NewTree();
  K* k = c.new_record(tree);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "exemplar.time_unix_nano"), "300");
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "datapoint.time_unix_nano"), "200");
  // These names are only parsed, not evaluated: the point is that each prefix is known to the
  // parser, so no request data is needed for the client address.
  for (const std::string ok :
       {"metric.name", "scope.name", "instrumentation_scope.name", "resource.attributes", "kescol.client.addr"}) {
    EXPECT_OK(c.parser.ParseValueExpression(ok)) << ok;
  }
  EXPECT_FALSE(c.parser.ParseValueExpression("time_unix_nano").ok());
  k->Close();
}

// Replacing the owning point's exemplars or the metric's points from the exemplar context: the held
// exemplar and point go on as copies apart from the telemetry when the write removes them.
TEST(ExemplarContextTest, ListWritesKeepTheHeldItemsValid) {
  auto c = UnderTest(GaugeExemplar);
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  // A second handle on the same point, apart from the record, to tell whether a write made through
  // the context reached the telemetry.
  const auto point = t.gauge.Gauge().DataPoints().At(0);
  K* k = GaugeExemplar(t);
  // Writing the list onto itself must not cut the record off from its exemplar: the 5 set next has
  // to show up through the separate handle.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(datapoint.exemplars, datapoint.exemplars)"));
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(int_value, 5)"));
  EXPECT_EQ(point.Exemplars().At(0).IntValue(), 5);
  // Now the exemplar really leaves the list. The telemetry shows none, yet the record still reads
  // the 5 written before, and the attribute set next lands beside the existing one in the detached
  // copy.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(datapoint.exemplars, nil)"));
  EXPECT_EQ(point.Exemplars().Len(), 0);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "int_value"), "5");
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(filtered_attributes[\"k\"], \"v\")"));
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "filtered_attributes"), "{\"e\":\"x\",\"k\":\"v\"}");
  // The same check one level up: the owning point leaves the metric. From here on the test reads
  // through the record only, as the separate handle refers to an item that was removed.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(metric.data_points, nil)"));
  EXPECT_EQ(t.gauge.Gauge().DataPoints().Len(), 0);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "datapoint.value_int"), "7");
  // The detached point takes writes as well as reads, so later statements on the same record see 8
  // instead of 7.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(datapoint.value_int, 8)"));
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "datapoint.value_int"), "8");
  // Detaching the point must leave the exemplar held by the record as it was, including its time.
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "time_unix_nano"), "300");
  k->Close();
}

// A reused record holds nothing of the previous exemplar: neither its cache nor its views.
TEST(ExemplarContextTest, PooledRecordsStartEmpty) {
  auto c = UnderTest(GaugeExemplar);
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  K* k = GaugeExemplar(t);
  // Leaves an entry behind on purpose, so that a cache not emptied on Close would show up in the
  // next record.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"left\"], \"over\")"));
  k->Close();
  K* again = HistogramExemplar(t);
  // Confirms that the pool handed back the very same record; with a fresh one, the checks below
  // would prove nothing about reuse.
  EXPECT_EQ(again, k);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "cache"), "{}");
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "int_value"), "2");
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "datapoint.count"), "4");
  again->Close();
}

// The record in a debug entry: "exemplar" comes between "datapoint" and "cache"; an exemplar
// handed over without its point writes "datapoint" as an object without entries.
TEST(ExemplarContextTest, DebugRendering) {
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  K* k = HistogramExemplar(t);
  // Parsed as ordered JSON, where two objects are equal only if their keys come in the same order.
  // The comparison therefore fixes the order of the fields as well as their values.
  const auto golden = nlohmann::ordered_json::parse(R"({
    "resource": {"attributes": {"host": "h1", "n": 7}, "dropped_attribute_count": 5},
    "scope": {"attributes": {"s": "v"}, "dropped_attribute_count": 2, "name": "lib", "version": "1.0"},
    "metric": {"description": "", "name": "h", "unit": "", "type": "Histogram", "metadata": {},
               "aggregation_temporality": "Delta", "datapoints": [
      {"attributes": {}, "bucket_counts": [1, 2, 1], "count": 4,
       "exemplars": [{"filtered_attributes": {}, "span_id": "0000000000000000", "time_unix_nano": 0,
                      "trace_id": "00000000000000000000000000000000", "value_int": 2}],
       "explicit_bounds": [1.0, 2.0], "flags": 0, "max": 0, "min": 0, "start_time_unix_nano": 0, "sum": 10,
       "time_unix_nano": 0}]},
    "datapoint": {"attributes": {}, "bucket_counts": [1, 2, 1], "count": 4,
       "exemplars": [{"filtered_attributes": {}, "span_id": "0000000000000000", "time_unix_nano": 0,
                      "trace_id": "00000000000000000000000000000000", "value_int": 2}],
       "explicit_bounds": [1.0, 2.0], "flags": 0, "max": 0, "min": 0, "start_time_unix_nano": 0, "sum": 10,
       "time_unix_nano": 0},
    "exemplar": {"filtered_attributes": {}, "span_id": "0000000000000000", "time_unix_nano": 0,
                 "trace_id": "00000000000000000000000000000000", "value_int": 2},
    "cache": {}})");
  EXPECT_EQ(ctxtest::Render(*k), golden);
  k->Close();

  const auto ex = t.gauge.Gauge().DataPoints().At(0).Exemplars().At(0);
  // A default-made data point refers to no telemetry, so the renderer has to cope with a missing
  // owner and still write the exemplar, here with its double value 1.5.
  k = NewTransformContextPtr(t.resource_metrics, t.scope_metrics, t.gauge, DataPoint(), ex);
  const auto entry = ctxtest::Render(*k);
  // The keys are gathered in the order they were written, so this check also catches an entry that
  // has moved.
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"resource", "scope", "metric", "datapoint", "exemplar", "cache"}));
  EXPECT_EQ(entry["datapoint"], nlohmann::ordered_json::object());
  EXPECT_EQ(entry["exemplar"]["value_double"], 1.5);
  k->Close();
}

}  // namespace
}  // namespace kes::ktlexemplar

/*
 * Checks that reads and writes through KTL paths reach the data point, metric, resource and scope
 * that one record holds. The helpers pick a metric and one of its points from a test tree, put
 * both into a pooled record and pair a record factory with a parser; tables of statements then run
 * against that pair. Other tests resolve single paths without a statement, to tell live views from
 * copies, or follow a held point while the list it came from is replaced. Each test that takes a
 * record itself closes it while the tree behind it is still alive.
 */
#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_testutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktldatapoint {
namespace {

using K = TransformContext;
using ctxmetric::testutil::MetricTree;
using ctxtest::Row;

// Which point of the tree a record holds.
enum class Point { kNumberInt, kNumberDouble, kHistogram, kExpHistogram, kSummary, kNone };

// Returns a handle to the first point of the metric that p selects, not a detached copy: a write
// through the record shows up in the tree. The gauge's first point carries an int (7) and the
// sum's first point a double (2.5), which is how the two number kinds are told apart although both
// are number data points. kNone gives a default DataPoint, the variant's empty state.
DataPoint PointOf(const MetricTree& t, Point p) {
  switch (p) {
    case Point::kNumberInt: return t.gauge.Gauge().DataPoints().At(0);
    case Point::kNumberDouble: return t.sum.Sum().DataPoints().At(0);
    case Point::kHistogram: return t.histogram.Histogram().DataPoints().At(0);
    case Point::kExpHistogram: return t.exp_histogram.ExponentialHistogram().DataPoints().At(0);
    case Point::kSummary: return t.summary.Summary().DataPoints().At(0);
    case Point::kNone: return DataPoint();
  }
  // The switch covers each enumerator and has no default, so a compiler can warn when a new kind
  // is added. This return is for a value outside the enumerators, where running off the end of the
  // function would be undefined behaviour.
  return DataPoint();
}

// Has to stay in step with PointOf: for the same p both must name the same metric, otherwise a
// record would hold a point that its metric does not contain. kNone pairs the missing point with
// the tree's empty metric.
pmetric::Metric MetricOf(const MetricTree& t, Point p) {
  switch (p) {
    case Point::kNumberInt: return t.gauge;
    case Point::kNumberDouble: return t.sum;
    case Point::kHistogram: return t.histogram;
    case Point::kExpHistogram: return t.exp_histogram;
    case Point::kSummary: return t.summary;
    case Point::kNone: return t.empty;
  }
  // Reached only for a value that is no enumerator; it gives the same result as kNone, matching
  // the last return of PointOf.
  return t.empty;
}

// Takes a record from the pool, so the caller owes it one Close. The record refers to the
// telemetry in t, which therefore has to outlive it.
K* RecordOf(MetricTree& t, Point p) {
  return NewTransformContextPtr(t.resource_metrics, t.scope_metrics, MetricOf(t, p), PointOf(t, p));
}

// Bundles a parser for the data point context with a factory that makes records for p. The options
// go to the parser alone; PathContextNames uses them to make path prefixes compulsory, while the
// other tests keep the default, where `datapoint.` may be left out.
ctxtest::ContextUnderTest<K> UnderTest(Point p, std::vector<ktl::Option<K>> options = {}) {
  auto parser = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings(), options);
  // The fatal assertions of gtest return from the enclosing function and so need a void one; this
  // helper returns a value and uses the non-fatal form.
  EXPECT_OK(parser);
  // The lambda runs later, when a test asks for a record, so p is captured by value: a reference
  // would dangle once this function has returned.
  return {std::move(*parser), ctxmetric::testutil::RecordOver<K>([p](MetricTree& t) { return RecordOf(t, p); })};
}

// Expects("int64", "string") gives "expects int64 but got string". The same wording serves two
// failures: a value of the wrong type, and a point of the wrong kind, as in Expects(kHist,
// kNumber). Which pair of names appears in the message thus shows which test came first. The
// explicit std::string conversions are needed because a string_view cannot be appended to a
// literal with +.
std::string Expects(std::string_view want, std::string_view got) {
  return "expects " + std::string(want) + " but got " + std::string(got);
}
// Type names as they appear in error messages. This one stands for int and double points alike,
// since both are the same type and differ only in the value they carry.
const std::string kNumber = "pmetric.NumberDataPoint";
const std::string kHist = "pmetric.HistogramDataPoint";
const std::string kExp = "pmetric.ExponentialHistogramDataPoint";
// No clash with Point::kSummary: Point is a scoped enum, so its enumerators need the qualifier.
const std::string kSummary = "pmetric.SummaryDataPoint";
// Expected for a nil value, and also when value_int, bucket_counts or positive.bucket_counts is
// written on a record without a point. Attributes and times report an unsupported data point type
// in that second case.
const std::string kNilValue = "setting a value to nil is not supported";

// Every path on every kind of point: what a read yields, what a write does, and which of the two
// tests (value or kind of point) decides the error when both are wrong. "{P}" is "" and
// "datapoint.".
TEST(DataPointContextTest, PathTableByKindOfPoint) {
  // A row gives a name, a statement, a part of the expected error, a path, and the text its value
  // is shown as. Rows do not build on each other: the row that reads the int as 0 repeats the
  // write of the double. Several refused writes are followed by a read of the old value, so a
  // partial write would show. Writing 4294967295 to scale sets the low 32 bits, which read as -1
  // when signed; -1 in bucket_counts keeps its 64 bits and shows as 18446744073709551615, as these
  // counts are unsigned.
  const std::vector<std::pair<Point, std::vector<Row>>> tables = {
      {Point::kNumberInt,
       {
           {"read the attributes", "", "", "{P}attributes", "{\"p\":\"v\"}"},
           {"read an attribute", "", "", "{P}attributes[\"p\"]", "v"},
           {"read an absent attribute", "", "", "{P}attributes[\"absent\"]", "<nil>"},
           {"an attribute is created", "set({P}attributes[\"a\"], 1)", "", "{P}attributes", "{\"a\":1,\"p\":\"v\"}"},
           {"attributes emptied", "set({P}attributes, nil)", "", "{P}attributes", "{}"},
           {"attributes refuse a text", "set({P}attributes, \"x\")",
            "unsupported type provided for setting a pcommon.Map: string", "{P}attributes", "{\"p\":\"v\"}"},
           {"attributes onto themselves", "set({P}attributes, {P}attributes)", "", "{P}attributes", "{\"p\":\"v\"}"},
           {"attributes into one of their entries", "set({P}attributes[\"copy\"], {P}attributes)", "",
            "{P}attributes", "{\"copy\":{\"p\":\"v\"},\"p\":\"v\"}"},
           {"padding a list is capped", "set({P}attributes[\"l\"][10000], 1)", "at most 10000 elements",
            "{P}attributes[\"l\"]", "<nil>"},
           {"read the start time", "", "", "{P}start_time_unix_nano", "100"},
           {"read the time", "", "", "{P}time_unix_nano", "200"},
           {"time keeps the bit pattern", "set({P}time_unix_nano, -1)", "", "{P}time_unix_nano", "-1"},
           {"time from the start time", "set({P}time, {P}start_time)", "", "{P}time_unix_nano", "100"},
           {"start time from the time", "set({P}start_time, {P}time)", "", "{P}start_time_unix_nano", "200"},
           {"time refuses an int", "set({P}time, 5)", Expects("time.Time", "int64"), "{P}time_unix_nano", "200"},
           {"start time refuses a float", "set({P}start_time_unix_nano, 1.5)", Expects("int64", "float64"),
            "{P}start_time_unix_nano", "100"},
           {"read the int value", "", "", "{P}value_int", "7"},
           {"no double value reads 0", "", "", "{P}value_double", "0"},
           {"a double switches the value", "set({P}value_double, 1.5)", "", "{P}value_double", "1.5"},
           {"then the int reads 0", "set({P}value_double, 1.5)", "", "{P}value_int", "0"},
           {"value_double refuses an int", "set({P}value_double, 5)", Expects("float64", "int64"), "{P}value_int",
            "7"},
           {"value_int refuses nil", "set({P}value_int, nil)", kNilValue, "{P}value_int", "7"},
           {"read the exemplars", "", "", "{P}exemplars", "pmetric.ExemplarSlice"},
           {"exemplars refuse a text", "set({P}exemplars, \"x\")", Expects("pmetric.ExemplarSlice", "string"), "",
            ""},
           {"read the flags", "", "", "{P}flags", "1"},
           {"flags keep the low 32 bits", "set({P}flags, 4294967297)", "", "{P}flags", "1"},
           {"flags from a symbol", "set({P}flags, FLAG_NONE)", "", "{P}flags", "0"},
           {"no count", "", "", "{P}count", "<nil>"},
           {"count: the kind fails", "set({P}count, 1)", "unsupported data point type: " + kNumber, "", ""},
           {"count: the value is tested first", "set({P}count, \"x\")", Expects("int64", "string"), "", ""},
           {"no sum", "", "", "{P}sum", "<nil>"},
           {"sum: the kind fails", "set({P}sum, 5.0)", "unsupported data point type: " + kNumber, "", ""},
           {"sum: the value is tested first", "set({P}sum, 5)", Expects("float64", "int64"), "", ""},
           {"no bucket counts", "", "", "{P}bucket_counts", "<nil>"},
           {"bucket counts: the kind is tested first", "set({P}bucket_counts, \"x\")", Expects(kHist, kNumber), "",
            ""},
           {"bounds: the kind is tested first", "set({P}explicit_bounds, [1.0])", Expects(kHist, kNumber), "", ""},
           {"no scale", "", "", "{P}scale", "<nil>"},
           {"scale: the kind fails", "set({P}scale, 1)", Expects(kExp, kNumber), "", ""},
           {"scale: the value is tested first", "set({P}scale, \"x\")", Expects("int64", "string"), "", ""},
           {"zero count: the kind fails", "set({P}zero_count, 1)", Expects(kExp, kNumber), "", ""},
           {"no positive buckets", "", "", "{P}positive", "<nil>"},
           {"positive: the value is tested first", "set({P}positive, 1)",
            Expects("pmetric.ExponentialHistogramDataPointBuckets", "int64"), "", ""},
           {"positive offset: the kind fails", "set({P}positive.offset, 1)", Expects(kExp, kNumber), "", ""},
           {"negative offset: the value is tested first", "set({P}negative.offset, 1.5)", Expects("int64", "float64"),
            "", ""},
           {"positive counts: the kind is tested first", "set({P}positive.bucket_counts, \"x\")",
            Expects(kExp, kNumber), "", ""},
           {"no quantiles", "", "", "{P}quantile_values", "<nil>"},
           {"quantiles: the kind is tested first", "set({P}quantile_values, nil)", Expects(kSummary, kNumber), "",
            ""},
           {"an unknown path", "set({P}foo, 1)",
            "segment \"foo\" from path \"{P}foo\" is not a valid path nor a valid KTL keyword for the datapoint "
            "context - review collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h to see all valid paths",
            "", ""},
           {"an unknown bucket field", "set({P}positive.bucket, 1)",
            "segment \"bucket\" from path \"{P}positive.bucket\" is not a valid path nor a valid KTL keyword for the "
            "datapoint context",
            "", ""},
           {"a section after count", "set({P}count.total, 1)", "the path section \"total\" was not used", "", ""},
           {"keys on count", "set({P}count[\"x\"], 1)", "the keys indexing", "", ""},
           {"keys on positive", "set({P}positive[\"x\"], 1)", "the keys indexing", "", ""},
       }},
      {Point::kNumberDouble,
       {
           {"read the double value", "", "", "{P}value_double", "2.5"},
           {"no int value reads 0", "", "", "{P}value_int", "0"},
           {"an int switches the value", "set({P}value_int, 7)", "", "{P}value_int", "7"},
           {"then the double reads 0", "set({P}value_int, 7)", "", "{P}value_double", "0"},
       }},
      {Point::kHistogram,
       {
           {"read the count", "", "", "{P}count", "4"},
           {"count keeps the bit pattern", "set({P}count, -1)", "", "{P}count", "-1"},
           {"read the sum", "", "", "{P}sum", "10"},
           {"sum", "set({P}sum, 5.0)", "", "{P}sum", "5"},
           {"sum refuses an int", "set({P}sum, 5)", Expects("float64", "int64"), "{P}sum", "10"},
           {"read the bucket counts", "", "", "{P}bucket_counts", "[1 2 1]"},
           {"bucket counts from ints", "set({P}bucket_counts, [1, 2, 3])", "", "{P}bucket_counts", "[1 2 3]"},
           {"bucket counts keep the bit pattern", "set({P}bucket_counts, [-1])", "", "{P}bucket_counts",
            "[18446744073709551615]"},
           {"bucket counts refuse a float", "set({P}bucket_counts, [1, 1.5])", "invalid value type provided",
            "{P}bucket_counts", "[1 2 1]"},
           {"bucket counts emptied", "set({P}bucket_counts, nil)", "", "{P}bucket_counts", "[]"},
           {"bucket counts from their own copy", "set({P}bucket_counts, {P}bucket_counts)", "", "{P}bucket_counts",
            "[1 2 1]"},
           {"bounds from their own copy", "set({P}explicit_bounds, {P}explicit_bounds)", "", "{P}explicit_bounds",
            "[1 2]"},
           {"read the bounds", "", "", "{P}explicit_bounds", "[1 2]"},
           {"bounds refuse ints", "set({P}explicit_bounds, [1, 2])", "invalid value type provided",
            "{P}explicit_bounds", "[1 2]"},
           {"bounds from floats", "set({P}explicit_bounds, [1.0, 3.5])", "", "{P}explicit_bounds", "[1 3.5]"},
           {"read the exemplars", "", "", "{P}exemplars", "pmetric.ExemplarSlice"},
           {"no int value", "", "", "{P}value_int", "<nil>"},
           {"value_int: the kind fails", "set({P}value_int, 1)", Expects(kNumber, kHist), "", ""},
           {"value_int: the value is tested first", "set({P}value_int, \"x\")", Expects("int64", "string"), "", ""},
           {"scale: the kind fails", "set({P}scale, 1)", Expects(kExp, kHist), "", ""},
           {"quantiles: the kind fails", "set({P}quantile_values, nil)", Expects(kSummary, kHist), "", ""},
           {"flags", "set({P}flags, FLAG_NO_RECORDED_VALUE)", "", "{P}flags", "1"},
       }},
      {Point::kExpHistogram,
       {
           {"read the scale", "", "", "{P}scale", "2"},
           {"scale keeps the low 32 bits as signed", "set({P}scale, 4294967295)", "", "{P}scale", "-1"},
           {"read the zero count", "", "", "{P}zero_count", "1"},
           {"zero count", "set({P}zero_count, 3)", "", "{P}zero_count", "3"},
           {"read the positive buckets", "", "", "{P}positive", "pmetric.ExponentialHistogramDataPointBuckets"},
           {"read the positive offset", "", "", "{P}positive.offset", "3"},
           {"read the negative offset", "", "", "{P}negative.offset", "-1"},
           {"read the positive counts", "", "", "{P}positive.bucket_counts", "[4 5]"},
           {"read the negative counts", "", "", "{P}negative.bucket_counts", "[6]"},
           {"positive from negative: the offset", "set({P}positive, {P}negative)", "", "{P}positive.offset", "-1"},
           {"positive from negative: the counts", "set({P}positive, {P}negative)", "", "{P}positive.bucket_counts",
            "[6]"},
           {"positive onto itself", "set({P}positive, {P}positive)", "", "{P}positive.bucket_counts", "[4 5]"},
           {"positive refuses nil", "set({P}positive, nil)", kNilValue, "{P}positive.offset", "3"},
           {"positive offset", "set({P}positive.offset, 7)", "", "{P}positive.offset", "7"},
           {"negative counts", "set({P}negative.bucket_counts, [1, 2])", "", "{P}negative.bucket_counts", "[1 2]"},
           {"positive counts from the negative ones", "set({P}positive.bucket_counts, {P}negative.bucket_counts)", "",
            "{P}positive.bucket_counts", "[6]"},
           {"read the sum never set", "", "", "{P}sum", "0"},
           {"sum", "set({P}sum, 2.5)", "", "{P}sum", "2.5"},
           {"read the count", "", "", "{P}count", "0"},
           {"bucket counts: the kind fails", "set({P}bucket_counts, [1])", Expects(kHist, kExp), "", ""},
           {"no bounds", "", "", "{P}explicit_bounds", "<nil>"},
       }},
      {Point::kSummary,
       {
           {"read the count", "", "", "{P}count", "2"},
           {"read the sum", "", "", "{P}sum", "3"},
           {"sum", "set({P}sum, 4.5)", "", "{P}sum", "4.5"},
           {"read the quantiles", "", "", "{P}quantile_values", "pmetric.SummaryDataPointValueAtQuantileSlice"},
           {"quantiles refuse a text", "set({P}quantile_values, \"x\")",
            Expects("pmetric.SummaryDataPointValueAtQuantileSlice", "string"), "", ""},
           {"no exemplars", "", "", "{P}exemplars", "<nil>"},
           {"exemplars: the kind is tested first", "set({P}exemplars, nil)",
            "unsupported data point type: " + kSummary, "", ""},
           {"no bucket counts", "", "", "{P}bucket_counts", "<nil>"},
           {"bucket counts: the kind fails", "set({P}bucket_counts, [1])", Expects(kHist, kSummary), "", ""},
           {"value_double: the kind fails", "set({P}value_double, 1.0)", Expects(kNumber, kSummary), "", ""},
           {"attributes", "set({P}attributes[\"q\"], \"x\")", "", "{P}attributes", "{\"q\":\"x\"}"},
       }},
      {Point::kNone,
       {
           {"no attributes", "", "", "{P}attributes", "<nil>"},
           {"no attribute", "", "", "{P}attributes[\"a\"]", "<nil>"},
           {"attributes: no point", "set({P}attributes, nil)", "unsupported data point type: <nil>", "", ""},
           {"an attribute: no point", "set({P}attributes[\"a\"], 1)", "unsupported data point type: <nil>", "", ""},
           {"no time", "", "", "{P}time_unix_nano", "<nil>"},
           {"time: no point", "set({P}time_unix_nano, 1)", "unsupported data point type: <nil>", "", ""},
           {"time: the value is tested first", "set({P}time_unix_nano, \"x\")", Expects("int64", "string"), "", ""},
           {"value_int: no point", "set({P}value_int, 1)", kNilValue, "", ""},
           {"bucket counts: no point", "set({P}bucket_counts, [1])", kNilValue, "", ""},
           {"positive counts: no point", "set({P}positive.bucket_counts, [1])", kNilValue, "", ""},
           {"no exemplars", "", "", "{P}exemplars", "<nil>"},
       }},
  };
  // The tables run once per kind of point, each with its own parser and record factory, so a row's
  // expectation depends only on the kind it is listed under.
  for (const auto& [point, rows] : tables) {
    auto c = UnderTest(point);
    // With an empty prefix `{P}count` becomes `count`. The expected errors contain {P} too, since
    // an unknown path is quoted in the message the way the statement spelled it.
    ctxtest::RunRows(c, "", rows);
    // The same rows again with the explicit prefix: both spellings have to reach the same accessor
    // and fail with the same messages. The second pass can expect the original values because the
    // writes of the first do not carry over.
    ctxtest::RunRows(c, "datapoint.", rows);
  }
}

// Paths of the enclosing levels, seen from a data point record. The histogram is used because its
// metric has an aggregation temporality to write, and its type reads as 3.
TEST(DataPointContextTest, MetricResourceAndScopePaths) {
  auto c = UnderTest(Point::kHistogram);
  ctxtest::RunResourceTable(c, "resource.");
  // The scope is reachable under two names, and the same table runs for both so that they cannot
  // drift apart.
  ctxtest::RunScopeTable(c, "scope.");
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
  // These rows spell out their prefixes and contain no {P}. The statement on metric.cache appears
  // twice because a row checks one part of the message: first the path to be replaced, then the
  // proposed replacement. The last row writes datapoint.cache and reads plain cache, which shows
  // that both names lead to one map. A bare `name` is refused, since only the data point's own
  // paths may omit their prefix.
  ctxtest::RunRows(c, "",
                   {
                       {"the metric's name", "", "", "metric.name", "h"},
                       {"the metric's type", "", "", "metric.type", "3"},
                       {"the metric's temporality", "set(metric.aggregation_temporality, 2)", "",
                        "metric.aggregation_temporality", "2"},
                       {"the metric's type cannot be set", "set(metric.type, 1)", "the metric type cannot be set",
                        "metric.type", "3"},
                       {"a metric path is not a data point path", "set(name, \"x\")",
                        "segment \"name\" from path \"name\" is not a valid path nor a valid KTL keyword for the "
                        "datapoint context",
                        "", ""},
                       {"the cache of another context", "set(metric.cache[\"a\"], 1)",
                        "please replace \"metric.cache[", "", ""},
                       {"the cache of the own context proposed", "set(metric.cache[\"a\"], 1)",
                        "with \"datapoint.cache[", "", ""},
                       {"the own cache", "set(datapoint.cache[\"a\"], 1)", "", "cache[\"a\"]", "1"},
                   });
}

// Symbols are resolved by the parser, so the record's content matters only for the condition
// further down.
TEST(DataPointContextTest, EnumSymbols) {
  auto c = UnderTest(Point::kNumberInt);
  ctxtest::Tree tree = ctxtest::NewTree();
  K* k = c.new_record(tree);
  // Walks the table of symbols itself, so a flag added there is covered without a change here.
  // Each symbol is parsed as a value of its own and must show as its number.
  for (const auto& [symbol, value] : ctxdatapoint::kFlagSymbols) {
    EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, symbol), std::to_string(value)) << symbol;
  }
  // The metric symbols have to resolve in this context too, next to the flags.
  for (const auto& [symbol, value] : ctxmetric::kMetricSymbols) {
    EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, symbol), std::to_string(value)) << symbol;
  }
  // True only if both halves hold: the gauge point's flags are 1, the number of
  // FLAG_NO_RECORDED_VALUE, and the record's metric is the gauge. One symbol comes from each of
  // the two tables.
  auto cond = c.parser.ParseCondition("flags == FLAG_NO_RECORDED_VALUE and metric.type == METRIC_DATA_TYPE_GAUGE");
  ASSERT_OK(cond);
  auto r = cond->Eval(Context(), *k);
  // The error is checked apart from the value, so that a failed evaluation is not mistaken for a
  // plain result.
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value);
  // A symbol found in neither table has to fail while parsing, before any record is involved.
  auto bad = c.parser.ParseCondition("flags == SPAN_KIND_SERVER");
  // Fatal, because the next check reads the error, which exists only if parsing failed.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("enum symbol, SPAN_KIND_SERVER, not found"), std::string::npos)
      << bad.error().Message();
  k->Close();
}

// Lists of the point read as live views change the point; bucket counts are read as a copy.
TEST(DataPointContextTest, LiveListsAndCopies) {
  // The tree is built by hand here, not through UnderTest, because the checks compare what a path
  // returns with the points of the same tree.
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  // Resolves the bare path to its getter and setter, which allows calls with values that a
  // statement could not easily supply, such as another point's exemplar slice.
  auto exemplars = ctxmetric::testutil::ResolvePath<K>(NewPathParser(), "exemplars");
  auto counts = ctxmetric::testutil::ResolvePath<K>(NewPathParser(), "bucket_counts");
  auto quantiles = ctxmetric::testutil::ResolvePath<K>(NewPathParser(), "quantile_values");
  ASSERT_OK(exemplars);
  ASSERT_OK(counts);
  ASSERT_OK(quantiles);

  K* k = RecordOf(t, Point::kHistogram);
  auto v = exemplars->Get(Context(), *k);
  ASSERT_OK(v);
  // Gives a null pointer when the object is of another type, hence the fatal check before it is
  // used.
  const auto* list = ctxutil::ObjectAs<pmetric::ExemplarSlice>(*v);
  ASSERT_NE(list, nullptr);
  // Written through the slice that the path returned and then read through the tree: the 20
  // arrives only if the slice is a view of the point's own list.
  list->At(0).SetIntValue(20);
  const auto hp = t.histogram.Histogram().DataPoints().At(0);
  EXPECT_EQ(hp.Exemplars().At(0).IntValue(), 20);
  auto c = counts->Get(Context(), *k);
  ASSERT_OK(c);
  ASSERT_EQ(c->kind(), ktlcommon::Kind::kTypedList);
  // The returned list is read-only by type; the cast allows a write that would reach the point if
  // the storage were shared. The point's first bucket count staying 1 proves that it is not.
  const_cast<ktlcommon::TypedList*>(c->AsTyped())->ints[0] = 99;
  EXPECT_EQ(hp.BucketCounts().At(0), 1u);
  // The gauge point's exemplars copied over the histogram point's.
  const auto gp = t.gauge.Gauge().DataPoints().At(0);
  // The histogram's exemplar held the int 20 until now, so a double of 1.5 can only have come from
  // the gauge's.
  ASSERT_OK(exemplars->Set(Context(), *k, ctxutil::NewObject(gp.Exemplars())));
  ASSERT_EQ(hp.Exemplars().Len(), 1);
  EXPECT_DOUBLE_EQ(hp.Exemplars().At(0).DoubleValue(), 1.5);
  // A nil value empties the list instead of being refused, unlike nil for value_int or positive.
  ASSERT_OK(exemplars->Set(Context(), *k, ktl::Value()));
  EXPECT_EQ(hp.Exemplars().Len(), 0);
  // The gauge still has its exemplar after the histogram's list was emptied, so the earlier write
  // copied the elements and did not tie the two lists together.
  EXPECT_EQ(gp.Exemplars().Len(), 1);
  // A sum written through the path is marked present.
  hp.RemoveSum();
  // The sum was removed just before, so its presence afterwards is the work of this write alone.
  // The temporary returned by ResolvePath lives until the end of the full expression, long enough
  // for the call to Set.
  ASSERT_OK(ctxmetric::testutil::ResolvePath<K>(NewPathParser(), "sum")->Set(Context(), *k, ktl::Value::Float(1)));
  EXPECT_TRUE(hp.HasSum());
  k->Close();

  // The variable is reused only after the histogram's record was closed, so each record taken gets
  // its one Close.
  k = RecordOf(t, Point::kSummary);
  const auto sp = t.summary.Summary().DataPoints().At(0);
  // quantile_values follows the same rule as exemplars: nil clears the list in the point itself.
  ASSERT_OK(quantiles->Set(Context(), *k, ktl::Value()));
  EXPECT_EQ(sp.QuantileValues().Len(), 0);
  k->Close();
}

// Replacing the metric's whole point list from the data point context: a held point whose record
// the write keeps stays in the metric; one the write removes goes on as a copy apart from it.
TEST(DataPointContextTest, ListWritesKeepTheHeldPointValid) {
  // Only the parser of c is used; the record is made by hand further down, for a point that
  // PointOf does not offer.
  auto c = UnderTest(Point::kNumberInt);
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  const auto points = t.sum.Sum().DataPoints();
  // Holds the second point of the sum, at index 1. With a point other than the first, a record
  // that merely went back to the start of the list after a write would be noticed.
  K* k = NewTransformContextPtr(t.resource_metrics, t.scope_metrics, t.sum, points.At(1));
  // Source and target are the same list, so replacing it must neither lose its elements nor leave
  // the record with a stale point. The 30 written next has to arrive at index 1 of the metric's
  // list.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(metric.data_points, metric.data_points)"));
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(value_int, 30)"));
  EXPECT_EQ(points.At(1).IntValue(), 30);
  // Removes the held point from the metric. `points` is a live view and sees the length drop to 0,
  // while the record still reads 30 from its own copy.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(metric.data_points, nil)"));
  EXPECT_EQ(points.Len(), 0);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "value_int"), "30");
  // Writes to the detached copy keep working, for the value and for attributes, and the final
  // length of 0 shows that they do not put the point back into the metric.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(value_int, 31)"));
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(attributes[\"after\"], true)"));
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "attributes"), "{\"after\":true}");
  EXPECT_EQ(points.Len(), 0);
  k->Close();
}

// A reused record holds nothing of the previous point: neither its cache nor its views.
TEST(DataPointContextTest, PooledRecordsStartEmpty) {
  // Supplies a parser only; the kind given here has no influence on the records, which are made
  // with RecordOf.
  auto c = UnderTest(Point::kNumberInt);
  ctxtest::Tree tree = ctxtest::NewTree();
  MetricTree t = ctxmetric::testutil::NewMetricTree(tree);
  K* k = RecordOf(t, Point::kHistogram);
  // Leaves an entry in the cache on purpose, so that the record has something to carry over if
  // closing it did not clear it.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"left\"], \"over\")"));
  k->Close();
  // Taken without a point, so that a leftover would be visible: if the histogram were still held,
  // `count` would read 4 and not nil.
  K* again = RecordOf(t, Point::kNone);
  // The pool has to hand out the record just closed, otherwise the checks below would look at a
  // different record and prove nothing about reuse. Only the addresses are compared.
  EXPECT_EQ(again, k);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "cache"), "{}");
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "count"), "<nil>");
  // The empty state of the variant, which means no point at all and not a point with default
  // values.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(again->GetDataPoint()));
  again->Close();
}

// With the option set, a path has to name its context. Parsing alone decides that, so no record is
// needed.
TEST(DataPointContextTest, PathContextNames) {
  auto c = UnderTest(Point::kNumberInt, {EnablePathContextNames()});
  // One statement for each accepted prefix, with both names of the scope. The last one uses two at
  // once: the own cache as target and a collector path as the value.
  for (const std::string ok :
       {"set(datapoint.value_int, 1)", "set(metric.name, \"a\")", "set(instrumentation_scope.name, \"a\")",
        "set(scope.name, \"a\")", "set(resource.attributes[\"a\"], 1)",
        "set(datapoint.cache[\"a\"], kescol.client.addr)"}) {
    EXPECT_OK(c.parser.ParseStatement(ok)) << ok;
  }
  // The same path is accepted with `datapoint.` in the list above, so the missing prefix is what
  // makes it fail.
  EXPECT_FALSE(c.parser.ParseStatement("set(value_int, 1)").ok());
  // An exemplar lies below the data point, and this context offers no paths down to it, even with
  // a proper prefix.
  EXPECT_FALSE(c.parser.ParseStatement("set(exemplar.time_unix_nano, 1)").ok());
}

// The record in a debug entry: "resource", "scope", "metric", "datapoint" (the held point by the
// encoder of its kind) and "cache", in that order.
TEST(DataPointContextTest, DebugRenderingOfASummaryPoint) {
  auto c = UnderTest(Point::kSummary);
  ctxtest::Tree tree = ctxtest::NewTree();
  K* k = c.new_record(tree);
  // The ordered JSON type keeps its entries in sequence and compares them in sequence, so the
  // comparison covers the order of the fields as well as their values. The summary point appears
  // twice, once in the metric's list and once as the held point, with equal content.
  const auto golden = nlohmann::ordered_json::parse(R"({
    "resource": {"attributes": {"host": "h1", "n": 7}, "dropped_attribute_count": 5},
    "scope": {"attributes": {"s": "v"}, "dropped_attribute_count": 2, "name": "lib", "version": "1.0"},
    "metric": {"description": "", "name": "q", "unit": "", "type": "Summary", "metadata": {}, "datapoints": [
      {"attributes": {}, "count": 2, "flags": 0, "start_time_unix_nano": 0, "sum": 3, "time_unix_nano": 0,
       "quantile_values": [{"value": 1, "quantile": 0.5}, {"value": 2, "quantile": 0.9}]}]},
    "datapoint": {"attributes": {}, "count": 2, "flags": 0, "start_time_unix_nano": 0, "sum": 3, "time_unix_nano": 0,
                  "quantile_values": [{"value": 1, "quantile": 0.5}, {"value": 2, "quantile": 0.9}]},
    "cache": {}})");
  EXPECT_EQ(ctxtest::Render(*k), golden);
  k->Close();

  // Without a point, "datapoint" is an object without entries.
  auto none = UnderTest(Point::kNone);  // keeps its trees while the record lives
  // The record comes from the factory of the second pair, so its metric is the empty one and no
  // point is held.
  k = none.new_record(tree);
  const auto entry = ctxtest::Render(*k);
  EXPECT_EQ(entry["datapoint"], nlohmann::ordered_json::object());
  // Five sections as before: a missing point leaves an empty object and does not drop the entry.
  EXPECT_EQ(entry.size(), 5u);
  k->Close();
}

}  // namespace
}  // namespace kes::ktldatapoint

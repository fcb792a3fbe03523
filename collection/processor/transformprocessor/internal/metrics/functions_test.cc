/*
 * Tests the metric functions of the transform processor by running KTL statements on small batches
 * written as OTLP/JSON. A test builds a batch, a run helper parses the statement with a table of
 * real factories and executes it on each metric or data point, and the test then reads the changed
 * batch back. Views of metrics and points share storage with their batch, so functions change it
 * in place or append to the same metric slice. Where a statement must have no effect, the batch is
 * marshalled to JSON before and after and the two texts compared. The "random" conversion draws
 * from one shared generator, so a test that needs repeatable results seeds it first.
 */
#include "collection/processor/transformprocessor/internal/metrics/functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/processor/transformprocessor/internal/metrics/random.h"
#include "core/base/text.h"
#include "core/pdata/pmetric/metrics.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor::metrics {
namespace {

using MetricK = ktlmetric::TransformContext;
using DataPointK = ktldatapoint::TransformContext;

// The standard functions plus this package's, per context, as the processor's tables hold them.
ktl::Parser<MetricK> MetricParser() {
  // The standard functions go in first and the local ones are stored by name after them, so a
  // local factory would replace a standard one of the same name.
  auto table = ktl::ktlfuncs::StandardFuncs<MetricK>();
  for (const auto& f :
       {NewConvertSumToGaugeFactory(), NewConvertGaugeToSumFactory(), NewConvertSummaryQuantileValToGaugeFactory(),
        NewCopyMetricFactory(), NewScaleFactory(), NewAggregateOnAttributesFactory(),
        NewAggregateOnAttributeValueFactory(), NewExtractSumMetricFactory(), NewExtractCountMetricFactory(),
        NewExtractPercentileMetricFactory(), NewConvertExponentialHistToExplicitHistFactory()}) {
    table[f.Name()] = f;
  }
  auto p = ktlmetric::NewParser(table, ctxtest::NopSettings());
  EXPECT_OK(p);
  return std::move(*p);
}

// Holds the local functions that run in the data point context. A function missing from this list
// is unknown to statements run through RunOnDataPoints.
ktl::Parser<DataPointK> DataPointParser() {
  auto table = ktl::ktlfuncs::StandardFuncs<DataPointK>();
  for (const auto& f :
       {NewConvertSummarySumValToSumFactory(), NewConvertSummaryCountValToSumFactory(), NewMergeHistogramBucketsFactory()}) {
    table[f.Name()] = f;
  }
  auto p = ktldatapoint::NewParser(table, ctxtest::NopSettings());
  EXPECT_OK(p);
  return std::move(*p);
}

// A batch with one resource and one scope holding the metrics of the OTLP/JSON array.
pmetric::Metrics Batch(std::string_view metrics_json) {
  // The caller's text must be a whole JSON array with its brackets; the tail added here closes the
  // scope metrics and resource metrics around it.
  const std::string json =
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":)" + std::string(metrics_json) + "}]}]}";
  auto md = pmetric::JSONUnmarshaler().UnmarshalMetrics(json);
  // A JSON mistake in a test fails here and prints the assembled text, so it is not taken for a
  // fault of the function under test.
  EXPECT_OK(md) << json;
  return md.ok() ? *md : pmetric::NewMetrics();
}

// Gives a whole-batch snapshot. Comparing two of these texts covers names, units, points,
// exemplars and the number of metrics in one check.
std::string JSON(const pmetric::Metrics& md) {
  auto j = pmetric::JSONMarshaler().MarshalMetrics(md);
  EXPECT_OK(j);
  return j.ok() ? *j : std::string();
}

// Looks at the first resource and first scope alone, which is all that Batch builds. The result is
// a view, so it also shows metrics appended by a run.
pmetric::MetricSlice MetricsOf(const pmetric::Metrics& md) {
  return md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
}

// Runs the statement on every metric the scope held before the run (metrics it appends are not
// visited); the first error ends the run.
Error RunOnMetrics(std::string_view statement, const pmetric::Metrics& md) {
  auto s = MetricParser().ParseStatement(statement);
  // Parse errors and execution errors come back through the same return value, so a caller that
  // needs to know which one it got must parse the statement itself, as ParseErrors does.
  if (!s.ok()) return s.error();
  auto rm = md.ResourceMetrics().At(0);
  auto sm = rm.ScopeMetrics().At(0);
  // The length is read once because functions such as copy_metric append to the slice being
  // walked. With Len() in the loop condition, an unconditional copy_metric would add a metric for
  // each one visited and never finish.
  const int64_t n = sm.Metrics().Len();
  for (int64_t i = 0; i < n; ++i) {
    MetricK* k = ktlmetric::NewTransformContextPtr(rm, sm, sm.Metrics().At(i));
    Error err = s->Execute(Context(), *k).err;
    // The context is closed before the error is looked at, so a failing statement releases it too.
    k->Close();
    if (err) return err;
  }
  return {};
}

// A template because each metric kind has its own point slice type. They share Len and At, and the
// DataPoint wrapper gives the context one type for whichever point it holds.
template <class Points>
Error RunOnPoints(const ktl::Statement<DataPointK>& s, pmetric::ResourceMetrics rm, pmetric::ScopeMetrics sm,
                  pmetric::Metric m, Points points) {
  const int64_t n = points.Len();
  for (int64_t i = 0; i < n; ++i) {
    DataPointK* k = ktldatapoint::NewTransformContextPtr(rm, sm, m, ktldatapoint::DataPoint(points.At(i)));
    Error err = s.Execute(Context(), *k).err;
    k->Close();
    if (err) return err;
  }
  return {};
}

// Runs the statement on every data point of every metric the scope held before the run.
Error RunOnDataPoints(std::string_view statement, const pmetric::Metrics& md) {
  auto s = DataPointParser().ParseStatement(statement);
  if (!s.ok()) return s.error();
  auto rm = md.ResourceMetrics().At(0);
  auto sm = rm.ScopeMetrics().At(0);
  // Fixed before the loop, as in RunOnMetrics: the summary conversions append sums, whose points
  // would otherwise be visited in the same run.
  const int64_t n = sm.Metrics().Len();
  for (int64_t i = 0; i < n; ++i) {
    pmetric::Metric m = sm.Metrics().At(i);
    Error err;
    switch (m.Type()) {
      case pmetric::MetricTypeGauge: err = RunOnPoints(*s, rm, sm, m, m.Gauge().DataPoints()); break;
      case pmetric::MetricTypeSum: err = RunOnPoints(*s, rm, sm, m, m.Sum().DataPoints()); break;
      case pmetric::MetricTypeHistogram: err = RunOnPoints(*s, rm, sm, m, m.Histogram().DataPoints()); break;
      case pmetric::MetricTypeExponentialHistogram:
        err = RunOnPoints(*s, rm, sm, m, m.ExponentialHistogram().DataPoints());
        break;
      case pmetric::MetricTypeSummary: err = RunOnPoints(*s, rm, sm, m, m.Summary().DataPoints()); break;
      // A metric without data has no points to run on and is passed over without an error.
      default: break;
    }
    if (err) return err;
  }
  return {};
}

// Writes attributes in map order, each followed by a space, so expected texts such as "host=a
// pid=1 " also pin the order of the keys. An empty map gives an empty text.
std::string Attrs(pcommon::Map m) {
  std::string out;
  for (auto [k, v] : m.All()) out += std::string(k) + "=" + v.AsString() + " ";
  return out;
}

// The number points of a gauge or sum as "attrs:value" items, values as %v (ints without a point).
std::vector<std::string> NumberPoints(pmetric::Metric m) {
  // Whatever is not a gauge is read as a sum, so callers must pass one of these two kinds; several
  // tests assert the type first.
  auto points = m.Type() == pmetric::MetricTypeGauge ? m.Gauge().DataPoints() : m.Sum().DataPoints();
  std::vector<std::string> out;
  for (auto [i, dp] : points.All()) {
    // An int 3 and a double 3 both print as "3", so this text does not show a change of value
    // type. Tests that care about the type must check it separately.
    std::string v = dp.ValueType() == pmetric::NumberDataPointValueTypeInt ? std::to_string(dp.IntValue())
                                                                           : text::FormatFloatG(dp.DoubleValue());
    out.push_back(Attrs(dp.Attributes()) + ":" + v);
  }
  return out;
}

// A point with n bounds has n + 1 counts: count i belongs to values above bound i - 1 and up to
// and including bound i, and the last count has no upper bound.
std::vector<uint64_t> Counts(pmetric::HistogramDataPoint dp) { return dp.BucketCounts().AsRaw(); }
std::vector<double> Bounds(pmetric::HistogramDataPoint dp) { return dp.ExplicitBounds().AsRaw(); }

using Strings = std::vector<std::string>;

// The points share host "a" twice while each pid differs, so grouping by host merges two of them
// and grouping by pid merges none. The values mix int, negative int and double to show rounding
// and type handling.
constexpr std::string_view kSum = R"([{"name":"s","description":"d","unit":"By","metadata":[{"key":"m","value":{"stringValue":"x"}}],
  "sum":{"aggregationTemporality":2,"isMonotonic":true,"dataPoints":[
    {"attributes":[{"key":"host","value":{"stringValue":"a"}},{"key":"pid","value":{"intValue":"1"}}],"timeUnixNano":"10","asInt":"3"},
    {"attributes":[{"key":"host","value":{"stringValue":"b"}},{"key":"pid","value":{"intValue":"2"}}],"timeUnixNano":"10","asInt":"-3"},
    {"attributes":[{"key":"host","value":{"stringValue":"a"}},{"key":"pid","value":{"intValue":"3"}}],"timeUnixNano":"10","asDouble":3}]}}])";

// Int and double values alternate and there are no attributes, so NumberPoints gives items that
// begin with a colon.
constexpr std::string_view kGauge = R"([{"name":"g","gauge":{"dataPoints":[
    {"timeUnixNano":"1","asInt":"1"},{"timeUnixNano":"2","asDouble":2.5},{"timeUnixNano":"3","asInt":"3"}]}}])";

// A summary "latency" with three points (count 10 + i, sum 12.5 + i) of two quantiles each.
constexpr std::string_view kSummary = R"([{"name":"latency","description":"d","unit":"ms","summary":{"dataPoints":[
    {"attributes":[{"key":"quantile","value":{"stringValue":"old"}},{"key":"k","value":{"stringValue":"a"}}],
     "startTimeUnixNano":"5","timeUnixNano":"6","count":"10","sum":12.5,
     "quantileValues":[{"quantile":0.5,"value":1},{"quantile":0.99,"value":2}]},
    {"attributes":[{"key":"k","value":{"stringValue":"b"}}],"count":"11","sum":13.5,
     "quantileValues":[{"quantile":0.5,"value":3},{"quantile":0.99,"value":4}]},
    {"count":"12","sum":14.5,"quantileValues":[{"quantile":0.5,"value":5},{"quantile":0.99,"value":6}]}]}}])";

// The buckets are up to 1, (1, 2], (2, 4] and above 4, and their counts 2 + 2 + 4 + 2 match the
// count of 10. Temporality 1 is delta. One exemplar is an int and the other a double.
constexpr std::string_view kHistogram = R"([{"name":"h","unit":"ms","histogram":{"aggregationTemporality":1,"dataPoints":[
    {"count":"10","sum":30,"min":0.5,"max":10,"explicitBounds":[1,2,4],"bucketCounts":["2","2","4","2"],
     "exemplars":[{"asInt":"3"},{"asDouble":1.5}]}]}}])";

// At scale 0 the bucket with index i covers (2^i, 2^(i+1)], so offset 1 puts 4 values in (2, 4]
// and 6 in (4, 8]. Sum, min and max are left out on purpose of the conversion checks on absent
// fields.
constexpr std::string_view kExpHistogram = R"([{"name":"e","description":"d","unit":"s","metadata":[{"key":"m","value":{"stringValue":"x"}}],
  "exponentialHistogram":{"aggregationTemporality":2,"dataPoints":[
    {"attributes":[{"key":"k","value":{"stringValue":"v"}}],"startTimeUnixNano":"1","timeUnixNano":"2","count":"10",
     "scale":0,"positive":{"offset":1,"bucketCounts":["4","6"]},"exemplars":[{"asInt":"7"}]}]}}])";

// Statements that fail to parse, with the message each gives.
TEST(MetricFunctionsTest, ParseErrors) {
  // The error is a part of the message, since the parser may put its own text around what the
  // factory reports.
  struct Case {
    std::string statement;
    std::string error;
  };
  // Names are matched by case, so "Delta" and "Upper" are refused although "delta" and "upper"
  // work. Percentiles 0 and 100 are both outside the allowed range. The statement with both a bad
  // method and an empty bounds list shows that the method is checked first. Equal neighbours such
  // as [1, 1] count as not increasing.
  const std::vector<Case> metric_cases = {
      {R"(convert_gauge_to_sum("Delta", true))", "unknown aggregation temporality: Delta"},
      {R"(aggregate_on_attributes("avg"))",
       "invalid aggregation function: 'unsupported function: 'avg'', valid options: sum, mean, min, max, median, count"},
      {R"(aggregate_on_attribute_value("total", "a", ["x"], "y"))",
       "invalid aggregation function: 'unsupported function: 'total'', valid options: sum, mean, min, max, median, "
       "count"},
      {"extract_percentile_metric(0.0)", "percentile must be greater than 0 and less than 100, got 0.000000"},
      {"extract_percentile_metric(100.0)", "percentile must be greater than 0 and less than 100, got 100.000000"},
      {R"(convert_exponential_histogram_to_histogram("Upper", [1.0]))",
       "invalid conversion function: Upper, must be one of [upper, midpoint, random, uniform]"},
      {R"(convert_exponential_histogram_to_histogram("upper", []))", "explicit bounds cannot be empty: []"},
      {R"(convert_exponential_histogram_to_histogram("Upper", []))", "invalid conversion function: Upper"},
      {R"(convert_exponential_histogram_to_histogram("upper", [3.0, 1.0]))",
       "explicit bounds must be finite and strictly increasing: [3 1]"},
      {R"(convert_exponential_histogram_to_histogram("upper", [1.0, 1.0]))",
       "explicit bounds must be finite and strictly increasing: [1 1]"},
  };
  // Nothing is executed here: constant arguments are checked while the statement is parsed, so a
  // bad configuration fails before any data arrives.
  for (const auto& c : metric_cases) {
    auto s = MetricParser().ParseStatement(c.statement);
    ASSERT_FALSE(s.ok()) << c.statement;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << c.statement << ": " << s.error().Message();
  }
  // The target is held as a double for this check, and 9223372036854775807 rounds to 2^63, one
  // more than the largest int64, which is refused along with 0 and 2.5. A literal nil is caught at
  // parse time; a nil read from the data is covered by RunTimeErrorsChangeNothing.
  const std::vector<Case> point_cases = {
      {R"(convert_summary_sum_val_to_sum("CUMULATIVE", false))", "unknown aggregation temporality: CUMULATIVE"},
      {R"(convert_summary_count_val_to_sum("", false))", "unknown aggregation temporality: "},
      {R"(merge_histogram_buckets(2.5, "limit_buckets"))",
       R"(target_value must be a positive integer when method is "limit_buckets", got 2.5)"},
      {R"(merge_histogram_buckets(0, "limit_buckets"))",
       R"(target_value must be a positive integer when method is "limit_buckets", got 0)"},
      {R"(merge_histogram_buckets(9223372036854775807, "limit_buckets"))",
       R"(target_value must be a positive integer when method is "limit_buckets", got 9.223372036854776e+18)"},
      {R"(merge_histogram_buckets(nil, "limit_buckets"))", "target_value must not be nil"},
      {R"(merge_histogram_buckets(3, "Limit"))",
       R"(unsupported method "Limit", expected "remove_explicit_bound" or "limit_buckets")"},
  };
  for (const auto& c : point_cases) {
    auto s = DataPointParser().ParseStatement(c.statement);
    ASSERT_FALSE(s.ok()) << c.statement;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << c.statement << ": " << s.error().Message();
  }
  // The functions live in one context each.
  EXPECT_FALSE(DataPointParser().ParseStatement("convert_sum_to_gauge()").ok());
  // The same call parses in the data point context, so the failure here comes from the name being
  // unknown and not from the argument.
  EXPECT_FALSE(MetricParser().ParseStatement("merge_histogram_buckets(1.0)").ok());
}

// Every factory refuses a record other than its own with its own text.
TEST(MetricFunctionsTest, OwnRecordCheck) {
  // untyped() drops the context type, which lets factories of both contexts stand in one list.
  // convert_sum_to_gauge takes no arguments and is not listed.
  const std::vector<std::pair<ktl::dyn::FactoryPtr, std::string>> cases = {
      {NewConvertGaugeToSumFactory().untyped(), "ConvertGaugeToSumFactory args must be of type *ConvertGaugeToSumArguments"},
      {NewConvertSummarySumValToSumFactory().untyped(),
       "convertSummarySumValToSumFactory args must be of type *convertSummarySumValToSumArguments"},
      {NewConvertSummaryCountValToSumFactory().untyped(),
       "convertSummaryCountValToSumFactory args must be of type *convertSummaryCountValToSumArguments"},
      {NewConvertSummaryQuantileValToGaugeFactory().untyped(),
       "convertSummaryQuantileValToGaugeFactory args must be of type *convertSummaryQuantileValToGaugeArguments"},
      {NewCopyMetricFactory().untyped(), "createCopyMetricFunction args must be of type *copyMetricArguments"},
      {NewScaleFactory().untyped(), "ScaleFactory args must be of type *ScaleArguments[K]"},
      {NewAggregateOnAttributesFactory().untyped(),
       "AggregateOnAttributesFactory args must be of type *AggregateOnAttributesArguments"},
      {NewAggregateOnAttributeValueFactory().untyped(),
       "AggregateOnAttributeValueFactory args must be of type *AggregateOnAttributeValueArguments"},
      {NewExtractSumMetricFactory().untyped(), "extractSumMetricFactory args must be of type *extractSumMetricArguments"},
      {NewExtractCountMetricFactory().untyped(),
       "extractCountMetricFactory args must be of type *extractCountMetricArguments"},
      {NewExtractPercentileMetricFactory().untyped(),
       "extractPercentileMetricFactory args must be of type *extractPercentileMetricArguments"},
      {NewMergeHistogramBucketsFactory().untyped(),
       "mergeHistogramBucketsFactory args must be of type *mergeHistogramBucketsArguments"},
      {NewConvertExponentialHistToExplicitHistFactory().untyped(),
       "convertExponentialHistToExplicitHistFactory args must be of type *convertExponentialHistToExplicitHistArguments"},
  };
  // An empty parameter record of a foreign type, which matches none of the argument records of the
  // factories above.
  const ktl::dyn::Arguments other(std::make_shared<const ktl::dyn::Params>(ktl::dyn::Params{}));
  for (const auto& [factory, message] : cases) {
    auto f = factory->CreateFunction(ktl::dyn::FunctionContext{}, &other);
    ASSERT_FALSE(f.ok()) << factory->Name();
    // The factory is called without a parser, so nothing surrounds the message and the whole text
    // can be compared.
    EXPECT_EQ(f.error().Message(), message);
  }
}

// The two conversions run on their own kind, on the kind they produce, and on a histogram, which
// neither of them may touch.
TEST(MetricFunctionsTest, ConvertSumAndGauge) {
  auto md = Batch(kGauge);
  ASSERT_OK(RunOnMetrics(R"(convert_sum_to_gauge())", md));  // a gauge stays
  EXPECT_EQ(MetricsOf(md).At(0).Type(), pmetric::MetricTypeGauge);
  // Runs on the same batch as the statement before it. A gauge has no temporality or monotonic
  // flag, so both come from the arguments.
  ASSERT_OK(RunOnMetrics(R"(convert_gauge_to_sum("delta", true))", md));
  pmetric::Metric m = MetricsOf(md).At(0);
  ASSERT_EQ(m.Type(), pmetric::MetricTypeSum);
  EXPECT_EQ(m.Sum().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
  EXPECT_TRUE(m.Sum().IsMonotonic());
  // The points move over in order, and the double 2.5 between the ints is not rounded.
  EXPECT_EQ(NumberPoints(m), (Strings{":1", ":2.5", ":3"}));

  auto sums = Batch(kSum);
  ASSERT_OK(RunOnMetrics("convert_sum_to_gauge()", sums));
  m = MetricsOf(sums).At(0);
  ASSERT_EQ(m.Type(), pmetric::MetricTypeGauge);
  EXPECT_EQ(m.Name(), "s");
  EXPECT_EQ(m.Unit(), "By");
  // The name, unit and metadata belong to the metric and not to its data, so they must survive the
  // exchange of sum for gauge.
  EXPECT_EQ(m.Metadata().Len(), 1);
  EXPECT_EQ(NumberPoints(m), (Strings{"host=a pid=1 :3", "host=b pid=2 :-3", "host=a pid=3 :3"}));

  auto hist = Batch(kHistogram);
  // Taken before both statements, so the one comparison at the end proves that neither changed the
  // histogram.
  const std::string before = JSON(hist);
  ASSERT_OK(RunOnMetrics("convert_sum_to_gauge()", hist));
  ASSERT_OK(RunOnMetrics(R"(convert_gauge_to_sum("cumulative", false))", hist));
  EXPECT_EQ(JSON(hist), before);
}

TEST(MetricFunctionsTest, SummaryConversions) {
  // A data point statement without a condition runs once per summary point, each run on the whole
  // summary.
  auto md = Batch(kSummary);
  ASSERT_OK(RunOnDataPoints(R"(convert_summary_count_val_to_sum("cumulative", false))", md));
  auto metrics = MetricsOf(md);
  // The summary has three points and each run appends one sum, so there are 1 + 3 = 4 metrics.
  ASSERT_EQ(metrics.Len(), 4);
  for (int64_t i = 1; i < 4; ++i) {
    pmetric::Metric m = metrics.At(i);
    EXPECT_EQ(m.Name(), "latency_count");
    EXPECT_EQ(m.Description(), "d");
    EXPECT_EQ(m.Unit(), "ms");
    ASSERT_EQ(m.Type(), pmetric::MetricTypeSum);
    EXPECT_EQ(m.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
    EXPECT_FALSE(m.Sum().IsMonotonic());
    // Each appended sum holds a point for all three summary points, not just for the one being
    // visited, and takes their attributes over unchanged.
    EXPECT_EQ(NumberPoints(m), (Strings{"quantile=old k=a :10", "k=b :11", ":12"}));
    EXPECT_EQ(m.Sum().DataPoints().At(0).StartTimestamp().AsUint64(), 5u);
    EXPECT_EQ(m.Sum().DataPoints().At(0).Timestamp().AsUint64(), 6u);
  }
  EXPECT_EQ(metrics.At(0).Summary().DataPoints().Len(), 3);  // the summary stays

  md = Batch(kSummary);
  // The condition matches the first point alone, so the function runs once. This is how a
  // statement gets a single sum, and that sum still has all three points.
  ASSERT_OK(RunOnDataPoints(R"(convert_summary_sum_val_to_sum("delta", true, "") where count == 10)", md));
  ASSERT_EQ(MetricsOf(md).Len(), 2);
  pmetric::Metric sum = MetricsOf(md).At(1);
  EXPECT_EQ(sum.Name(), "latency");  // an empty suffix is kept
  EXPECT_TRUE(sum.Sum().IsMonotonic());
  EXPECT_EQ(NumberPoints(sum), (Strings{"quantile=old k=a :12.5", "k=b :13.5", ":14.5"}));

  md = Batch(kSummary);
  // With the suffix argument left out, the name ends in "_sum".
  ASSERT_OK(RunOnDataPoints(R"(convert_summary_sum_val_to_sum("delta", true) where count == 10)", md));
  EXPECT_EQ(MetricsOf(md).At(1).Name(), "latency_sum");

  // Points of other metrics change nothing.
  md = Batch(kSum);
  ASSERT_OK(RunOnDataPoints(R"(convert_summary_count_val_to_sum("delta", true))", md));
  EXPECT_EQ(MetricsOf(md).Len(), 1);

  md = Batch(kSummary);
  // This function belongs to the metric context and so runs once per summary, with no condition
  // needed to prevent repeats.
  ASSERT_OK(RunOnMetrics("convert_summary_quantile_val_to_gauge()", md));
  ASSERT_EQ(MetricsOf(md).Len(), 2);
  pmetric::Metric g = MetricsOf(md).At(1);
  EXPECT_EQ(g.Name(), "latency.quantiles");
  ASSERT_EQ(g.Type(), pmetric::MetricTypeGauge);
  // Three points with two quantiles each give six gauge points. In the first point the existing
  // "quantile" attribute is overwritten where it stands, before k; in the second there was none,
  // so it is added after k.
  EXPECT_EQ(NumberPoints(g), (Strings{"quantile=0.5 k=a :1", "quantile=0.99 k=a :2", "k=b quantile=0.5 :3",
                                      "k=b quantile=0.99 :4", "quantile=0.5 :5", "quantile=0.99 :6"}));
  // The quantile is stored as a double and not as text. Attrs prints both alike, so the type needs
  // its own check.
  EXPECT_EQ(g.Gauge().DataPoints().At(0).Attributes().Get("quantile").first.Type(), pcommon::ValueType::Double);

  md = Batch(kSummary);
  ASSERT_OK(RunOnMetrics(R"(convert_summary_quantile_val_to_gauge("q", "_by_q"))", md));
  EXPECT_EQ(MetricsOf(md).At(1).Name(), "latency_by_q");
  // With the key "q" nothing is overwritten: the old "quantile" attribute stays and the new one
  // goes to the end.
  EXPECT_EQ(NumberPoints(MetricsOf(md).At(1))[0], "quantile=old k=a q=0.5 :1");
}

TEST(MetricFunctionsTest, CopyMetric) {
  auto md = Batch(kSum);
  // Arguments that are not given keep the source's values, so the copy differs from the source by
  // name alone.
  ASSERT_OK(RunOnMetrics(R"(copy_metric(name = "copy"))", md));
  auto metrics = MetricsOf(md);
  ASSERT_EQ(metrics.Len(), 2);
  EXPECT_EQ(metrics.At(0).Name(), "s");
  EXPECT_EQ(metrics.At(1).Name(), "copy");
  EXPECT_EQ(metrics.At(1).Description(), "d");
  EXPECT_EQ(NumberPoints(metrics.At(1)), NumberPoints(metrics.At(0)));
  EXPECT_EQ(metrics.At(1).Metadata().Len(), 1);

  // The expressions read the source metric.
  md = Batch(kSum);
  // The second argument is the description, given here as the expression name. It yields "s" and
  // not "c2", because it is evaluated on the source and not on the copy that has just been
  // renamed.
  ASSERT_OK(RunOnMetrics(R"(copy_metric("c2", name, unit = "ms"))", md));
  EXPECT_EQ(MetricsOf(md).At(1).Name(), "c2");
  EXPECT_EQ(MetricsOf(md).At(1).Description(), "s");
  EXPECT_EQ(MetricsOf(md).At(1).Unit(), "ms");

  // A failing expression leaves the copy with what was set before it.
  md = Batch(kSum);
  // The missing cache entry makes the description fail after the copy was appended and named. The
  // unit comes later in the order and is never reached, so the copy still has "By".
  Error err = RunOnMetrics(R"(copy_metric(name = "c", description = cache["none"], unit = "x"))", md);
  EXPECT_TRUE(static_cast<bool>(err));
  ASSERT_EQ(MetricsOf(md).Len(), 2);
  EXPECT_EQ(MetricsOf(md).At(1).Name(), "c");
  EXPECT_EQ(MetricsOf(md).At(1).Description(), "d");
  EXPECT_EQ(MetricsOf(md).At(1).Unit(), "By");
}

TEST(MetricFunctionsTest, ScaleMetric) {
  auto md = Batch(kSum);
  ASSERT_OK(RunOnMetrics(R"(scale_metric(0.5, "kBy"))", md));
  // Int values stay ints and are cut toward zero: 3 * 0.5 = 1.5 becomes 1, and -1.5 becomes -1
  // where rounding down would give -2. The double point keeps 1.5.
  EXPECT_EQ(NumberPoints(MetricsOf(md).At(0)), (Strings{"host=a pid=1 :1", "host=b pid=2 :-1", "host=a pid=3 :1.5"}));
  EXPECT_EQ(MetricsOf(md).At(0).Unit(), "kBy");

  md = Batch(kHistogram);
  // Scaling changes measured values and leaves numbers of observations alone: sum, min, max,
  // bounds and exemplars grow tenfold while the bucket counts and the count stay.
  ASSERT_OK(RunOnMetrics("scale_metric(10.0)", md));
  pmetric::HistogramDataPoint dp = MetricsOf(md).At(0).Histogram().DataPoints().At(0);
  EXPECT_EQ(dp.Sum(), 300);
  EXPECT_EQ(dp.Min(), 5);
  EXPECT_EQ(dp.Max(), 100);
  EXPECT_EQ(Bounds(dp), (std::vector<double>{10, 20, 40}));
  EXPECT_EQ(Counts(dp), (std::vector<uint64_t>{2, 2, 4, 2}));
  EXPECT_EQ(dp.Count(), 10u);
  EXPECT_EQ(dp.Exemplars().At(0).IntValue(), 30);
  EXPECT_EQ(dp.Exemplars().At(1).DoubleValue(), 15);
  // No unit was given to scale_metric, so the old one remains.
  EXPECT_EQ(MetricsOf(md).At(0).Unit(), "ms");

  // Absent sum, min and max stay absent.
  md = Batch(R"([{"name":"h","histogram":{"aggregationTemporality":1,"dataPoints":[
      {"count":"1","explicitBounds":[1],"bucketCounts":["1","0"]}]}}])");
  // The factor 0 turns the bound 1 into 0. Writing a scaled value for an absent field would make
  // it present as 0, which the Has checks below would show.
  ASSERT_OK(RunOnMetrics("scale_metric(0.0)", md));
  dp = MetricsOf(md).At(0).Histogram().DataPoints().At(0);
  EXPECT_FALSE(dp.HasSum());
  EXPECT_FALSE(dp.HasMin());
  EXPECT_FALSE(dp.HasMax());
  EXPECT_EQ(Bounds(dp), (std::vector<double>{0}));

  md = Batch(kSummary);
  ASSERT_OK(RunOnMetrics("scale_metric(2.0)", md));
  pmetric::SummaryDataPoint sp = MetricsOf(md).At(0).Summary().DataPoints().At(0);
  EXPECT_EQ(sp.Sum(), 25);
  EXPECT_EQ(sp.Count(), 10u);
  // A quantile's value is scaled, 2 * 2 = 4, but its rank 0.99 is a position in the distribution
  // and must not change.
  EXPECT_EQ(sp.QuantileValues().At(1).Value(), 4);
  EXPECT_EQ(sp.QuantileValues().At(1).Quantile(), 0.99);
}

// Run-time failures: the message, and the batch exactly as it was.
TEST(MetricFunctionsTest, RunTimeErrorsChangeNothing) {
  // The batch is a view of a string literal, so it stays valid for as long as the table is used.
  struct Case {
    std::string name;
    std::string_view batch;
    std::string statement;
    std::string error;
  };
  // Target counts come from the percentile and the point's count: 50% of 10 is 5 while the buckets
  // hold 2, and 90% of 10 is 9 while the zero, positive and negative buckets hold 3. In the last
  // case 90% of 2 is 1.8, rounded up to 2, over a bucket of 1, which gives the ratio 2. The
  // malformed batch has a good point first, so an early append would be noticed.
  const std::vector<Case> cases = {
      {"scale of an exponential histogram", kExpHistogram, R"(scale_metric(10.0, "ms"))",
       "exponential histograms are not supported by the 'scale_metric' function"},
      {"scale of a metric without data", R"([{"name":"x","unit":"1"}])", R"(scale_metric(10.0, "ms"))",
       "unsupported metric type: 'Empty'"},
      {"scale with a failing unit", kSum, "scale_metric(10.0, cache[\"unit\"])", "could not get unit from ScaleArguments: "},
      {"aggregate a summary", kSummary, R"(aggregate_on_attributes("sum", ["k"]))",
       "aggregate_on_attributes does not support aggregating Summary metrics"},
      {"aggregate values of a summary", kSummary, R"(aggregate_on_attribute_value("sum", "k", ["a"], "b"))",
       "aggregate_on_attribute_value does not support aggregating Summary metrics"},
      {"extract a sum of a gauge", kGauge, "extract_sum_metric(true)",
       "extract_sum_metric requires an input metric of type Histogram, ExponentialHistogram or Summary, got Gauge"},
      {"extract a count of an unspecified histogram",
       R"([{"name":"h","histogram":{"dataPoints":[{"count":"1","bucketCounts":["1"]}]}}])", "extract_count_metric(true)",
       "extract_count_metric requires an input metric of type Histogram, ExponentialHistogram or Summary, got "
       "Histogram"},
      {"percentile of malformed buckets",
       R"([{"name":"h","histogram":{"aggregationTemporality":1,"dataPoints":[
           {"count":"4","explicitBounds":[1],"bucketCounts":["1","3"]},
           {"count":"4","explicitBounds":[1,2],"bucketCounts":["1","3"]}]}}])",
       "extract_percentile_metric(50.0)",
       "calculating histogram percentile: malformed data: bucketCounts length (2) != explicitBounds length (2) + 1"},
      {"percentile beyond the counts",
       R"([{"name":"h","histogram":{"aggregationTemporality":1,"dataPoints":[
           {"count":"10","explicitBounds":[1],"bucketCounts":["1","1"]}]}}])",
       "extract_percentile_metric(50.0)",
       "calculating histogram percentile: malformed data: cumulative count doesn't reach target count corresponding "
       "to percentile. targetCount=5, total count=2"},
      {"exponential percentile beyond the counts",
       R"([{"name":"e","exponentialHistogram":{"aggregationTemporality":1,"dataPoints":[
           {"count":"10","zeroCount":"1","positive":{"bucketCounts":["1"]},"negative":{"bucketCounts":["1"]}}]}}])",
       "extract_percentile_metric(90.0)",
       "calculating exponential histogram percentile: malformed data: cumulative count doesn't reach target count "
       "corresponding to percentile. targetCount=9, total count=3"},
      {"percentile of a single bucket holding less than the count",
       R"([{"name":"h","histogram":{"aggregationTemporality":1,"dataPoints":[
           {"count":"2","min":1,"max":5,"bucketCounts":["1"]}]}}])",
       "extract_percentile_metric(90.0)", "linear interpolation: invalid ratio 2.000000, must be between 0 and 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = Batch(c.batch);
    const std::string before = JSON(md);
    Error err = RunOnMetrics(c.statement, md);
    ASSERT_TRUE(static_cast<bool>(err));
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    // Functions must finish what can fail before they write. For instance, the unit of
    // scale_metric has to be read before the first value is scaled, or this comparison would
    // differ.
    EXPECT_EQ(JSON(md), before);
  }

  // merge_histogram_buckets with a target read at run time.
  auto md = Batch(kHistogram);
  const std::string before = JSON(md);
  // The point has no such attribute, so the target is nil only once the statement runs and the
  // parser cannot catch it.
  Error err = RunOnDataPoints(R"(merge_histogram_buckets(attributes["none"], "limit_buckets"))", md);
  EXPECT_EQ(err.Message(), "target_value must not be nil");
  // The sum is 30, and 30 / 7 = 4.285714... is not an integer. The check matches just the leading
  // digits.
  err = RunOnDataPoints(R"(merge_histogram_buckets(sum / 7, "limit_buckets"))", md);
  EXPECT_NE(err.Message().find("target_value must be a positive integer when method is \"limit_buckets\", got 4.285714"),
            std::string::npos)
      << err.Message();
  err = RunOnDataPoints(R"(merge_histogram_buckets(Double("x")))", md);
  EXPECT_TRUE(static_cast<bool>(err));
  // One comparison covers the three failed runs above, since they all used the same batch.
  EXPECT_EQ(JSON(md), before);
}

TEST(MetricFunctionsTest, AggregateOnAttributes) {
  // Points alike but for "pid" merge per host; the merged points come in first-appearance order.
  auto md = Batch(R"([{"name":"s","sum":{"aggregationTemporality":2,"dataPoints":[
      {"attributes":[{"key":"host","value":{"stringValue":"z"}},{"key":"pid","value":{"intValue":"1"}}],"asInt":"1"},
      {"attributes":[{"key":"host","value":{"stringValue":"a"}},{"key":"pid","value":{"intValue":"2"}}],"asInt":"2"},
      {"attributes":[{"key":"host","value":{"stringValue":"z"}},{"key":"pid","value":{"intValue":"3"}}],"asInt":"4"},
      {"attributes":[{"key":"host","value":{"stringValue":"m"}}],"asInt":"8"},
      {"attributes":[{"key":"host","value":{"stringValue":"a"}}],"asInt":"16"}]},
      "metadata":[{"key":"m","value":{"stringValue":"x"}}]}])");
  // The pid is dropped and points with equal remaining attributes are added: z gives 1 + 4 = 5, a
  // gives 2 + 16 = 18, and m stays 8. The hosts are not in alphabetical order, so a result sorted
  // by key would fail.
  ASSERT_OK(RunOnMetrics(R"(aggregate_on_attributes("sum", ["host"]))", md));
  pmetric::Metric m = MetricsOf(md).At(0);
  EXPECT_EQ(NumberPoints(m), (Strings{"host=z :5", "host=a :18", "host=m :8"}));
  EXPECT_EQ(m.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  EXPECT_EQ(m.Metadata().Len(), 0);  // metadata is not carried over

  // Leaving the list out keeps all attributes, so the three different pids stay apart; an empty
  // list drops them all and leaves one point. "count" gives the number of merged points, 3, and
  // not a sum of values. A listed key that no point has, such as "nothing", is ignored.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {R"(aggregate_on_attributes("max"))", {"host=a pid=1 :3", "host=b pid=2 :-3", "host=a pid=3 :3"}},
      {R"(aggregate_on_attributes("max", []))", {":3"}},
      {R"(aggregate_on_attributes("count", []))", {":3"}},
      {R"(aggregate_on_attributes("min", ["host"]))", {"host=a :3", "host=b :-3"}},
      {R"(aggregate_on_attributes("sum", ["pid", "nothing"]))", {"pid=1 :3", "pid=2 :-3", "pid=3 :3"}},
  };
  for (const auto& [statement, want] : cases) {
    // Aggregation replaces the points, so each statement needs its own fresh batch.
    auto b = Batch(kSum);
    ASSERT_OK(RunOnMetrics(statement, b));
    EXPECT_EQ(NumberPoints(MetricsOf(b).At(0)), want) << statement;
  }

  // Histograms merge bucket by bucket and keep every count.
  auto h = Batch(R"([{"name":"h","histogram":{"aggregationTemporality":2,"dataPoints":[
      {"attributes":[{"key":"a","value":{"stringValue":"1"}}],"count":"3","explicitBounds":[1],"bucketCounts":["1","2"]},
      {"attributes":[{"key":"a","value":{"stringValue":"2"}}],"count":"4","explicitBounds":[1],"bucketCounts":["3","1"]}]}}])");
  // Both points have the same bounds, so the counts add by position: 1 + 3 = 4 and 2 + 1 = 3, and
  // the point counts 3 + 4 = 7.
  ASSERT_OK(RunOnMetrics(R"(aggregate_on_attributes("sum", []))", h));
  ASSERT_EQ(MetricsOf(h).At(0).Histogram().DataPoints().Len(), 1);
  EXPECT_EQ(MetricsOf(h).At(0).Histogram().DataPoints().At(0).Count(), 7u);
  EXPECT_EQ(Counts(MetricsOf(h).At(0).Histogram().DataPoints().At(0)), (std::vector<uint64_t>{4, 3}));
}

TEST(MetricFunctionsTest, AggregateOnAttributeValue) {
  auto md = Batch(R"([{"name":"cpu","gauge":{"dataPoints":[
      {"attributes":[{"key":"state","value":{"stringValue":"busy"}}],"asDouble":1},
      {"attributes":[{"key":"state","value":{"stringValue":"idle"}}],"asDouble":2},
      {"attributes":[{"key":"state","value":{"stringValue":"wait"}}],"asDouble":4},
      {"attributes":[{"key":"other","value":{"stringValue":"idle"}}],"asDouble":8}]}}])");
  ASSERT_OK(RunOnMetrics(R"(aggregate_on_attribute_value("sum", "state", ["idle", "wait"], "other"))", md));
  // "idle" and "wait" are renamed to "other" and merged, 2 + 4 = 6. "busy" is not listed and
  // stays. The last point has no "state" key, so it is left as it is although its value reads
  // "idle".
  EXPECT_EQ(NumberPoints(MetricsOf(md).At(0)), (Strings{"state=busy :1", "state=other :6", "other=idle :8"}));

  // A value that is not a string reads as the empty text.
  md = Batch(R"([{"name":"cpu","gauge":{"dataPoints":[
      {"attributes":[{"key":"state","value":{"intValue":"1"}}],"asInt":1},
      {"attributes":[{"key":"state","value":{"stringValue":""}}],"asInt":2}]}}])");
  ASSERT_OK(RunOnMetrics(R"(aggregate_on_attribute_value("mean", "state", [""], "none"))", md));
  // Both points end up in one group. The mean of the ints 1 and 2 is 1.5, and as an int point it
  // is cut to 1.
  EXPECT_EQ(NumberPoints(MetricsOf(md).At(0)), (Strings{"state=none :1"}));
}

TEST(MetricFunctionsTest, ExtractSumAndCount) {
  auto md = Batch(R"([{"name":"req","description":"d","unit":"ms","histogram":{"aggregationTemporality":1,"dataPoints":[
      {"attributes":[{"key":"a","value":{"stringValue":"1"}}],"startTimeUnixNano":"1","timeUnixNano":"2","count":"3","sum":4.5,"bucketCounts":["3"]},
      {"count":"5","bucketCounts":["5"]}]}}])");
  // The temporality is taken from the histogram and the monotonic flag from the argument.
  ASSERT_OK(RunOnMetrics("extract_count_metric(true)", md));
  ASSERT_EQ(MetricsOf(md).Len(), 2);
  pmetric::Metric c = MetricsOf(md).At(1);
  EXPECT_EQ(c.Name(), "req_count");
  // A count of observations has no dimension, so the unit is "1" and not the histogram's "ms"; the
  // extracted sum further down keeps "ms".
  EXPECT_EQ(c.Unit(), "1");
  EXPECT_EQ(c.Description(), "d");
  EXPECT_EQ(c.Sum().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
  EXPECT_TRUE(c.Sum().IsMonotonic());
  EXPECT_EQ(NumberPoints(c), (Strings{"a=1 :3", ":5"}));
  EXPECT_EQ(c.Sum().DataPoints().At(0).StartTimestamp().AsUint64(), 1u);
  EXPECT_EQ(c.Sum().DataPoints().At(0).Timestamp().AsUint64(), 2u);

  // Only points with a sum; the statement does not visit what it appended.
  ASSERT_OK(RunOnMetrics(R"(extract_sum_metric(false, ".total") where name == "req")", md));
  ASSERT_EQ(MetricsOf(md).Len(), 3);
  pmetric::Metric s = MetricsOf(md).At(2);
  EXPECT_EQ(s.Name(), "req.total");
  EXPECT_EQ(s.Unit(), "ms");
  EXPECT_FALSE(s.Sum().IsMonotonic());
  // The second point has a count but no sum, so it is skipped and does not appear as 0.
  EXPECT_EQ(NumberPoints(s), (Strings{"a=1 :4.5"}));

  // No point with a sum: nothing is appended.
  md = Batch(R"([{"name":"h","histogram":{"aggregationTemporality":2,"dataPoints":[{"count":"1","bucketCounts":["1"]}]}}])");
  ASSERT_OK(RunOnMetrics("extract_sum_metric(true)", md));
  // A metric without points would be of no use, so the function must look for a sum before it
  // appends.
  EXPECT_EQ(MetricsOf(md).Len(), 1);

  // A summary gives a cumulative sum with one double point per summary point.
  md = Batch(kSummary);
  ASSERT_OK(RunOnMetrics("extract_sum_metric(false)", md));
  pmetric::Metric ss = MetricsOf(md).At(1);
  EXPECT_EQ(ss.Name(), "latency_sum");
  EXPECT_EQ(ss.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  EXPECT_EQ(NumberPoints(ss), (Strings{"quantile=old k=a :12.5", "k=b :13.5", ":14.5"}));

  md = Batch(kExpHistogram);
  ASSERT_OK(RunOnMetrics(R"(extract_count_metric(false, ""))", md));
  EXPECT_EQ(MetricsOf(md).At(1).Name(), "e");
  // An exponential histogram stores its count on the point like the other kinds, so the value is
  // read from there without adding up buckets.
  EXPECT_EQ(NumberPoints(MetricsOf(md).At(1)), (Strings{"k=v :10"}));
}

TEST(MetricFunctionsTest, ExtractPercentile) {
  struct Case {
    std::string name;
    std::string point;  // an OTLP/JSON histogram point
    std::string percentile;
    std::string want;   // the value, or "" for no point
  };
  // The running totals of these buckets are 2, 4, 8 and 10, which is what the expected values
  // below are worked out from. Cases add min or max to it.
  const std::string hist = R"("explicitBounds":[1,2,4],"bucketCounts":["2","2","4","2"],"count":"10")";
  // p50 of 10 aims at the 5th value, the 1st of 4 in (2, 4]: 2 + 2 * 1/4 = 2.5. p90 is the 1st of
  // 2 above 4: 4 + 6 * 1/2 = 7 with a maximum of 10, else the bound 4. p10 is halfway through the
  // first bucket: 0.5 from 0, or 0.75 from the minimum 0.5. With a negative first bound and no
  // minimum, 0 cannot be the lower end, so the bound itself is returned.
  const std::vector<Case> histogram_cases = {
      {"p50 in the bucket from 2 to 4", "{" + hist + "}", "50.0", "2.5"},
      {"p90 above the last bound up to the maximum", "{" + hist + R"(,"max":10})", "90.0", "7"},
      {"p90 above the last bound without a maximum", "{" + hist + "}", "90.0", "4"},
      {"p10 from 0 without a minimum", "{" + hist + "}", "10.0", "0.5"},
      {"p10 from the minimum", "{" + hist + R"(,"min":0.5})", "10.0", "0.75"},
      {"a negative first bound", R"({"explicitBounds":[-1,2],"bucketCounts":["2","2","0"],"count":"4"})", "25.0", "-1"},
      {"a single bucket between min and max", R"({"bucketCounts":["4"],"count":"4","min":1,"max":5})", "50.0", "3"},
      {"a single bucket without min", R"({"bucketCounts":["4"],"count":"4","max":5})", "50.0", ""},
      {"count 0", R"({"explicitBounds":[1],"bucketCounts":["0","0"],"count":"0"})", "50.0", ""},
  };
  for (const auto& c : histogram_cases) {
    SCOPED_TRACE(c.name);
    auto md = Batch(R"([{"name":"lat","description":"Latency","unit":"ms","histogram":{"aggregationTemporality":2,
        "dataPoints":[)" + c.point + "]}}]");
    ASSERT_OK(RunOnMetrics("extract_percentile_metric(" + c.percentile + ")", md));
    if (c.want.empty()) {
      // Having no value is not an error: the statement succeeds and appends no metric.
      EXPECT_EQ(MetricsOf(md).Len(), 1);
      continue;
    }
    ASSERT_EQ(MetricsOf(md).Len(), 2);
    EXPECT_EQ(NumberPoints(MetricsOf(md).At(1)), (Strings{":" + c.want}));
  }

  // Interpolation is on the exponent. One of 2 values in (1, 2] gives 2^0.5, and one of 4 in the
  // negative bucket gives -2^0.75, counted from the low end -2. Scale 1 halves the exponent step,
  // so index 2 is (2, 2^1.5] and its middle is 2^1.25. Scale -1 doubles it, so index 1 is (4, 16]
  // and its middle is 8. In the zero bucket the 2nd of 2 values gives the threshold.
  const std::vector<Case> exponential_cases = {
      {"between 1 and 2", R"({"count":"4","scale":0,"positive":{"offset":0,"bucketCounts":["2","2"]}})", "25.0",
       "1.414213562373095"},
      {"a negative bucket", R"({"count":"4","scale":0,"negative":{"offset":0,"bucketCounts":["4"]}})", "25.0",
       "-1.6817928305074288"},
      {"the zero bucket", R"({"count":"4","zeroCount":"2","zeroThreshold":0.001,"positive":{"bucketCounts":["2"]}})",
       "50.0", "0.001"},
      {"a finer scale", R"({"count":"2","scale":1,"positive":{"offset":2,"bucketCounts":["2"]}})", "50.0",
       "2.378414230005442"},
      {"a coarser scale", R"({"count":"2","scale":-1,"positive":{"offset":1,"bucketCounts":["2"]}})", "50.0", "8"},
      {"nothing in any bucket", R"({"count":"3"})", "50.0", ""},
  };
  for (const auto& c : exponential_cases) {
    SCOPED_TRACE(c.name);
    auto md = Batch(R"([{"name":"lat","exponentialHistogram":{"aggregationTemporality":2,"dataPoints":[)" + c.point +
                    "]}}]");
    ASSERT_OK(RunOnMetrics("extract_percentile_metric(" + c.percentile + ")", md));
    if (c.want.empty()) {
      EXPECT_EQ(MetricsOf(md).Len(), 1);
      continue;
    }
    ASSERT_EQ(MetricsOf(md).Len(), 2);
    const double got = MetricsOf(md).At(1).Gauge().DataPoints().At(0).DoubleValue();
    // Compared with a tolerance because the values come from powers and logarithms, whose last
    // digits can differ between math libraries.
    EXPECT_NEAR(got, std::stod(c.want), 1e-9);
  }

  // Names and descriptions.
  auto md = Batch(R"([{"name":"lat","description":"Latency","histogram":{"aggregationTemporality":2,"dataPoints":[{)" +
                  hist + "}]}}]");
  ASSERT_OK(RunOnMetrics("extract_percentile_metric(95.0)", md));
  // The batch now also holds the gauge from the p95 run; the condition keeps this and the next run
  // on the source metric.
  ASSERT_OK(RunOnMetrics(R"(extract_percentile_metric(99.9, "") where name == "lat")", md));
  ASSERT_OK(RunOnMetrics(R"(extract_percentile_metric(0.00001, "_tiny") where name == "lat")", md));
  // The source and one gauge from each of the three runs.
  ASSERT_EQ(MetricsOf(md).Len(), 4);
  EXPECT_EQ(MetricsOf(md).At(1).Name(), "lat_p95");
  EXPECT_EQ(MetricsOf(md).At(1).Description(), "Latency (p95)");
  EXPECT_EQ(MetricsOf(md).At(2).Name(), "lat_p99.9");
  EXPECT_EQ(MetricsOf(md).At(3).Name(), "lat_tiny");
  // The percentile is written in its short form, so 0.00001 shows as 1e-05 in names and
  // descriptions.
  EXPECT_EQ(MetricsOf(md).At(3).Description(), "Latency (p1e-05)");
  md = Batch(R"([{"name":"lat","histogram":{"aggregationTemporality":2,"dataPoints":[{)" + hist + "}]}}]");
  ASSERT_OK(RunOnMetrics("extract_percentile_metric(0.00001)", md));
  EXPECT_EQ(MetricsOf(md).At(1).Name(), "lat_p1e-05");
  // Without a source description the percentile stands alone, with no brackets or leading space.
  EXPECT_EQ(MetricsOf(md).At(1).Description(), "p1e-05");
}

// The start value is a uint64_t because std::accumulate adds in the type of its start value; a
// plain 0 would add in int and overflow on large counts.
uint64_t Total(const std::vector<uint64_t>& v) { return std::accumulate(v.begin(), v.end(), uint64_t{0}); }

TEST(MetricFunctionsTest, MergeHistogramBuckets) {
  struct Case {
    std::string statement;
    std::vector<double> bounds;
    std::vector<uint64_t> counts;
    std::vector<double> want_bounds;
    std::vector<uint64_t> want_counts;
  };
  // With ten buckets, a limit of 3 merges groups of 10 / 3 rounded up, that is 4: 1+2+3+4 = 10,
  // 5+6+7+8 = 26 and 9+10 = 19, with the bounds 4 and 8 kept. A limit of 9 needs groups of 2 and
  // so ends with five buckets, not nine. A limit of 1 leaves no bounds and one bucket of 55.
  const std::vector<double> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<uint64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Removing a bound adds the counts on its two sides: without 2.5, 2 + 3 = 5. A target differing
  // by 1e-13 still matches the bound, one differing by 0.01 does not and changes nothing. Targets
  // may be expressions: sum - 4.5 is 7 - 4.5 = 2.5, and count / 5 is 10 / 5 = 2. Points with too
  // few counts or with repeated bounds are left as they are.
  const std::vector<Case> cases = {
      {"merge_histogram_buckets(2.5)", {1, 2.5, 5}, {1, 2, 3, 4}, {1, 5}, {1, 5, 4}},
      {"merge_histogram_buckets(2.5000000000001)", {1, 2.5, 5}, {1, 2, 3, 4}, {1, 5}, {1, 5, 4}},
      {"merge_histogram_buckets(2.51)", {1, 2.5, 5}, {1, 2, 3, 4}, {1, 2.5, 5}, {1, 2, 3, 4}},
      {"merge_histogram_buckets(5.0)", {1, 2.5, 5}, {1, 2, 3, 4}, {1, 2.5}, {1, 2, 7}},
      {"merge_histogram_buckets(1)", {1, 2.5, 5}, {1, 2, 3, 4}, {2.5, 5}, {3, 3, 4}},
      {"merge_histogram_buckets(1)", {1, 2}, {1, 2}, {1, 2}, {1, 2}},  // malformed: left alone
      {"merge_histogram_buckets(sum - 4.5)", {1, 2.5, 5}, {1, 2, 3, 4}, {1, 5}, {1, 5, 4}},
      {R"(merge_histogram_buckets(3, "limit_buckets"))", nine, ten, {4, 8}, {10, 26, 19}},
      {R"(merge_histogram_buckets(9, "limit_buckets"))", nine, ten, {2, 4, 6, 8}, {3, 7, 11, 15, 19}},
      {R"(merge_histogram_buckets(1, "limit_buckets"))", nine, ten, {}, {55}},
      {R"(merge_histogram_buckets(10, "limit_buckets"))", nine, ten, nine, ten},
      {R"(merge_histogram_buckets(3, "limit_buckets"))", {1, 2}, {1, 2, 3}, {1, 2}, {1, 2, 3}},
      {R"(merge_histogram_buckets(2, "limit_buckets"))", {1, 1, 2}, {1, 2, 3, 4}, {1, 1, 2}, {1, 2, 3, 4}},
      {R"(merge_histogram_buckets(count / 5, "limit_buckets"))", {1, 2, 3}, {1, 2, 3, 4}, {2}, {3, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Built through the API so that bounds and counts come straight from the case, including
    // shapes that do not fit together.
    auto md = pmetric::NewMetrics();
    auto sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
    auto h = sm.Metrics().AppendEmpty().SetEmptyHistogram();
    // A view into the batch: the checks after the run read the merged buckets through this same
    // variable.
    auto dp = h.DataPoints().AppendEmpty();
    dp.ExplicitBounds().FromRaw(c.bounds);
    dp.BucketCounts().FromRaw(c.counts);
    dp.SetCount(Total(c.counts));
    // The cases with the expression sum - 4.5 rely on this value.
    dp.SetSum(7);
    ASSERT_OK(RunOnDataPoints(c.statement, md));
    EXPECT_EQ(Bounds(dp), c.want_bounds);
    EXPECT_EQ(Counts(dp), c.want_counts);
    // Merging may move counts between buckets but must not lose any, whatever the case expects in
    // detail.
    EXPECT_EQ(Total(Counts(dp)), Total(c.counts));
    EXPECT_EQ(dp.Count(), Total(c.counts));
    EXPECT_EQ(dp.Sum(), 7);
  }

  // Number and summary points are left alone.
  for (std::string_view batch : {kSum, kSummary, kExpHistogram}) {
    auto md = Batch(batch);
    const std::string before = JSON(md);
    // Both methods are tried, with limits and bounds that would be valid for a histogram, so only
    // the kind of the point can be the reason for no change.
    ASSERT_OK(RunOnDataPoints(R"(merge_histogram_buckets(1, "limit_buckets"))", md));
    ASSERT_OK(RunOnDataPoints("merge_histogram_buckets(1.0)", md));
    EXPECT_EQ(JSON(md), before);
  }
}

// convert_exponential_histogram_to_histogram bound to the arguments directly and run on every
// metric (a KTL literal cannot be a negative float).
Error Convert(std::string method, std::vector<double> bounds, const pmetric::Metrics& md) {
  const auto factory = NewConvertExponentialHistToExplicitHistFactory().untyped();
  // The defaults come from the factory's own record type, which is what makes CreateFunction
  // accept them; OwnRecordCheck shows the refusal of another type.
  ktl::dyn::Arguments args(factory->CreateDefaultArguments());
  // Arguments are set by position, so 0 and 1 must follow the order in the function's signature:
  // the method, then the bounds.
  args.Set(0, std::move(method));
  args.Set(1, std::move(bounds));
  auto fn = factory->CreateFunction(ktl::dyn::FunctionContext{}, &args);
  if (!fn.ok()) return fn.error();
  auto rm = md.ResourceMetrics().At(0);
  auto sm = rm.ScopeMetrics().At(0);
  for (int64_t i = 0; i < sm.Metrics().Len(); ++i) {
    MetricK* k = ktlmetric::NewTransformContextPtr(rm, sm, sm.Metrics().At(i));
    // The function is called without a statement around it, so no condition is evaluated and its
    // result carries the error directly.
    auto r = (*fn)(Context(), ktl::Handle(*k));
    k->Close();
    if (!r.ok()) return r.error();
  }
  return {};
}

// The one point of the converted metric.
pmetric::HistogramDataPoint Converted(const pmetric::Metrics& md) {
  // Valid only after a conversion, when the first metric is an explicit histogram with at least
  // one point.
  return MetricsOf(md).At(0).Histogram().DataPoints().At(0);
}

TEST(MetricFunctionsTest, ConvertExponentialHistogram) {
  // Buckets (2, 4] and (4, 8] holding 4 and 6 over the bounds 3, 5, 10.
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> methods = {
      {"upper", {0, 4, 6, 0}},
      {"uniform", {2, 5, 3, 0}},
      {"midpoint", {4, 0, 6, 0}},
  };
  // "upper" files a bucket by its upper end: 4 goes to (3, 5] and 8 to (5, 10]. "midpoint" uses
  // the middle, which for (2, 4] is not above 3. "uniform" splits evenly over the intervals
  // touched, regardless of overlap width: 4 becomes 2 and 2, 6 becomes 3 and 3, so the middle
  // interval gets 2 + 3 = 5.
  for (const auto& [method, want] : methods) {
    auto md = Batch(kExpHistogram);
    ASSERT_OK(RunOnMetrics(R"(convert_exponential_histogram_to_histogram(")" + method + R"(", [3.0, 5.0, 10.0]))", md));
    pmetric::Metric m = MetricsOf(md).At(0);
    ASSERT_EQ(m.Type(), pmetric::MetricTypeHistogram);
    EXPECT_EQ(m.Name(), "e");
    EXPECT_EQ(m.Description(), "d");
    EXPECT_EQ(m.Unit(), "s");
    // The conversion keeps name, description and unit but not the metadata, although the source
    // has an entry.
    EXPECT_EQ(m.Metadata().Len(), 0);
    EXPECT_EQ(m.Histogram().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
    pmetric::HistogramDataPoint dp = Converted(md);
    EXPECT_EQ(Counts(dp), want) << method;
    EXPECT_EQ(Bounds(dp), (std::vector<double>{3, 5, 10}));
    EXPECT_EQ(dp.Count(), 10u);
    EXPECT_EQ(dp.StartTimestamp().AsUint64(), 1u);
    EXPECT_EQ(dp.Timestamp().AsUint64(), 2u);
    EXPECT_EQ(Attrs(dp.Attributes()), "k=v ");
    EXPECT_EQ(dp.Exemplars().Len(), 1);
    // The source had no sum, minimum or maximum.
    EXPECT_FALSE(dp.HasSum());
    EXPECT_FALSE(dp.HasMin());
    EXPECT_FALSE(dp.HasMax());
  }

  // These points fall into a single interval, so there is nothing to distribute and all methods
  // must agree.
  struct Case {
    std::string name;
    std::string point;  // fields of an OTLP/JSON exponential point
    std::vector<double> bounds;
    std::vector<uint64_t> want;  // the same whatever the method
  };
  // Upper bounds are inclusive: (2, 4] fits below the bound 4, and zero counts at the bound 0 go
  // to the first interval. Negative buckets mirror the positive ones, so offset 1 is from -4 to
  // -2. At offset -1100 the edges are smaller than any double and become 0, yet the count must
  // stay on its own side of zero; at offset 1100 they overflow to infinity and the count goes to
  // the last interval.
  const std::vector<Case> cases = {
      {"a bucket within one interval", R"("scale":0,"positive":{"offset":2,"bucketCounts":["7"]})", {3, 3.5, 9, 20},
       {0, 0, 7, 0, 0}},
      {"a bucket that ends on a bound", R"("scale":0,"positive":{"offset":1,"bucketCounts":["7"]})", {1, 2, 4},
       {0, 0, 7, 0}},
      {"a bucket above the last bound", R"("scale":0,"positive":{"offset":4,"bucketCounts":["7"]})", {3, 5, 10},
       {0, 0, 0, 7}},
      {"a bucket that starts on the last bound", R"("scale":0,"positive":{"offset":1,"bucketCounts":["7"]})",
       {1, 2}, {0, 0, 7}},
      {"zero count at the zero bound", R"("zeroCount":"5")", {0, 1, 2}, {5, 0, 0, 0}},
      {"zero count below the first bound", R"("zeroCount":"5")", {0.5, 1, 2}, {5, 0, 0, 0}},
      {"zero count above the bounds", R"("zeroCount":"5")", {-2, -1}, {0, 0, 5}},
      {"a negative bucket", R"("scale":0,"negative":{"offset":1,"bucketCounts":["3"]})", {-5, -1, 0},
       {0, 3, 0, 0}},
      {"a negative bucket between two bounds", R"("scale":0,"negative":{"offset":1,"bucketCounts":["3"]})",
       {-4, -2, 0}, {0, 3, 0, 0}},
      {"a negative bucket below a bound", R"("scale":0,"negative":{"offset":1,"bucketCounts":["3"]})", {-2, 0},
       {3, 0, 0}},
      {"a zero bucket within one interval", R"("zeroCount":"4","zeroThreshold":0.5)", {-1, 1}, {0, 4, 0}},
      {"a tiny positive bucket", R"("scale":0,"positive":{"offset":-1100,"bucketCounts":["2"]})", {0, 1}, {0, 2, 0}},
      {"a tiny negative bucket", R"("scale":0,"negative":{"offset":-1100,"bucketCounts":["2"]})", {-1, 0}, {0, 2, 0}},
      {"a huge positive bucket", R"("scale":0,"positive":{"offset":1100,"bucketCounts":["2"]})", {0, 1}, {0, 0, 2}},
      {"a negative bucket below every bound", R"("scale":0,"negative":{"offset":3,"bucketCounts":["3"]})", {1},
       {3, 0}},
  };
  for (const auto& method : {"upper", "midpoint", "uniform", "random"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      // The point's count is worked out from the expected counts, so the input always agrees with
      // its buckets.
      auto md = Batch(R"([{"name":"e","exponentialHistogram":{"aggregationTemporality":1,"dataPoints":[{"count":")" +
                      std::to_string(Total(c.want)) + R"(",)" + c.point + "}]}}]");
      ASSERT_OK(Convert(method, c.bounds, md));
      EXPECT_EQ(Counts(Converted(md)), c.want);
    }
  }

  // Sum, minimum and maximum are kept when present.
  auto md = Batch(R"([{"name":"e","exponentialHistogram":{"aggregationTemporality":1,"dataPoints":[
      {"count":"1","sum":0,"min":-1,"max":2,"positive":{"bucketCounts":["1"]}}]}}])");
  ASSERT_OK(RunOnMetrics(R"(convert_exponential_histogram_to_histogram("", [1.0]))", md));
  EXPECT_TRUE(Converted(md).HasSum());
  // A sum of 0 that is present must not be treated as absent, which is why HasSum is checked along
  // with the value.
  EXPECT_EQ(Converted(md).Sum(), 0);
  EXPECT_EQ(Converted(md).Min(), -1);
  EXPECT_EQ(Converted(md).Max(), 2);

  // Other kinds are left alone.
  for (std::string_view batch : {kSum, kHistogram, kSummary}) {
    auto b = Batch(batch);
    const std::string before = JSON(b);
    ASSERT_OK(RunOnMetrics(R"(convert_exponential_histogram_to_histogram("upper", [1.0]))", b));
    EXPECT_EQ(JSON(b), before);
  }
}

// Every method keeps the point's count, over random points, bounds and seeds.
TEST(MetricFunctionsTest, ConversionKeepsTheCount) {
  // A fixed seed gives the same points and bounds on each run with the same standard library, so a
  // failure can be repeated.
  std::mt19937_64 gen(20261218);
  auto uniform = [&gen](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(gen); };
  for (int round = 0; round < 60; ++round) {
    // Seeds the generator that the "random" method draws from, which is separate from the one that
    // makes the input here.
    SeedRandomForTesting(static_cast<uint64_t>(round));
    std::vector<double> bounds;
    // Starts between -40 and 0 and grows by at least 1/4 each time, so the bounds are strictly
    // increasing, as the function requires, and often lie on both sides of zero.
    double b = -static_cast<double>(uniform(0, 40));
    for (int64_t i = 0, n = uniform(1, 8); i < n; ++i) {
      bounds.push_back(b);
      b += static_cast<double>(uniform(1, 30)) / 4;
    }
    auto list = [&](int64_t n, uint64_t big) {
      std::string out;
      uint64_t total = 0;
      for (int64_t i = 0; i < n; ++i) {
        // About one bucket in ten gets the large count. The rest are small and can be 0, and a
        // list of length 0 gives an empty array.
        const uint64_t c = (uniform(0, 9) == 0) ? big : static_cast<uint64_t>(uniform(0, 50));
        total += c;
        out += std::string(i > 0 ? "," : "") + "\"" + std::to_string(c) + "\"";
      }
      return std::pair{out, total};
    };
    // At 10^12 per bucket, a method that placed values one at a time would not finish. Twelve such
    // buckets stay far below 2^53, so the total is still exact as a double.
    const auto [pos, pos_total] = list(uniform(0, 12), 1'000'000'000'000ULL);
    const auto [neg, neg_total] = list(uniform(0, 6), 5'000'000ULL);
    const uint64_t zero = static_cast<uint64_t>(uniform(0, 20));
    // The count has to equal the sum of the buckets, because the checks below compare the
    // converted buckets with it.
    const uint64_t count = pos_total + neg_total + zero;
    // Scales from -2 to 3 and thresholds up to 2 give wide and narrow buckets and zero buckets of
    // some width, so a bucket can span several bounds or none.
    const std::string point = R"({"count":")" + std::to_string(count) + R"(","scale":)" +
                              std::to_string(uniform(-2, 3)) + R"(,"zeroCount":")" + std::to_string(zero) +
                              R"(","zeroThreshold":)" + std::to_string(uniform(0, 2)) + R"(,"positive":{"offset":)" +
                              std::to_string(uniform(-6, 6)) + R"(,"bucketCounts":[)" + pos +
                              R"(]},"negative":{"offset":)" + std::to_string(uniform(-3, 3)) +
                              R"(,"bucketCounts":[)" + neg + "]}}";
    for (const auto& method : {"upper", "midpoint", "uniform", "random"}) {
      SCOPED_TRACE(std::string(method) + " " + point + " over " + testing::PrintToString(bounds));
      auto md = Batch(R"([{"name":"e","exponentialHistogram":{"aggregationTemporality":1,"dataPoints":[)" + point +
                      "]}}]");
      ASSERT_OK(Convert(method, bounds, md));
      pmetric::HistogramDataPoint dp = Converted(md);
      // One more count than bounds, even where the outer intervals stay empty.
      EXPECT_EQ(Counts(dp).size(), Bounds(dp).size() + 1);
      EXPECT_EQ(Total(Counts(dp)), count);
      EXPECT_EQ(dp.Count(), count);
    }
  }
}

// "random" shares a bucket between the counts its range reaches, differently under different
// seeds, and the same under the same seed.
TEST(MetricFunctionsTest, RandomDistribution) {
  auto run = [](uint64_t seed) {
    // Seeding comes right before the conversion, since any draw in between would move the shared
    // generator on and change the result.
    SeedRandomForTesting(seed);
    auto md = Batch(kExpHistogram);
    EXPECT_OK(RunOnMetrics(R"(convert_exponential_histogram_to_histogram("random", [3.0, 5.0, 10.0]))", md));
    return Counts(Converted(md));
  };
  std::set<std::vector<uint64_t>> seen;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    const std::vector<uint64_t> c = run(seed);
    // The second call seeds again and must repeat the first result exactly.
    EXPECT_EQ(c, run(seed));
    ASSERT_EQ(c.size(), 4u);
    // The first bucket (2, 4] reaches c[0] and c[1], the second (4, 8] c[1] and c[2].
    EXPECT_LE(c[0], 4u);
    EXPECT_LE(c[2], 6u);
    // The highest source bucket ends at 8, so nothing can reach the interval above 10.
    EXPECT_EQ(c[3], 0u);
    EXPECT_EQ(Total(c), 10u);
    seen.insert(c);
  }
  // Single seeds may agree by chance, so the test asks just for two different results among the
  // 20.
  EXPECT_GT(seen.size(), 1u);
}

// Statements parsed once run from 16 threads at once, each on its own batch, all drawing from the
// one generator (ThreadSanitizer runs this through tools/run-tsan.sh).
TEST(MetricFunctionsTest, ConcurrentStatements) {
  const auto metric_parser = MetricParser();
  const auto point_parser = DataPointParser();
  std::vector<ktl::Statement<MetricK>> metric_statements;
  // The order matters: the exponential histogram has to be converted first, because scale_metric
  // refuses that kind. The last statement leaves out sums, which extract_count_metric does not
  // accept.
  for (const char* text : {R"(convert_exponential_histogram_to_histogram("random", [3.0, 5.0, 10.0]))",
                           R"(aggregate_on_attributes("sum", ["host"]))", "scale_metric(2.0)",
                           "extract_percentile_metric(50.0)", R"(extract_count_metric(true) where type != METRIC_DATA_TYPE_SUM)"}) {
    auto st = metric_parser.ParseStatement(text);
    ASSERT_OK(st);
    metric_statements.push_back(std::move(*st));
  }
  auto merge = point_parser.ParseStatement(R"(merge_histogram_buckets(2, "limit_buckets"))");
  ASSERT_OK(merge);
  // Joins three arrays into one by cutting the brackets between them: the first loses its last
  // character, the second both ends, the third its first. The metrics are then 0 the exponential
  // histogram, 1 the sum and 2 the histogram.
  const std::string batch = std::string(kExpHistogram).substr(0, kExpHistogram.size() - 1) + "," +
                            std::string(kSum).substr(1, kSum.size() - 2) + "," +
                            std::string(kHistogram).substr(1);
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start and not resized after, so they write to
  // different elements and need no lock.
  std::vector<uint64_t> totals(16);
  for (size_t t = 0; t < totals.size(); ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto md = Batch(batch);
        auto rm = md.ResourceMetrics().At(0);
        auto sm = rm.ScopeMetrics().At(0);
        // Taken before the first statement, so the metrics that later statements append are not
        // visited and the three source metrics keep their positions.
        const int64_t n = sm.Metrics().Len();
        // Each statement goes over all the metrics before the next one starts, as a statement list
        // would be run.
        for (const auto& st : metric_statements) {
          for (int64_t i = 0; i < n; ++i) {
            MetricK* k = ktlmetric::NewTransformContextPtr(rm, sm, sm.Metrics().At(i));
            EXPECT_OK(st.Execute(Context(), *k).err);
            k->Close();
          }
        }
        // Still the histogram, since new metrics are appended behind it. Its four buckets are
        // merged into two below.
        pmetric::Metric h = sm.Metrics().At(2);
        DataPointK* k = ktldatapoint::NewTransformContextPtr(rm, sm, h, h.Histogram().DataPoints().At(0));
        EXPECT_OK(merge->Execute(Context(), *k).err);
        k->Close();
        // Conversion, scaling and merging may shift counts between buckets but keep their total,
        // so each round adds 10 for either histogram however the random draws fall.
        totals[t] += Total(Counts(sm.Metrics().At(0).Histogram().DataPoints().At(0))) +
                     Total(Counts(h.Histogram().DataPoints().At(0)));
      }
    });
  }
  // All threads must be joined before the totals are read; the join also makes their writes
  // visible here.
  for (auto& th : threads) th.join();
  // Twenty rounds of 10 + 10 give 400 for each thread.
  for (uint64_t total : totals) EXPECT_EQ(total, 20u * (10 + 10));
}

}  // namespace
}  // namespace kes::transformprocessor::metrics

/*
 * Compares the whole text produced by WriteText with literal expectations, so family order, label
 * order, escaping and number formatting are all pinned along with the values. Small builders make
 * integer sums and double gauges and wrap them in a single scope with a fixed name and version.
 * Most cases switch off suffixes and scope labels through Plain to keep the expected text short;
 * one test covers the defaults, and the last calls the sanitisers directly.
 */
#include "core/internal/telemetrysdk/sdkmetric/exposition.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kes::sdkmetric {
namespace {

namespace attribute = telemetry::attribute;

// Builds integer points, so values print without a decimal point or exponent. Times are left at
// zero, as the text carries none.
Metric Sum(std::string name, std::string desc, std::string unit, bool monotonic,
           std::vector<std::pair<attribute::Set, int64_t>> points) {
  Metric m;
  m.name = std::move(name);
  m.description = std::move(desc);
  m.unit = std::move(unit);
  m.type = DataType::kSum;
  m.monotonic = monotonic;
  m.is_int = true;
  for (auto& [a, v] : points) {
    NumberDataPoint p;
    p.attributes = a;
    p.int_value = v;
    m.points.push_back(p);
  }
  return m;
}

// Leaves is_int false, so the value is printed from double_value. No unit is set, so the name
// would get no unit suffix even with the default options.
Metric Gauge(std::string name, std::string desc, double v, attribute::Set attrs = {}) {
  Metric m;
  m.name = std::move(name);
  m.description = std::move(desc);
  m.type = DataType::kGauge;
  NumberDataPoint p;
  p.attributes = std::move(attrs);
  p.double_value = v;
  m.points.push_back(p);
  return m;
}

// The default resource has no attributes of its own here, and the expectations built on it contain
// no "target_info" family.
ResourceMetrics OneScope(std::vector<Metric> metrics, sdkresource::Resource res = {}) {
  ResourceMetrics rm;
  rm.resource = std::move(res);
  ScopeMetrics sm;
  sm.scope.name = "kescol/service";
  sm.scope.version = "1.2";
  sm.metrics = std::move(metrics);
  rm.scope_metrics.push_back(std::move(sm));
  return rm;
}

// Turns off all three additions to names and labels, so a test sees just the sanitised name and
// the point's own attributes.
ExpositionOptions Plain() {
  ExpositionOptions o;
  o.without_units = true;
  o.without_type_suffix = true;
  o.without_scope_info = true;
  return o;
}

TEST(ExpositionTest, CountersGaugesAndHistogramsWithAttributesAndEscaping) {
  Metric hist;
  hist.name = "kescol.request.duration";
  hist.description = "Request duration.";
  hist.unit = "ms";
  hist.type = DataType::kHistogram;
  HistogramDataPoint hp;
  hp.attributes = attribute::NewSet({attribute::String("route", "/v1/traces")});
  hp.count = 4;
  hp.sum = 1250.5;
  hp.bounds = {10, 1e6};
  // Counts per bucket, expected in the text as running totals 1, 3 and 4; the last equals the
  // point's count.
  hp.bucket_counts = {1, 2, 1};
  hist.histogram_points.push_back(hp);

  ResourceMetrics rm = OneScope({
      Sum("kescol_exporter_sent_spans", "Number of spans successfully sent to destination.", "{span}", true,
          {{attribute::NewSet({attribute::String("exporter", "otlp/2")}), 12},
           {attribute::NewSet({attribute::String("exporter", "debug")}), 3}}),
      Sum("queue.size", "Current size of the retry queue (in batches).", "1", false,
          {{attribute::NewSet({attribute::String("quote", "a \"b\"\\c\nd")}), -2}}),
      Gauge("heap", "Help with a backslash \\ and\na newline.", 1.5e-7),
      hist,
  });
  // Families come out by name rather than in the order given: heap, the two kescol ones, then
  // queue_size. Within the counter, "debug" precedes "otlp/2" although it was added second, and
  // "le" sorts ahead of "route". The quotes in the label value are escaped, and both help text and
  // label value have their backslash and newline escaped.
  const std::string want =
      "# HELP heap Help with a backslash \\\\ and\\na newline.\n"
      "# TYPE heap gauge\n"
      "heap 1.5e-07\n"
      "# HELP kescol_exporter_sent_spans Number of spans successfully sent to destination.\n"
      "# TYPE kescol_exporter_sent_spans counter\n"
      "kescol_exporter_sent_spans{exporter=\"debug\"} 3\n"
      "kescol_exporter_sent_spans{exporter=\"otlp/2\"} 12\n"
      "# HELP kescol_request_duration Request duration.\n"
      "# TYPE kescol_request_duration histogram\n"
      "kescol_request_duration_bucket{le=\"10\",route=\"/v1/traces\"} 1\n"
      "kescol_request_duration_bucket{le=\"1e+06\",route=\"/v1/traces\"} 3\n"
      "kescol_request_duration_bucket{le=\"+Inf\",route=\"/v1/traces\"} 4\n"
      "kescol_request_duration_sum{route=\"/v1/traces\"} 1250.5\n"
      "kescol_request_duration_count{route=\"/v1/traces\"} 4\n"
      "# HELP queue_size Current size of the retry queue (in batches).\n"
      "# TYPE queue_size gauge\n"
      "queue_size{quote=\"a \\\"b\\\"\\\\c\\nd\"} -2\n";
  EXPECT_EQ(WriteText(rm, Plain()), want);
}

// Runs the same metrics with the default options and then with Plain, so the two texts differ only
// by suffixes and scope labels.
TEST(ExpositionTest, SuffixesAndScopeLabels) {
  ResourceMetrics rm = OneScope({
      Sum("kescol_process_uptime", "Uptime of the process [Alpha]", "s", true, {{attribute::Set(), 5}}),
      Sum("already_total", "", "", true, {{attribute::Set(), 1}}),
      Sum("mem", "Memory.", "By", false, {{attribute::Set(), 7}}),
  });
  // The uptime counter gets its unit and then "_total", while already_total stays as it is. The
  // sum "mem" is not monotonic, so it is a gauge and takes only "_bytes". An empty description
  // leaves out the HELP line but not the TYPE line.
  const std::string want =
      "# TYPE already_total counter\n"
      "already_total{kescol_scope_name=\"kescol/service\",kescol_scope_version=\"1.2\"} 1\n"
      "# HELP kescol_process_uptime_seconds_total Uptime of the process [Alpha]\n"
      "# TYPE kescol_process_uptime_seconds_total counter\n"
      "kescol_process_uptime_seconds_total{kescol_scope_name=\"kescol/service\",kescol_scope_version=\"1.2\"} 5\n"
      "# HELP mem_bytes Memory.\n"
      "# TYPE mem_bytes gauge\n"
      "mem_bytes{kescol_scope_name=\"kescol/service\",kescol_scope_version=\"1.2\"} 7\n";
  EXPECT_EQ(WriteText(rm, ExpositionOptions{}), want);

  const std::string plain =
      "# TYPE already_total counter\n"
      "already_total 1\n"
      "# HELP kescol_process_uptime Uptime of the process [Alpha]\n"
      "# TYPE kescol_process_uptime counter\n"
      "kescol_process_uptime 5\n"
      "# HELP mem Memory.\n"
      "# TYPE mem gauge\n"
      "mem 7\n";
  EXPECT_EQ(WriteText(rm, Plain()), plain);
}

// The predicate limits which resource attributes are copied onto "g"; target_info lists all three
// regardless.
TEST(ExpositionTest, ResourceAsTargetInfoAndConstantLabels) {
  sdkresource::Resource res = sdkresource::New({attribute::String("service.name", "kescol"),
                                                attribute::String("service.instance.id", "abc"),
                                                attribute::Int64("9lives", 9)});
  ResourceMetrics rm = OneScope({Gauge("g", "G.", 2)}, res);
  ExpositionOptions o = Plain();
  // Receives the original attribute key with its dot, not the sanitised label name "service_name".
  o.resource_constant_labels = [](std::string_view k) { return k == "service.name"; };
  const std::string want =
      "# HELP g G.\n"
      "# TYPE g gauge\n"
      "g{service_name=\"kescol\"} 2\n"
      "# HELP target_info Target metadata\n"
      "# TYPE target_info gauge\n"
      "target_info{key_9lives=\"9\",service_instance_id=\"abc\",service_name=\"kescol\"} 1\n";
  EXPECT_EQ(WriteText(rm, o), want);
}

TEST(ExpositionTest, CollidingNamesAndLabels) {
  // "a.b" and "a_b" become the same label: their values are joined in key order.
  Metric g = Gauge("dup", "First.", 1, attribute::NewSet({attribute::String("a.b", "x"), attribute::String("a_b", "y")}));
  // Same family name, other type: left out. Same name and labels again: the first stands.
  ResourceMetrics rm = OneScope({g, Sum("dup", "Second.", "", true, {{attribute::Set(), 1}}),
                                 Gauge("dup", "Third.", 3, g.points[0].attributes)});
  // The counter collides only because Plain leaves "_total" off; with the suffix it would be a
  // separate family, dup_total. The third stream has the right type but the same labels, so its
  // value 3 is dropped in favour of 1. In the joined value "x" comes first because '.' sorts
  // before '_' in the keys.
  const std::string want =
      "# HELP dup First.\n"
      "# TYPE dup gauge\n"
      "dup{a_b=\"x;y\"} 1\n";
  EXPECT_EQ(WriteText(rm, Plain()), want);
}

// Non-finite values are written as "NaN" and "-Inf". A slice attribute is first rendered as the
// text ["a","b"], and its quotes are then escaped like those of any other label value.
TEST(ExpositionTest, SpecialValuesAndSliceAttributes) {
  ResourceMetrics rm = OneScope({
      Gauge("nan", "N.", std::nan("")),
      Gauge("inf", "I.", -INFINITY, attribute::NewSet({attribute::StringSlice("list", {"a", "b"}), attribute::Bool("on", true)})),
  });
  const std::string want =
      "# HELP inf I.\n"
      "# TYPE inf gauge\n"
      "inf{list=\"[\\\"a\\\",\\\"b\\\"]\",on=\"true\"} -Inf\n"
      "# HELP nan N.\n"
      "# TYPE nan gauge\n"
      "nan NaN\n";
  EXPECT_EQ(WriteText(rm, Plain()), want);
}

// Metric and label names differ in two ways: a colon is kept in a metric name but replaced in a
// label, and a leading digit is overwritten in a metric name but kept behind "key_" in a label.
TEST(ExpositionTest, Sanitizing) {
  EXPECT_EQ(SanitizeMetricName("kescol.receiver.accepted-spans"), "kescol_receiver_accepted_spans");
  EXPECT_EQ(SanitizeMetricName("1st:metric"), "_st:metric");
  EXPECT_EQ(SanitizeLabelName("kescol.component.id"), "kescol_component_id");
  EXPECT_EQ(SanitizeLabelName("http:status"), "http_status");
  EXPECT_EQ(SanitizeLabelName("0day"), "key_0day");
}

}  // namespace
}  // namespace kes::sdkmetric

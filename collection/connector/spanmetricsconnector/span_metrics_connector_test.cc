/*
 * Drives the connector through its factory with a fake clock and a sink that records what arrives
 * downstream. Harness decodes a YAML configuration, creates the connector and, on Flush, moves the
 * clock one interval and waits for the container the flush thread sends. Start has to come before
 * Flush, since without the thread nothing arrives and the wait runs into its time limit.
 * AddResource and Traces build the input from SpanSpec values, while Find, AttrText and SumPoints
 * reduce the output to maps of text and number that can be compared whole.
 */
#include "collection/connector/spanmetricsconnector/span_metrics_connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/connector/spanmetricsconnector/factory.h"
#include "collection/connector/spanmetricsconnector/internal/metadata/metadata.h"
#include "collection/connector/spanmetricsconnector/test_util.h"
#include "core/log/observer.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::spanmetricsconnector {
namespace {

using namespace std::chrono_literals;
using pcommon::Timestamp;

// Keeps a copy of every container it is given; answers with err.
class Sink final : public consumer::Metrics {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override {
    // The copy is made before the lock is taken, so a waiting test is held up only for the push.
    pmetric::Metrics copy = pmetric::NewMetrics();
    md.CopyTo(copy);
    std::lock_guard lock(mu_);
    got_.push_back(std::move(copy));
    cv_.notify_all();
    return err;
  }
  // Waits until n containers arrived; returns the n-th.
  pmetric::Metrics WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The limit is real time, not fake clock time. The predicate also covers a container that came
    // in before the wait began.
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; })) << "no flush " << n;
    // A missed flush is recorded as a failure and gives an empty container, as a function with a
    // return value cannot use a fatal assertion.
    return got_.size() >= n ? got_[n - 1] : pmetric::NewMetrics();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Read on the flush thread without the lock, so a test sets it before the flush that should see
  // it.
  Error err;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pmetric::Metrics> got_;
};

// One span to build. The defaults describe a server span of 10 ms with unset status, so a test
// names only the fields it is about.
struct SpanSpec {
  std::string name;
  ptrace::SpanKind kind = ptrace::SpanKindServer;
  ptrace::StatusCode status = ptrace::StatusCodeUnset;
  std::chrono::nanoseconds duration = 10ms;
  std::map<std::string, std::string> attributes;
  uint8_t trace_id = 1;  // 0: an all-zero trace identifier
  // Number of events to add; all of them carry the same event_type.
  int events = 0;
  std::string event_type;
  // Raw tracestate text; when empty, the span's trace state is left untouched.
  std::string trace_state;
};

// One resource (service.name when service is not empty, plus extra attributes) with its spans.
void AddResource(ptrace::Traces& td, const std::string& service, const std::vector<SpanSpec>& spans,
                 const std::map<std::string, std::string>& resource_attrs = {}) {
  ptrace::ResourceSpans rs = td.ResourceSpans().AppendEmpty();
  // Put in before the extra attributes, which follow in the key order of the std::map. Expected
  // resource texts rely on this order.
  if (!service.empty()) rs.Resource().Attributes().PutStr("service.name", service);
  for (const auto& [k, v] : resource_attrs) rs.Resource().Attributes().PutStr(k, v);
  ptrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("lib");
  ss.Scope().SetVersion("1.2");
  for (const SpanSpec& s : spans) {
    ptrace::Span span = ss.Spans().AppendEmpty();
    span.SetName(s.name);
    span.SetKind(s.kind);
    span.Status().SetCode(s.status);
    // A fixed start, unrelated to the fake clock: the connector uses only the difference between
    // end and start.
    span.SetStartTimestamp(Timestamp(1'000'000'000));
    span.SetEndTimestamp(Timestamp(1'000'000'000 + static_cast<uint64_t>(s.duration.count())));
    pcommon::TraceID tid;
    // Only the last byte varies, which makes 0 the all-zero identifier and lets the exemplar test
    // tell spans apart by one byte.
    tid.bytes[15] = s.trace_id;
    span.SetTraceID(tid);
    pcommon::SpanID sid;
    sid.bytes[7] = 9;
    span.SetSpanID(sid);
    if (!s.trace_state.empty()) span.TraceState().FromRaw(s.trace_state);
    for (const auto& [k, v] : s.attributes) span.Attributes().PutStr(k, v);
    for (int e = 0; e < s.events; ++e) {
      ptrace::SpanEvent ev = span.Events().AppendEmpty();
      ev.SetName("exception");
      ev.Attributes().PutStr("exception.type", s.event_type);
    }
  }
}

ptrace::Traces Traces(const std::string& service, const std::vector<SpanSpec>& spans,
                      const std::map<std::string, std::string>& resource_attrs = {}) {
  ptrace::Traces td = ptrace::NewTraces();
  AddResource(td, service, spans, resource_attrs);
  return td;
}

// A created and started connector on a fake clock, flushed on demand.
class Harness {
 public:
  // Uses EXPECT throughout, because the fatal ASSERT macros return from the function and cannot be
  // used in a constructor. A failed creation leaves conn null, which the destructor checks for.
  explicit Harness(const std::string& yaml, std::shared_ptr<const pcommon::OwnedResource> resource = nullptr)
      : clock(std::make_shared<FakeClock>()), sink(std::make_shared<Sink>()) {
    auto cfg = Decode(yaml);
    EXPECT_OK(cfg) << yaml;
    EXPECT_OK(cfg->Validate()) << yaml;
    config = *cfg;
    // Kept so that Flush can advance the clock by exactly one period, whatever the YAML says.
    interval = config.MetricsFlushInterval;
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    observed = logs;
    connector::Settings set;
    set.ID = component::MustNewID("span_metrics");
    set.Logger = log::Logger(core);
    set.Resource = std::move(resource);
    auto f = NewFactory();
    // The fake clock reaches the connector through the context, so its ticker and timestamps
    // follow Advance.
    auto c = f->CreateTracesToMetrics(WithClock(Context(), clock), set, confmap::NewConfig(config), sink);
    EXPECT_OK(c);
    if (c.ok()) conn = *c;
  }
  ~Harness() {
    // Shutdown can be called twice, so this also holds for tests that have already stopped the
    // connector. For a started one it performs a last flush into the sink.
    if (conn) EXPECT_OK(conn->Shutdown(Context()));
  }
  void Start() { ASSERT_OK(conn->Start(Context(), nullptr)); }
  void Consume(const ptrace::Traces& td) { ASSERT_OK(conn->ConsumeTraces(Context(), td)); }
  // Moves the clock one period on and returns what the flush thread emitted.
  pmetric::Metrics Flush() {
    // Counted before the clock moves; counted afterwards, it could already include the new
    // container, and the wait would be for one that does not come.
    const size_t want = sink->Count() + 1;
    clock->Advance(interval);
    return sink->WaitFor(want);
  }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<log::ObservedLogs> observed;
  Config config;
  std::chrono::nanoseconds interval{};
  std::shared_ptr<connector::Traces> conn;
};

Timestamp Now(const FakeClock& c) { return pcommon::NewTimestampFromTime(c.Now()); }

// The metric of that name in the resource at index r.
pmetric::Metric Find(const pmetric::Metrics& md, int r, const std::string& name) {
  pmetric::MetricSlice ms = md.ResourceMetrics().At(r).ScopeMetrics().At(0).Metrics();
  // Searches by name because the number of metrics changes with the configuration: duration and
  // events may be missing.
  for (int64_t i = 0; i < ms.Len(); ++i) {
    if (ms.At(i).Name() == name) return ms.At(i);
  }
  ADD_FAILURE() << "no metric " << name;
  return pmetric::NewMetric();
}

// The attribute map as "k=v" texts, in order.
std::string AttrText(pcommon::Map m) {
  std::string out;
  // Keeps the order of the map, so the expected texts also fix the order in which BuildAttributes
  // puts its attributes.
  m.Range([&](std::string_view k, pcommon::Value v) {
    if (!out.empty()) out += ",";
    out += std::string(k) + "=" + v.AsString();
    return true;
  });
  return out;
}

// Sum data points keyed by their attributes' text.
std::map<std::string, int64_t> SumPoints(pmetric::Metric m) {
  std::map<std::string, int64_t> out;
  auto dps = m.Sum().DataPoints();
  // Two points with equal attributes would fall onto one key, so the size of the map is the number
  // of distinct attribute texts.
  for (int64_t i = 0; i < dps.Len(); ++i) out[AttrText(dps.At(i).Attributes())] = dps.At(i).IntValue();
  return out;
}

// The instance identifier gate is beta (on by default); the tests switch it on where they want it.
class SpanMetricsConnectorTest : public ::testing::Test {
 protected:
  // The connector reads its gates at creation, so this has to be in force before a test makes its
  // Harness. As a fixture member it also outlives the Harness in the test body.
  GateScope no_instance_id_{metadata::IncludeCollectorInstanceIDFeatureGate(), false};
};

// Only the pair traces to metrics has a stability level; the other two pairs asked for report
// undefined.
TEST(SpanMetricsFactoryTest, TypeAliasAndPairs) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("span_metrics"));
  EXPECT_EQ(f->DeprecatedAlias(), component::MustNewType("spanmetrics"));
  EXPECT_EQ(f->TracesToMetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->TracesToTracesStability(), component::StabilityLevelUndefined);
  EXPECT_EQ(f->LogsToMetricsStability(), component::StabilityLevelUndefined);
}

TEST(SpanMetricsFactoryTest, CreationFailuresAndInstanceID) {
  auto f = NewFactory();
  auto sink = std::make_shared<Sink>();
  connector::Settings set;
  set.ID = component::MustNewID("span_metrics");
  // Zero and a negative size are both refused, and with the same message.
  for (const char* yaml : {"resource_metrics_cache_size: 0", "resource_metrics_cache_size: -2"}) {
    auto cfg = Decode(yaml);
    ASSERT_OK(cfg);
    auto c = f->CreateTracesToMetrics(Context(), set, confmap::NewConfig(*cfg), sink);
    ASSERT_FALSE(c.ok()) << yaml;
    EXPECT_EQ(c.error().Message(), "must provide a positive size");
  }
  // The instance identifier comes from the collector's resource, else a random UUID.
  auto res = std::make_shared<pcommon::OwnedResource>(pcommon::NewResource());
  res->Attributes().PutStr("collector.instance.id", "abc");
  Harness with("{}", res);
  EXPECT_EQ(static_cast<ConnectorImp&>(*with.conn).instance_id(), "abc");
  Harness without("{}");
  const std::string& id = static_cast<ConnectorImp&>(*without.conn).instance_id();
  // The text form of a UUID has 36 characters in groups of 8, 4, 4, 4 and 12. Index 8 is the first
  // hyphen, and index 14, the first character of the third group, holds the version, 4 for a
  // random one.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[8], '-');
}

// Follows two series over three flushes: the first point of a series is 0, later ones give the
// full total, and the start time stays put.
TEST_F(SpanMetricsConnectorTest, CumulativeFlushes) {
  Harness h("metrics_flush_interval: 10s");
  // The clock moves only in Flush, so the spans consumed below are aggregated at this very time
  // and their series start here.
  const Timestamp created = Now(*h.clock);
  h.Start();
  h.Consume(Traces("svc", {{.name = "GET /a", .duration = 3ms},
                           {.name = "GET /a", .duration = 7ms},
                           {.name = "GET /b", .kind = ptrace::SpanKindClient, .status = ptrace::StatusCodeError}}));
  // A resource without service.name is not counted.
  h.Consume(Traces("", {{.name = "lost"}}));
  pmetric::Metrics first = h.Flush();
  ASSERT_EQ(first.ResourceMetrics().Len(), 1);
  pmetric::ResourceMetrics rm = first.ResourceMetrics().At(0);
  EXPECT_EQ(AttrText(rm.Resource().Attributes()), "service.name=svc");
  EXPECT_EQ(rm.ScopeMetrics().At(0).Scope().Name(), "spanmetricsconnector");
  // Calls and duration; events are off unless configured.
  EXPECT_EQ(rm.ScopeMetrics().At(0).Metrics().Len(), 2);
  pmetric::Metric calls = Find(first, 0, "traces.span.metrics.calls");
  EXPECT_EQ(calls.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  EXPECT_TRUE(calls.Unit().empty());
  const std::string a = "service.name=svc,span.name=GET /a,span.kind=SPAN_KIND_SERVER,status.code=STATUS_CODE_UNSET";
  const std::string b = "service.name=svc,span.name=GET /b,span.kind=SPAN_KIND_CLIENT,status.code=STATUS_CODE_ERROR";
  // The first cumulative point of a new series reports 0.
  EXPECT_EQ(SumPoints(calls), (std::map<std::string, int64_t>{{a, 0}, {b, 0}}));
  pmetric::NumberDataPoint dp = calls.Sum().DataPoints().At(0);
  EXPECT_EQ(dp.StartTimestamp(), created);
  EXPECT_EQ(dp.Timestamp(), Now(*h.clock));
  pmetric::Metric duration = Find(first, 0, "traces.span.metrics.duration");
  EXPECT_EQ(duration.Unit(), "ms");
  ASSERT_EQ(duration.Type(), pmetric::MetricTypeHistogram);
  // The order of the histogram points is not assumed, so the series is found by its attribute
  // text.
  for (int64_t i = 0; i < duration.Histogram().DataPoints().Len(); ++i) {
    pmetric::HistogramDataPoint hp = duration.Histogram().DataPoints().At(i);
    EXPECT_EQ(hp.ExplicitBounds().Len(), 16);
    if (AttrText(hp.Attributes()) == a) {
      EXPECT_EQ(hp.Count(), 2u);
      // 3 ms and 7 ms add up to 10 in the metric's unit, milliseconds.
      EXPECT_DOUBLE_EQ(hp.Sum(), 10);
      EXPECT_EQ(hp.BucketCounts().At(1), 1u);  // 3 ms in (2, 4]
      EXPECT_EQ(hp.BucketCounts().At(3), 1u);  // 7 ms in (6, 8]
    }
  }

  h.Consume(Traces("svc", {{.name = "GET /a"}}));
  pmetric::Metrics second = h.Flush();
  // Series a had two spans before and gets one more, which makes 3. Series b has no new span and
  // shows 1, the call hidden behind its first 0.
  EXPECT_EQ(SumPoints(Find(second, 0, "traces.span.metrics.calls")), (std::map<std::string, int64_t>{{a, 3}, {b, 1}}));
  EXPECT_EQ(Find(second, 0, "traces.span.metrics.calls").Sum().DataPoints().At(0).StartTimestamp(), created);
  // Every tick emits, also without news; the totals stay.
  pmetric::Metrics third = h.Flush();
  EXPECT_EQ(SumPoints(Find(third, 0, "traces.span.metrics.calls")), (std::map<std::string, int64_t>{{a, 3}, {b, 1}}));
}

// Checks that delta output reports plain counts from the first flush on, and that the start of a
// point joins up with the last flush that had the same key.
TEST_F(SpanMetricsConnectorTest, DeltaFlushes) {
  Harness h("metrics_flush_interval: 10s\naggregation_temporality: AGGREGATION_TEMPORALITY_DELTA\n"
            "histogram: {exponential: {max_size: 10}, unit: s}");
  const Timestamp created = Now(*h.clock);
  h.Start();
  h.Consume(Traces("svc", {{.name = "op", .duration = 250ms}, {.name = "op", .duration = 1s}}));
  pmetric::Metrics first = h.Flush();
  const Timestamp first_flush = Now(*h.clock);
  pmetric::Metric calls = Find(first, 0, "traces.span.metrics.calls");
  EXPECT_EQ(calls.Sum().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
  ASSERT_EQ(calls.Sum().DataPoints().Len(), 1);
  // Unlike the first cumulative point, the first delta point carries its real count.
  EXPECT_EQ(calls.Sum().DataPoints().At(0).IntValue(), 2);
  // No earlier flush is remembered for this key, so the start falls back to the series' own.
  EXPECT_EQ(calls.Sum().DataPoints().At(0).StartTimestamp(), created);
  pmetric::Metric duration = Find(first, 0, "traces.span.metrics.duration");
  EXPECT_EQ(duration.Unit(), "s");
  ASSERT_EQ(duration.Type(), pmetric::MetricTypeExponentialHistogram);
  pmetric::ExponentialHistogramDataPoint ep = duration.ExponentialHistogram().DataPoints().At(0);
  EXPECT_EQ(ep.Count(), 2u);
  // 250 ms and 1 s are 0.25 and 1 in seconds, together 1.25.
  EXPECT_DOUBLE_EQ(ep.Sum(), 1.25);
  EXPECT_DOUBLE_EQ(ep.Min(), 0.25);
  EXPECT_DOUBLE_EQ(ep.Max(), 1);
  uint64_t total = 0;
  // How the two values spread over the buckets is left open; only their total and, below, the cap
  // from max_size are checked.
  for (uint64_t c : ep.Positive().BucketCounts().AsRaw()) total += c;
  EXPECT_EQ(total, 2u);
  EXPECT_LE(ep.Positive().BucketCounts().Len(), 10);

  // The stores were emptied: an idle period reports no resource; the next point of the same key
  // starts at the previous flush.
  EXPECT_EQ(h.Flush().ResourceMetrics().Len(), 0);
  h.Consume(Traces("svc", {{.name = "op"}}));
  pmetric::Metrics third = h.Flush();
  pmetric::NumberDataPoint dp = Find(third, 0, "traces.span.metrics.calls").Sum().DataPoints().At(0);
  EXPECT_EQ(dp.IntValue(), 1);
  // The idle flush in between had no series and so remembered no time; the start is the first
  // flush, not the second.
  EXPECT_EQ(dp.StartTimestamp(), first_flush);
}

// Both spans yield one key each, shared by calls and duration as neither has dimensions of its
// own. Remembering two keys in a cache of size 1 pushes out exactly one.
TEST_F(SpanMetricsConnectorTest, DeltaTimestampCacheEviction) {
  Harness h("aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA\nmetric_timestamp_cache_size: 1");
  h.Start();
  h.Consume(Traces("svc", {{.name = "a"}, {.name = "b"}}));
  h.Flush();
  EXPECT_EQ(h.observed->FilterMessage("Evicting cached delta timestamp").size(), 1u);
}

// Covers where a dimension value comes from and in which order it appears. The named list has a
// default for http.method only, and the glob applies to calls but not to events.
TEST_F(SpanMetricsConnectorTest, DimensionsAndEvents) {
  Harness h(
      "dimensions: [{name: http.method, default: GET}, {name: region}]\n"
      "calls_dimensions: [{glob: 'http.*'}]\n"
      "histogram: {disable: true}\n"
      "exclude_dimensions: [status.code, span.kind]\n"
      "include_instrumentation_scope: [lib]\n"
      "events: {enabled: true, dimensions: [{name: exception.type}]}\n");
  h.Start();
  // The first span has no http.method and takes the default GET. The second brings its own region,
  // and the third falls back to the resource's, so the three give three different call series.
  h.Consume(Traces("svc",
                   {{.name = "x", .attributes = {{"http.route", "/r"}, {"http.request.size", "3"}}},
                    {.name = "x", .attributes = {{"http.method", "POST"}, {"region", "span"}}, .events = 2,
                     .event_type = "E1"},
                    {.name = "x", .attributes = {{"http.method", "POST"}}, .events = 1, .event_type = "E2"}},
                   {{"region", "res"}, {"http.host", "h"}}));
  pmetric::Metrics md = h.Flush();
  // Calls and events remain, as the histogram is disabled.
  ASSERT_EQ(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().Len(), 2) << "no duration metric";
  // The span's own attribute wins over the resource's, then the default; "http.*" matches one
  // level only ("http.request.size" stays out) and sees the resource's "http.host" too.
  const std::string scope = "span.instrumentation.scope.name=lib,span.instrumentation.scope.version=1.2";
  EXPECT_EQ(SumPoints(Find(md, 0, "traces.span.metrics.calls")),
            (std::map<std::string, int64_t>{
                {"service.name=svc,span.name=x," + scope + ",http.method=GET,region=res,http.route=/r,http.host=h", 0},
                // A glob match of a key already present replaces its value in place.
                {"service.name=svc,span.name=x," + scope + ",http.method=POST,region=span,http.host=h", 0},
                {"service.name=svc,span.name=x," + scope + ",http.method=POST,region=res,http.host=h", 0},
            }));
  // Events: one series per event type; the event attributes lie over the resource's.
  h.Consume(Traces("svc",
                   {{.name = "x", .attributes = {{"http.method", "POST"}, {"region", "span"}}, .events = 1,
                     .event_type = "E1"}},
                   {{"region", "res"}, {"http.host", "h"}}));
  md = h.Flush();
  std::map<std::string, int64_t> events;
  for (auto [k, v] : SumPoints(Find(md, 0, "traces.span.metrics.events"))) {
    // Cuts each text down to its end, where the event's own dimension stands. This works because
    // own dimensions are put after the shared ones.
    events[k.substr(k.find("exception.type="))] = v;
  }
  // E1 had 2 events in the first batch and 1 in the second, which makes 3. E2 had a single one,
  // hidden behind the first point's 0 and shown now.
  EXPECT_EQ(events, (std::map<std::string, int64_t>{{"exception.type=E1", 3}, {"exception.type=E2", 1}}));
}

// Checks the cap on exemplars per data point and that they are sent with one flush only.
TEST_F(SpanMetricsConnectorTest, ExemplarsCappedAndCleared) {
  Harness h("exemplars: {enabled: true, max_per_data_point: 2}");
  h.Start();
  std::vector<SpanSpec> spans;
  // Gives the trace identifiers 0 to 4. The first is all zero and skipped, 1 and 2 fill the two
  // places, 3 and 4 find no room.
  for (uint8_t i = 0; i < 5; ++i) spans.push_back({.name = "op", .trace_id = static_cast<uint8_t>(i == 0 ? 0 : i)});
  h.Consume(Traces("svc", spans));
  pmetric::Metrics md = h.Flush();
  pmetric::ExemplarSlice ex = Find(md, 0, "traces.span.metrics.calls").Sum().DataPoints().At(0).Exemplars();
  ASSERT_EQ(ex.Len(), 2);
  // The span with an all-zero trace identifier gives none; times are the flush time.
  EXPECT_EQ(ex.At(0).TraceID().bytes[15], 1);
  EXPECT_EQ(ex.At(1).TraceID().bytes[15], 2);
  EXPECT_EQ(ex.At(0).Timestamp(), Now(*h.clock));
  // The exemplar value is the duration of the span, by default 10 ms.
  EXPECT_DOUBLE_EQ(ex.At(0).DoubleValue(), 10);
  EXPECT_EQ(Find(md, 0, "traces.span.metrics.duration").Histogram().DataPoints().At(0).Exemplars().Len(), 2);
  pmetric::Metrics next = h.Flush();
  // The series is still reported without new spans, but ResetState cleared its exemplars after the
  // previous flush.
  EXPECT_EQ(Find(next, 0, "traces.span.metrics.calls").Sum().DataPoints().At(0).Exemplars().Len(), 0);
}

TEST_F(SpanMetricsConnectorTest, CardinalityLimitOverflow) {
  Harness h("aggregation_cardinality_limit: 2\nexemplars: {enabled: true}");
  h.Start();
  // With a limit of 2, "a" and "b" get their own series and "c" and "d" go to the overflow series.
  // The last "a" still finds its series, so reaching the limit does not affect keys already known.
  h.Consume(Traces("svc", {{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}, {.name = "a"}}));
  // Its result is dropped: new cumulative series report 0 here, and the counts show up in the
  // flush after it.
  h.Flush();
  pmetric::Metrics md = h.Flush();
  auto points = SumPoints(Find(md, 0, "traces.span.metrics.calls"));
  // Series "a", series "b" and the overflow series, which stands outside the limit of 2.
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points["rizi.metric.overflow=true"], 2);
  pmetric::NumberDataPointSlice dps = Find(md, 0, "traces.span.metrics.calls").Sum().DataPoints();
  for (int64_t i = 0; i < dps.Len(); ++i) {
    if (dps.At(i).Attributes().Get("rizi.metric.overflow").second) {
      // The overflow series carries its marker alone, with no attributes of the spans it took in.
      EXPECT_EQ(dps.At(i).Attributes().Len(), 1);
    }
  }
}

TEST_F(SpanMetricsConnectorTest, SeriesAndResourceExpiry) {
  // Both periods lie between two ticks of 10 s, so a series idle for 20 s clearly stays and one
  // idle for 30 s clearly goes.
  Harness h("metrics_flush_interval: 10s\nseries_expiration: 25s\nmetrics_expiration: 45s");
  h.Start();
  h.Consume(Traces("svc", {{.name = "old"}}));
  h.Flush();  // t+10
  h.Consume(Traces("svc", {{.name = "new"}}));
  h.Flush();  // t+20
  // At t+30 "old" (seen at t) has been idle 30s >= 25s and goes after this flush.
  EXPECT_EQ(SumPoints(Find(h.Flush(), 0, "traces.span.metrics.calls")).size(), 2u);
  // At t+40 "new" (seen at t+10) is reported and then expires.
  EXPECT_EQ(SumPoints(Find(h.Flush(), 0, "traces.span.metrics.calls")).size(), 1u);
  // At t+50 the resource (last seen at t+10) is idle 40s and still emitted without series; at t+60
  // it is idle 50s >= 45s: removed, emitted once more by the next flush and gone after it.
  EXPECT_EQ(SumPoints(Find(h.Flush(), 0, "traces.span.metrics.calls")).size(), 0u);  // t+50
  EXPECT_EQ(h.Flush().ResourceMetrics().Len(), 1);  // t+60: removed after this flush
  EXPECT_EQ(h.Flush().ResourceMetrics().Len(), 1);  // t+70: its last emission
  EXPECT_EQ(h.Flush().ResourceMetrics().Len(), 0);
}

// A resource pushed out of the cache must still be reported once, or its last counts would be
// lost.
TEST_F(SpanMetricsConnectorTest, ResourceCacheEvictionEmitsOnceMore) {
  Harness h("resource_metrics_cache_size: 1\nresource_metrics_key_attributes: [service.name]");
  h.Start();
  // All three resources travel in one batch, so "a" is pushed out by "b" before a flush has seen
  // it.
  ptrace::Traces td = ptrace::NewTraces();
  AddResource(td, "a", {{.name = "op"}});
  AddResource(td, "b", {{.name = "op"}});
  // Differs from "b" only in an attribute outside the key: the same entry.
  AddResource(td, "b", {{.name = "op"}}, {{"host", "h2"}});
  h.Consume(td);
  pmetric::Metrics first = h.Flush();
  ASSERT_EQ(first.ResourceMetrics().Len(), 2);
  // The entry still in the cache comes first and the evicted one after it. "b" shows no host,
  // because the entry keeps the attributes of the resource that created it.
  EXPECT_EQ(AttrText(first.ResourceMetrics().At(0).Resource().Attributes()), "service.name=b");
  EXPECT_EQ(AttrText(first.ResourceMetrics().At(1).Resource().Attributes()), "service.name=a");
  EXPECT_EQ(h.Flush().ResourceMetrics().Len(), 1) << "the evicted resource is gone after its last flush";
  pmetric::Metrics third = h.Flush();
  // The two resources named "b" brought one span each, and both went into the same series.
  EXPECT_EQ(SumPoints(Find(third, 0, "traces.span.metrics.calls")).begin()->second, 2);
}

// Switches the gates on one at a time and compares metric name, point attributes and resource
// attributes. Each case differs from the plain output in just one of the three.
TEST_F(SpanMetricsConnectorTest, FeatureGates) {
  struct Case {
    const featuregate::Gate& gate;
    std::string want_calls_name;
    std::string want_point;
    std::string want_resource;
  };
  const std::string plain = "service.name=svc,span.name=op,span.kind=SPAN_KIND_SERVER,status.code=STATUS_CODE_ERROR";
  const Case cases[] = {
      {metadata::LegacyMetricNamesFeatureGate(), "calls", plain, "service.name=svc"},
      {metadata::ExcludeResourceMetricsFeatureGate(), "traces.span.metrics.calls", plain, ""},
      {metadata::UseKesPrefixFeatureGate(), "traces.span.metrics.calls",
       "service.name=svc,span.name=op,span.kind=SPAN_KIND_SERVER,rizi.status_code=ERROR", "service.name=svc"},
      {metadata::IncludeCollectorInstanceIDFeatureGate(), "traces.span.metrics.calls",
       plain + ",collector.instance.id=inst", "service.name=svc"},
  };
  auto res = std::make_shared<pcommon::OwnedResource>(pcommon::NewResource());
  res->Attributes().PutStr("collector.instance.id", "inst");
  for (const Case& c : cases) {
    // Declared before the Harness, so the gate is set when the connector reads it and is released
    // only after the connector is gone.
    GateScope gate(c.gate, true);
    Harness h("{}", res);
    h.Start();
    h.Consume(Traces("svc", {{.name = "op", .status = ptrace::StatusCodeError}}));
    pmetric::Metrics md = h.Flush();
    EXPECT_EQ(SumPoints(Find(md, 0, c.want_calls_name)), (std::map<std::string, int64_t>{{c.want_point, 0}}))
        << c.gate.ID();
    EXPECT_EQ(AttrText(md.ResourceMetrics().At(0).Resource().Attributes()), c.want_resource) << c.gate.ID();
  }
  // With add_resource_attributes the attributes stay although the gate is on.
  GateScope gate(metadata::ExcludeResourceMetricsFeatureGate(), true);
  Harness h("add_resource_attributes: true");
  h.Start();
  h.Consume(Traces("svc", {{.name = "op"}}));
  EXPECT_EQ(AttrText(h.Flush().ResourceMetrics().At(0).Resource().Attributes()), "service.name=svc");
}

TEST_F(SpanMetricsConnectorTest, SamplingMethodAttribute) {
  Harness h("enable_metrics_sampling_method: true\nhistogram: {disable: true}");
  h.Start();
  // The span has no tracestate, so it counts as one and its method is "counted".
  h.Consume(Traces("svc", {{.name = "op"}}));
  EXPECT_EQ(SumPoints(Find(h.Flush(), 0, "traces.span.metrics.calls")),
            (std::map<std::string, int64_t>{
                {"service.name=svc,span.name=op,span.kind=SPAN_KIND_SERVER,status.code=STATUS_CODE_UNSET,"
                 "sampling.method=counted",
                 0}}));
}

// A sampled span counts as many spans as its tracestate threshold stands for: "th:c" keeps a quarter
// (4), "th:8" a half (2); a span without a threshold counts 1.
TEST_F(SpanMetricsConnectorTest, SampledSpansCountByTheirThreshold) {
  // Delta output is chosen so that the first flush shows the counts themselves; a cumulative first
  // point would be 0.
  Harness h("enable_metrics_sampling_method: true\nhistogram: {disable: true}\naggregation_temporality: "
            "AGGREGATION_TEMPORALITY_DELTA");
  h.Start();
  // The first two spans stand for 4 and 2 spans, together 6 in the extrapolated series. The span
  // without tracestate and the one whose threshold is not hexadecimal count 1 each, together 2.
  // The second also shows that the threshold is found behind another vendor's entry.
  h.Consume(Traces("svc", {{.name = "op", .trace_state = "ot=th:c"},
                           {.name = "op", .trace_state = "vendor=1,ot=th:8;rv:abcdefabcdefab"},
                           {.name = "op"},
                           {.name = "op", .trace_state = "ot=th:not-hex"}}));
  const std::string base = "service.name=svc,span.name=op,span.kind=SPAN_KIND_SERVER,status.code=STATUS_CODE_UNSET,";
  EXPECT_EQ(SumPoints(Find(h.Flush(), 0, "traces.span.metrics.calls")),
            (std::map<std::string, int64_t>{{base + "sampling.method=extrapolated", 6},
                                            {base + "sampling.method=counted", 2}}));
}

// Walks through the life of a connector: stopped without a start, a flush refused downstream, a
// last flush on shutdown and a repeated shutdown.
TEST_F(SpanMetricsConnectorTest, LifecycleAndDownstreamErrors) {
  {
    // Shutdown without Start only logs its first line.
    Harness h("{}");
    EXPECT_OK(h.conn->Shutdown(Context()));
    EXPECT_EQ(h.observed->FilterMessage("Shutting down spanmetrics connector").size(), 1u);
    EXPECT_TRUE(h.observed->FilterMessage("Stopping ticker").empty());
    EXPECT_EQ(h.sink->Count(), 0u);
  }
  Harness h("{}");
  h.Start();
  h.sink->err = NewError("refused");
  h.Consume(Traces("svc", {{.name = "op"}}));
  // Returns once the sink has the container, which is before the connector handles the refusal, so
  // the log entry may not be there yet.
  h.Flush();
  // The flush thread logs after the sink has answered.
  for (int i = 0; i < 2000 && h.observed->FilterMessage("Failed ConsumeMetrics").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto failed = h.observed->FilterMessage("Failed ConsumeMetrics");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].entry.level, log::Level::kError);
  // Shutdown flushes once more, then does nothing on a second call.
  h.Consume(Traces("svc", {{.name = "op"}}));
  EXPECT_OK(h.conn->Shutdown(Context()));
  // One container from the tick and one from Shutdown.
  EXPECT_EQ(h.sink->Count(), 2u);
  // The refused flush did not cost any counts: the total covers the span before it and the one
  // after it.
  EXPECT_EQ(SumPoints(Find(h.sink->WaitFor(2), 0, "traces.span.metrics.calls")).begin()->second, 2);
  EXPECT_OK(h.conn->Shutdown(Context()));
  EXPECT_EQ(h.sink->Count(), 2u);
  EXPECT_EQ(h.observed->FilterMessage("Stopping ticker").size(), 1u);
  EXPECT_EQ(h.observed->FilterMessage("Building spanmetrics connector").size(), 1u);
  EXPECT_EQ(h.observed->FilterMessage("Starting spanmetrics connector").size(), 1u);
}

// Four threads add spans while the test thread triggers flushes, to show that no span is lost or
// counted twice between the two.
TEST_F(SpanMetricsConnectorTest, ConcurrentConsumeAndFlush) {
  Harness h("metrics_flush_interval: 1s");
  h.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own service name and thus its own resource with a single series,
      // which is why the sum below reads only the point at index 0.
      for (int i = 0; i < 50; ++i) h.Consume(Traces("svc" + std::to_string(t), {{.name = "op"}}));
    });
  }
  // These flushes overlap with the consumers, so their contents depend on timing and are not
  // checked.
  for (int i = 0; i < 5; ++i) h.Flush();
  // Joining first ensures that all spans are in before the totals are read.
  for (auto& th : threads) th.join();
  h.Flush();  // a series new in this period reports 0 once
  pmetric::Metrics md = h.Flush();
  int64_t total = 0;
  for (int64_t r = 0; r < md.ResourceMetrics().Len(); ++r) {
    total += Find(md, static_cast<int>(r), "traces.span.metrics.calls").Sum().DataPoints().At(0).IntValue();
  }
  // 4 threads with 50 spans each; the cumulative totals still include the spans reported by
  // earlier flushes.
  EXPECT_EQ(total, 200);
}

}  // namespace
}  // namespace kes::spanmetricsconnector

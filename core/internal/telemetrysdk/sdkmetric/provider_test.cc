/*
 * Exercises the meter provider end to end: instruments record through meters, a reader collects,
 * and the resulting metrics are looked up by name and compared. Fixture pairs one provider with
 * one manual reader, so there nothing is gathered until a test calls Collect, and the callbacks of
 * observable instruments run inside that call. What a second collection holds depends on
 * temporality, which is why many tests collect twice and compare. The periodic reader is tested
 * through an exporter that stores what it is given, and the last test records and collects from
 * several threads at once.
 */
#include "core/internal/telemetrysdk/sdkmetric/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include "tools/testmain/status_matchers.h"

namespace kes::sdkmetric {
namespace {

namespace attribute = telemetry::attribute;
using telemetry::InstrumentOptions;

// Keeps the reader beside the provider because tests collect through the reader and create
// instruments through the provider.
struct Fixture {
  std::shared_ptr<ManualReader> reader;
  std::shared_ptr<MeterProvider> mp;

  // The defaults give no views and cumulative temporality. The result is checked with EXPECT_OK
  // because googletest's fatal assertions cannot be used in a constructor.
  explicit Fixture(std::vector<View> views = {}, TemporalitySelector temporality = CumulativeTemporality) {
    reader = std::make_shared<ManualReader>(std::move(temporality));
    auto r = NewMeterProvider(MeterProviderOptions{sdkresource::New({attribute::String("service.name", "svc")}),
                                                   {reader}, std::move(views)});
    EXPECT_OK(r) << r.error().Message();
    mp = *r;
  }

  // Collects into a fresh ResourceMetrics and expects success. A test that wants a collection
  // error must call reader->Collect itself, as RegisteredCallbacks does.
  ResourceMetrics Collect() {
    ResourceMetrics rm;
    Error e = reader->Collect(Context(), rm);
    EXPECT_OK(e) << e.Message();
    return rm;
  }
};

attribute::Set Attrs(std::string k, std::string v) { return attribute::NewSet({attribute::String(std::move(k), std::move(v))}); }

// Matches the whole attribute set, not a subset, and returns null when no point has it. The
// pointer leads into m, so it must not be used after the collected data is replaced.
const NumberDataPoint* PointFor(const Metric& m, const attribute::Set& attrs) {
  for (const auto& p : m.points) {
    if (p.attributes == attrs) return &p;
  }
  return nullptr;
}

TEST(MeterProviderTest, CountersSumPerAttributeSetCumulatively) {
  Fixture f;
  auto meter = f.mp->Meter("scope", {telemetry::WithInstrumentationVersion("1.0")});
  auto c = *meter->Int64Counter("requests", {telemetry::WithDescription("Requests."), telemetry::WithUnit("1")});
  EXPECT_TRUE(c->Enabled(Context()));
  c->Add(Context(), 2, Attrs("code", "200"));
  c->Add(Context(), 3, Attrs("code", "200"));
  c->Add(Context(), 1, Attrs("code", "500"));
  c->Add(Context(), -5, Attrs("code", "500"));  // a counter never decreases

  ResourceMetrics rm = f.Collect();
  EXPECT_EQ(rm.resource.Attributes().Value("service.name")->AsString(), "svc");
  ASSERT_EQ(rm.scope_metrics.size(), 1u);
  EXPECT_EQ(rm.scope_metrics[0].scope.name, "scope");
  EXPECT_EQ(rm.scope_metrics[0].scope.version, "1.0");
  const Metric* m = rm.Find("requests");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->description, "Requests.");
  EXPECT_EQ(m->unit, "1");
  EXPECT_EQ(m->type, DataType::kSum);
  EXPECT_TRUE(m->monotonic);
  EXPECT_TRUE(m->is_int);
  EXPECT_EQ(m->temporality, Temporality::kCumulative);
  ASSERT_EQ(m->points.size(), 2u);
  // 2 + 3 makes 5 for code 200. Code 500 stays at 1, where counting the -5 would have given -4.
  EXPECT_EQ(PointFor(*m, Attrs("code", "200"))->int_value, 5);
  EXPECT_EQ(PointFor(*m, Attrs("code", "500"))->int_value, 1);
  // Copied out now because rm is overwritten by the next collection, which leaves m pointing at
  // old data.
  const uint64_t start = m->points[0].start_time;

  c->Add(Context(), 10, Attrs("code", "200"));
  rm = f.Collect();
  m = rm.Find("requests");
  // The cumulative sum goes on from the first collection, 5 + 10, and keeps its original start
  // time.
  EXPECT_EQ(PointFor(*m, Attrs("code", "200"))->int_value, 15);
  EXPECT_EQ(PointFor(*m, Attrs("code", "200"))->start_time, start);
  EXPECT_GE(m->points[0].time, start);
}

// DeltaTemporality selects delta for counters but cumulative for up-down counters, so a single
// collection carries both behaviours and the test can contrast them.
TEST(MeterProviderTest, DeltaTemporalityResetsSynchronousSums) {
  Fixture f({}, DeltaTemporality);
  auto meter = f.mp->Meter("scope");
  auto c = *meter->Float64Counter("work");
  auto ud = *meter->Int64UpDownCounter("queue");
  c->Add(Context(), 1.5);
  ud->Add(Context(), 4);
  ResourceMetrics rm = f.Collect();
  EXPECT_DOUBLE_EQ(rm.Find("work")->points[0].double_value, 1.5);
  EXPECT_EQ(rm.Find("work")->temporality, Temporality::kDelta);
  EXPECT_EQ(rm.Find("queue")->temporality, Temporality::kCumulative);

  c->Add(Context(), 2);
  ud->Add(Context(), -1);
  rm = f.Collect();
  // The delta counter shows only the 2 added since the last collection, not 3.5, while the up-down
  // counter keeps its running value of 4 - 1 = 3.
  EXPECT_DOUBLE_EQ(rm.Find("work")->points[0].double_value, 2);
  EXPECT_EQ(rm.Find("queue")->points[0].int_value, 3);
  EXPECT_FALSE(rm.Find("queue")->monotonic);

  // A delta sum without new measurements is left out as a whole metric rather than reported as
  // zero.
  rm = f.Collect();
  EXPECT_EQ(rm.Find("work"), nullptr) << "no measurement since the last collection";
}

TEST(MeterProviderTest, ObservableInstrumentsReportOnlyWhatTheCallbackObserved) {
  // Runs the same steps under both temporalities, since an observable counter's callback reports a
  // running total that delta has to turn into a difference.
  for (auto temporality : {Temporality::kCumulative, Temporality::kDelta}) {
    SCOPED_TRACE(temporality == Temporality::kDelta ? "delta" : "cumulative");
    Fixture f({}, [temporality](InstrumentKind) { return temporality; });
    auto meter = f.mp->Meter("scope");
    // The callbacks capture these locals by reference and read them during each Collect, so
    // changing them between collections changes what is observed.
    int64_t total = 10;
    bool second_set = true;
    auto oc = *meter->Int64ObservableCounter("total", {telemetry::WithInt64Callback(
                                                           [&](const Context&, telemetry::Int64Observer& o) {
                                                             o.Observe(total, Attrs("k", "a"));
                                                             if (second_set) o.Observe(7, Attrs("k", "b"));
                                                             return Error();
                                                           })});
    double level = 0.25;
    auto og = *meter->Float64ObservableGauge("level", {telemetry::WithFloat64Callback(
                                                          [&](const Context&, telemetry::Float64Observer& o) {
                                                            o.Observe(level);
                                                            return Error();
                                                          })});
    ResourceMetrics rm = f.Collect();
    ASSERT_NE(rm.Find("total"), nullptr);
    EXPECT_EQ(PointFor(*rm.Find("total"), Attrs("k", "a"))->int_value, 10);
    EXPECT_DOUBLE_EQ(rm.Find("level")->points[0].double_value, 0.25);
    EXPECT_EQ(rm.Find("level")->type, DataType::kGauge);

    total = 25;
    second_set = false;
    level = 0.5;
    rm = f.Collect();
    const Metric* m = rm.Find("total");
    ASSERT_EQ(m->points.size(), 1u) << "the unobserved set is not reported";
    // The callback observed 10 and then 25. Delta reports the difference, 25 - 10 = 15, and
    // cumulative reports the total as observed.
    EXPECT_EQ(m->points[0].int_value, temporality == Temporality::kDelta ? 15 : 25);
    EXPECT_DOUBLE_EQ(rm.Find("level")->points[0].double_value, 0.5);
  }
}

TEST(MeterProviderTest, RegisteredCallbacks) {
  Fixture f;
  auto meter = f.mp->Meter("scope");
  auto a = *meter->Int64ObservableGauge("a");
  auto b = *meter->Float64ObservableUpDownCounter("b");
  // Created on the same meter but left out of the instrument list given to RegisterCallback, so
  // that its observation can be seen to be dropped.
  auto unregistered = *meter->Int64ObservableGauge("c");
  auto reg = meter->RegisterCallback(
      [&](const Context&, telemetry::Observer& o) {
        o.ObserveInt64(*a, 1);
        o.ObserveFloat64(*b, -2.5);
        o.ObserveInt64(*unregistered, 3);
        // Returned after the observations are made, to show that an error does not discard them.
        return NewError("partial failure");
      },
      {a, b});
  ASSERT_OK(reg);
  ResourceMetrics rm;
  // Calls the reader directly because the fixture's Collect would fail the test on the callback's
  // error.
  Error e = f.reader->Collect(Context(), rm);
  EXPECT_EQ(e.Message(), "partial failure") << "callback errors are reported beside the data";
  EXPECT_EQ(rm.Find("a")->points[0].int_value, 1);
  EXPECT_DOUBLE_EQ(rm.Find("b")->points[0].double_value, -2.5);
  EXPECT_EQ(rm.Find("c"), nullptr) << "observations of instruments not registered with the callback are dropped";

  EXPECT_OK((*reg)->Unregister());
  // Unregistering twice must succeed, so the owner of a registration need not track whether it has
  // already ended.
  EXPECT_OK((*reg)->Unregister());
  // The fixture's Collect also expects no error here, so a callback that still ran would be caught
  // by its "partial failure" as well as by the gauge it reports.
  rm = f.Collect();
  EXPECT_EQ(rm.Find("a"), nullptr);

  Fixture other;
  // An instrument of another provider's meter cannot be observed through this one, so the
  // registration itself is refused.
  auto foreign = *other.mp->Meter("x")->Int64ObservableGauge("g");
  EXPECT_FALSE(meter->RegisterCallback([](const Context&, telemetry::Observer&) { return Error(); }, {foreign}).ok());
}

TEST(MeterProviderTest, TheSameInstrumentIsReturnedForTheSameIdentity) {
  Fixture f;
  auto meter = f.mp->Meter("scope");
  EXPECT_EQ(meter, f.mp->Meter("scope"));
  // The version is part of a meter's identity, so the same name with another version gives another
  // meter.
  EXPECT_NE(meter, f.mp->Meter("scope", {telemetry::WithInstrumentationVersion("2")}));
  auto c1 = *meter->Int64Counter("hits", {telemetry::WithUnit("1")});
  // Instrument names are compared without regard to case, and the metric keeps the spelling of the
  // first request, which is why it is found as "hits" below.
  auto c2 = *meter->Int64Counter("HITS", {telemetry::WithUnit("1")});
  EXPECT_EQ(c1, c2);
  c1->Add(Context(), 1);
  c2->Add(Context(), 1);
  // Both handles feed one sum, 1 + 1 = 2. Two separate streams would each have shown 1.
  EXPECT_EQ(f.Collect().Find("hits")->points[0].int_value, 2);

  int calls = 0;
  auto cb = [&](const Context&, telemetry::Int64Observer& o) {
    ++calls;
    o.Observe(1);
    return Error();
  };
  auto g1 = *meter->Int64ObservableGauge("g", {telemetry::WithInt64Callback(cb)});
  // A repeated request returns the existing gauge but adds its callback to the earlier one instead
  // of replacing it, so one collection makes two calls.
  auto g2 = *meter->Int64ObservableGauge("g", {telemetry::WithInt64Callback(cb)});
  EXPECT_EQ(g1, g2);
  f.Collect();
  EXPECT_EQ(calls, 2) << "both requests' callbacks run";

  // An instrument name may not begin with a digit, and the error comes from creating the
  // instrument, not from collecting.
  EXPECT_FALSE(meter->Int64Counter("9lives").ok());
}

TEST(MeterProviderTest, Views) {
  // Each entry sets up a different case: drop, rename, filter by meter and wildcard, then two
  // views on one instrument. The last two both select "twice" and must give it two streams.
  std::vector<View> views(5);
  views[0].selector.instrument_name = "dropped";
  views[0].stream.aggregation = Aggregation::Drop();
  views[1].selector.instrument_name = "renamed";
  views[1].stream.name = "new_name";
  views[1].stream.description = "New description.";
  // Both criteria have to match, so the wildcard applies only to instruments of the "filtering"
  // meter.
  views[2].selector.meter_name = "filtering";
  views[2].selector.instrument_name = "kescol_*_send_failed_*";
  views[2].stream.attribute_filter.excluded = {"error.type", "error.permanent"};
  views[3].selector.instrument_name = "twice";
  views[4].selector.instrument_name = "twice";
  views[4].stream.name = "twice_again";
  views[4].stream.attribute_filter.included = {"keep"};
  Fixture f(views);

  auto meter = f.mp->Meter("scope");
  auto dropped = *meter->Int64Counter("dropped");
  // With its only stream dropped the instrument has nowhere to record, which Enabled reports so
  // that callers can skip the work of measuring.
  EXPECT_FALSE(dropped->Enabled(Context()));
  dropped->Add(Context(), 1);
  (*meter->Int64Counter("renamed"))->Add(Context(), 1);
  auto twice = *meter->Int64Counter("twice");
  // The first matching view keeps both attributes, and the second keeps only "keep" under the name
  // "twice_again".
  twice->Add(Context(), 1, attribute::NewSet({attribute::String("keep", "k"), attribute::String("drop", "d")}));
  auto failed = *f.mp->Meter("filtering")->Int64Counter("kescol_exporter_send_failed_spans");
  // Once error.type and error.permanent are excluded, this set and the next both become
  // exporter=otlp, so their values merge into one point of 1 + 2 = 3.
  failed->Add(Context(), 1, attribute::NewSet({attribute::String("error.type", "x"), attribute::Bool("error.permanent", true),
                                               attribute::String("exporter", "otlp")}));
  failed->Add(Context(), 2, attribute::NewSet({attribute::String("error.type", "y"), attribute::String("exporter", "otlp")}));
  // The name fits the wildcard of views[2], but the meter is "scope", so error.type has to
  // survive.
  auto unfiltered = *meter->Int64Counter("kescol_exporter_send_failed_logs");
  unfiltered->Add(Context(), 1, Attrs("error.type", "x"));

  ResourceMetrics rm = f.Collect();
  EXPECT_EQ(rm.Find("dropped"), nullptr);
  EXPECT_EQ(rm.Find("renamed"), nullptr);
  ASSERT_NE(rm.Find("new_name"), nullptr);
  EXPECT_EQ(rm.Find("new_name")->description, "New description.");
  ASSERT_NE(rm.Find("twice"), nullptr);
  EXPECT_EQ(rm.Find("twice")->points[0].attributes.Len(), 2u);
  ASSERT_NE(rm.Find("twice_again"), nullptr);
  EXPECT_EQ(rm.Find("twice_again")->points[0].attributes, Attrs("keep", "k"));
  const Metric* m = rm.Find("kescol_exporter_send_failed_spans");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->points.size(), 1u) << "attribute sets that differ only in excluded keys merge";
  EXPECT_EQ(m->points[0].attributes, Attrs("exporter", "otlp"));
  EXPECT_EQ(m->points[0].int_value, 3);
  EXPECT_EQ(rm.Find("kescol_exporter_send_failed_logs")->points[0].attributes, Attrs("error.type", "x"))
      << "the view selects by meter too";
}

TEST(MeterProviderTest, InvalidViewsAreRefused) {
  struct Case {
    std::string name;
    View view;
    std::string want;
  };
  View no_criteria;
  // The pattern could match several instruments, and one fixed stream name would then be shared by
  // all of them.
  View wildcard_name;
  wildcard_name.selector.instrument_name = "a*";
  wildcard_name.stream.name = "b";
  View bad_bounds;
  bad_bounds.selector.instrument_name = "h";
  // Equal neighbours are refused too, since the second 1 is not greater than the first.
  bad_bounds.stream.aggregation = Aggregation::ExplicitBucketHistogram({1, 1});
  const Case cases[] = {
      {"no criteria", no_criteria, "invalid view: view has no selection criteria"},
      {"wildcard with name", wildcard_name,
       "invalid view: view with instrument name \"a*\" matching several instruments cannot name their stream"},
      {"bounds", bad_bounds, "invalid view: histogram boundaries must be strictly increasing"},
  };
  for (const auto& c : cases) {
    // Every case gets a new reader, because a reader accepts only one registration and a reused
    // one could fail for that reason instead of the view.
    auto r = NewMeterProvider(MeterProviderOptions{{}, {std::make_shared<ManualReader>()}, {c.view}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(MeterProviderTest, Histograms) {
  std::vector<View> views(1);
  views[0].selector.instrument_name = "viewed";
  // The false argument turns off minimum and maximum, which the last expectation checks through
  // has_min_max.
  views[0].stream.aggregation = Aggregation::ExplicitBucketHistogram({1, 2}, false);
  Fixture f(views);
  auto meter = f.mp->Meter("scope");
  auto def = *meter->Float64Histogram("default");
  auto own = *meter->Int64Histogram("own", {telemetry::WithExplicitBucketBoundaries({10, 20})});
  // Carries boundaries of its own as well as a matching view. The view wins, so the point has
  // bounds {1, 2} and not {10, 20}.
  auto viewed = *meter->Float64Histogram("viewed", {telemetry::WithExplicitBucketBoundaries({10, 20})});
  def->Record(Context(), 7);
  // Upper bounds are inclusive: 10 falls in the bucket up to 10, 15 in the one up to 20, and 99 in
  // the overflow bucket, giving counts {1, 1, 1} and a sum of 124.
  own->Record(Context(), 10);
  own->Record(Context(), 15);
  own->Record(Context(), 99);
  viewed->Record(Context(), 1.5);
  ResourceMetrics rm = f.Collect();
  EXPECT_EQ(rm.Find("default")->histogram_points[0].bounds, DefaultHistogramBoundaries());
  const HistogramDataPoint& p = rm.Find("own")->histogram_points[0];
  EXPECT_EQ(p.bounds, (std::vector<double>{10, 20}));
  EXPECT_EQ(p.bucket_counts, (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(p.count, 3u);
  EXPECT_DOUBLE_EQ(p.sum, 124);
  EXPECT_TRUE(p.has_min_max);
  EXPECT_DOUBLE_EQ(p.min, 10);
  EXPECT_DOUBLE_EQ(p.max, 99);
  const HistogramDataPoint& v = rm.Find("viewed")->histogram_points[0];
  EXPECT_EQ(v.bounds, (std::vector<double>{1, 2}));
  EXPECT_FALSE(v.has_min_max);
}

// A view may ask for an aggregation that does not suit the instrument's kind, here a sum for a
// gauge and a histogram for an observable counter. Creating the instrument still succeeds, but it
// gets no stream.
TEST(MeterProviderTest, IncompatibleAggregationsProduceNoStream) {
  std::vector<View> views(2);
  views[0].selector.instrument_name = "g";
  views[0].stream.aggregation = Aggregation::Sum();
  views[1].selector.instrument_name = "obs";
  views[1].stream.aggregation = Aggregation::ExplicitBucketHistogram({1});
  Fixture f(views);
  auto meter = f.mp->Meter("scope");
  auto g = *meter->Int64Gauge("g");
  EXPECT_FALSE(g->Enabled(Context()));
  auto obs = *meter->Int64ObservableCounter("obs", {telemetry::WithInt64Callback([](const Context&, telemetry::Int64Observer& o) {
    o.Observe(1);
    return Error();
  })});
  ResourceMetrics rm = f.Collect();
  // Without streams even the scope entry is absent, not merely empty, and the collection itself
  // reports no error.
  EXPECT_TRUE(rm.scope_metrics.empty());
}

// Two readers with different temporality share one provider, and their collections are interleaved
// so that any state shared between the pipelines would show in the values.
TEST(MeterProviderTest, EachReaderHasItsOwnPipeline) {
  auto cumulative = std::make_shared<ManualReader>();
  auto delta = std::make_shared<ManualReader>(DeltaTemporality);
  auto mp = *NewMeterProvider(MeterProviderOptions{{}, {cumulative, delta}, {}});
  auto meter = mp->Meter("scope");
  auto c = *meter->Int64Counter("c");
  int calls = 0;
  auto oc = *meter->Int64ObservableCounter("oc", {telemetry::WithInt64Callback([&](const Context&, telemetry::Int64Observer& o) {
    ++calls;
    o.Observe(100);
    return Error();
  })});
  c->Add(Context(), 1);
  ResourceMetrics a, b;
  ASSERT_OK(cumulative->Collect(Context(), a));
  c->Add(Context(), 1);
  // The cumulative reader has already collected once. Had that reset the delta pipeline, this
  // collection would see 1 instead of 2.
  ASSERT_OK(delta->Collect(Context(), b));
  ASSERT_OK(cumulative->Collect(Context(), a));
  EXPECT_EQ(a.Find("c")->points[0].int_value, 2);
  EXPECT_EQ(b.Find("c")->points[0].int_value, 2);
  EXPECT_EQ(a.Find("oc")->points[0].int_value, 100);
  EXPECT_EQ(b.Find("oc")->points[0].int_value, 100) << "another reader's collection does not feed this one";
  // The callback runs once per collection: twice for the cumulative reader and once for the delta
  // reader.
  EXPECT_EQ(calls, 3);

}

// Covers instruments made before and after Shutdown: the old ones can still be called, and new
// ones come back valid but disabled.
TEST(MeterProviderTest, ShutdownStopsReadersAndMeters) {
  Fixture f;
  auto meter = f.mp->Meter("scope");
  auto c = *meter->Int64Counter("c");
  int calls = 0;
  auto g = *meter->Int64ObservableGauge("g", {telemetry::WithInt64Callback([&](const Context&, telemetry::Int64Observer&) {
    ++calls;
    return Error();
  })});
  EXPECT_OK(f.mp->Shutdown(Context()));
  EXPECT_EQ(f.mp->Shutdown(Context()).Message(), "meter provider is shutdown");
  ResourceMetrics rm;
  EXPECT_TRUE(errors::Is(f.reader->Collect(Context(), rm), ErrReaderShutdown()));
  EXPECT_FALSE(f.mp->Meter("later")->Int64Counter("x").value()->Enabled(Context()));
  c->Add(Context(), 1);  // still safe to use
  // Shutting down a manual reader makes no last collection and the later Collect fails before
  // producing, so the callback never runs.
  EXPECT_EQ(calls, 0);
}

TEST(MeterProviderTest, ReaderServesOneProviderOnly) {
  auto reader = std::make_shared<ManualReader>();
  auto first = NewMeterProvider(MeterProviderOptions{{}, {reader}, {}});
  ASSERT_OK(first);
  auto second = NewMeterProvider(MeterProviderOptions{{}, {reader}, {}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "reader is already registered with a meter provider");
}

// Stores a copy of each exported batch for later inspection. The mutex is needed because a
// periodic reader may export from its own thread while the test thread reads.
class RecordingExporter final : public Exporter {
 public:
  Error Export(const Context&, const ResourceMetrics& rm) override {
    std::lock_guard lock(mu);
    exports.push_back(rm);
    return Error();
  }
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override {
    std::lock_guard lock(mu);
    shutdown = true;
    return Error();
  }
  std::mutex mu;
  std::vector<ResourceMetrics> exports;
  bool shutdown = false;
};

TEST(PeriodicReaderTest, FlushAndShutdownExport) {
  auto exp = std::make_shared<RecordingExporter>();
  // The interval of an hour keeps the timer from firing during the test, so the exports counted
  // below come only from ForceFlush and Shutdown.
  auto reader = std::make_shared<PeriodicReader>(exp, PeriodicReaderOptions{std::chrono::hours(1), std::chrono::seconds(5), nullptr});
  auto mp = *NewMeterProvider(MeterProviderOptions{{}, {reader}, {}});
  auto c = *mp->Meter("scope")->Int64Counter("c");
  // Nothing has been recorded, so the collection is empty and the reader does not call Export.
  EXPECT_OK(reader->ForceFlush(Context()));
  {
    std::lock_guard lock(exp->mu);
    EXPECT_TRUE(exp->exports.empty()) << "nothing to export yet";
  }
  c->Add(Context(), 3);
  EXPECT_OK(reader->ForceFlush(Context()));
  c->Add(Context(), 1);
  EXPECT_OK(mp->Shutdown(Context()));
  std::lock_guard lock(exp->mu);
  ASSERT_EQ(exp->exports.size(), 2u);
  EXPECT_EQ(exp->exports[0].Find("c")->points[0].int_value, 3);
  // The exporter keeps the default cumulative temporality, so the final batch holds 3 + 1 = 4 and
  // not just the last addition.
  EXPECT_EQ(exp->exports[1].Find("c")->points[0].int_value, 4) << "shutdown exports one last time";
  EXPECT_TRUE(exp->shutdown);
}

// Checks that no measurement is lost while collections run in parallel. Temporality is cumulative,
// so the collector's intermediate results can be thrown away and the final collection still holds
// the full totals.
TEST(MeterProviderTest, ConcurrentMeasurementsAndCollections) {
  Fixture f;
  auto meter = f.mp->Meter("scope");
  auto c = *meter->Int64Counter("c");
  auto h = *meter->Float64Histogram("h");
  constexpr int kThreads = 8, kAdds = 2000;
  std::atomic<bool> done{false};
  std::jthread collector([&] {
    while (!done) f.Collect();
  });
  {
    // The inner block ends by destroying the jthreads, which joins them, so every measurement is
    // finished before the collector is told to stop.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kAdds; ++i) {
          // t % 2 spreads eight threads over two attribute sets, so four threads compete for each
          // point while both are updated side by side.
          c->Add(Context(), 1, Attrs("t", std::to_string(t % 2)));
          h->Record(Context(), i);
        }
      });
    }
  }
  done = true;
  collector.join();
  ResourceMetrics rm = f.Collect();
  int64_t total = 0;
  // Each of the two points should hold 4 * 2000 = 8000, together the 16000 additions made.
  for (const auto& p : rm.Find("c")->points) total += p.int_value;
  EXPECT_EQ(total, kThreads * kAdds);
  EXPECT_EQ(rm.Find("h")->histogram_points[0].count, static_cast<uint64_t>(kThreads * kAdds));
}

}  // namespace
}  // namespace kes::sdkmetric

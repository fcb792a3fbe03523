/*
 * Tests attribute sets, the no-op providers and the in-memory meter and tracer providers through
 * the public interfaces. The metric tests create instruments, record or observe values, then call
 * Collect and look the results up by instrument name, sometimes with the scope name too. The
 * tracer test starts a parent and a child, passing the returned Context from one to the other, and
 * reads finished spans back through Ended. Each test builds its own provider, so no recorded state
 * passes between them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::telemetry {
namespace {

using attribute::NewSet;

TEST(AttributeSetTest, OrderedByKeyLastValueWins) {
  auto s = NewSet({attribute::String("b", "1"), attribute::Int("a", 2), attribute::String("b", "3"),
                   attribute::String("", "dropped")});
  // Four inputs leave two entries: the second "b" replaces the first, and the attribute with the
  // empty key is dropped.
  ASSERT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.ToSlice()[0].Key, "a");
  EXPECT_EQ(s.Value("b")->AsString(), "3");
  EXPECT_FALSE(s.HasValue("c"));
  EXPECT_EQ(s.Encoded(), "a=2,b=3");
  // Equality ignores the order of the input, and Int and Int64 make equal values.
  EXPECT_EQ(s, NewSet({attribute::String("b", "3"), attribute::Int64("a", 2)}));
  EXPECT_EQ(NewSet({attribute::StringSlice("s", {"x", "y"}), attribute::Float64("f", 0.5),
                    attribute::BoolSlice("b", {true})})
                .Encoded(),
            "b=[true],f=0.5,s=[\"x\",\"y\"]");
}

TEST(NoopTest, RecordsNothing) {
  auto meter = NewNoopMeterProvider()->Meter("scope");
  auto c = meter->Int64Counter("c").value();
  EXPECT_FALSE(c->Enabled(Context()));
  c->Add(Context(), 1);
  // The no-op meter must accept a callback option and still return a usable instrument, so that
  // callers need no special case.
  auto g = meter->Int64ObservableGauge("g", {WithInt64Callback([](const Context&, Int64Observer& o) {
                                                o.Observe(1);
                                                return Error();
                                              })});
  ASSERT_OK(g);
  // The empty Context holds no parent, so the span context that the no-op tracer passes on is
  // invalid.
  auto [ctx, span] = NewNoopTracerProvider()->Tracer("t")->Start(Context(), "s");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->SpanContext().IsValid());
}

TEST(InMemoryMeterTest, SyncInstruments) {
  InMemoryMeterProvider mp;
  auto meter = mp.Meter("kescol/test", {WithInstrumentationVersion("1.0"),
                                       WithInstrumentationAttributes({attribute::String("kind", "receiver")})});
  // A meter is identified by name, version and attributes together: an equal request returns the
  // same pointer, while the bare name below gives a different meter.
  EXPECT_EQ(meter, mp.Meter("kescol/test", {WithInstrumentationVersion("1.0"),
                                           WithInstrumentationAttributes({attribute::String("kind", "receiver")})}));
  EXPECT_NE(meter, mp.Meter("kescol/test"));

  auto counter = meter->Int64Counter("items", {WithDescription("Items."), WithUnit("{item}")}).value();
  EXPECT_TRUE(counter->Enabled(Context()));
  auto ok = NewSet({attribute::String("outcome", "success")});
  auto bad = NewSet({attribute::String("outcome", "failure")});
  counter->Add(Context(), 2, ok);
  counter->Add(Context(), 3, ok);
  counter->Add(Context(), 1, bad);
  auto updown = meter->Float64UpDownCounter("queue").value();
  updown->Add(Context(), 2.5);
  updown->Add(Context(), -1);
  auto gauge = meter->Int64Gauge("gauge").value();
  gauge->Record(Context(), 5);
  gauge->Record(Context(), 4);
  auto hist = meter->Float64Histogram("latency", {WithExplicitBucketBoundaries({1, 10})}).value();
  for (double v : {0.5, 1.0, 5.0, 20.0}) hist->Record(Context(), v);

  CollectedMetrics got = mp.Collect();
  const MetricData* items = got.Find("kescol/test", "items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->description, "Items.");
  EXPECT_EQ(items->unit, "{item}");
  EXPECT_TRUE(items->monotonic);
  ASSERT_EQ(items->int_points.size(), 2u);
  // The failure point comes first although success was recorded first, so the index does not
  // follow recording order.
  EXPECT_EQ(items->int_points[0].attributes, bad);
  EXPECT_EQ(items->int_points[0].value, 1);
  // The two adds with equal attributes share one point: 2 + 3 = 5.
  EXPECT_EQ(items->int_points[1].value, 5);
  EXPECT_DOUBLE_EQ(got.Find("queue")->float_points[0].value, 1.5);
  EXPECT_FALSE(got.Find("queue")->monotonic);
  // A gauge keeps the last value, 4, where a counter would have summed to 9.
  EXPECT_EQ(got.Find("gauge")->int_points[0].value, 4);
  const auto& hp = got.Find("latency")->histogram_points.at(0);
  EXPECT_EQ(hp.count, 4u);
  EXPECT_DOUBLE_EQ(hp.sum, 26.5);
  EXPECT_DOUBLE_EQ(hp.min, 0.5);
  EXPECT_DOUBLE_EQ(hp.max, 20);
  // Bounds 1 and 10 make three buckets with inclusive upper bounds: 0.5 and 1.0 fall in the first,
  // 5.0 in the second, and 20.0 in the one above the last bound.
  EXPECT_EQ(hp.bucket_counts, (std::vector<uint64_t>{2, 1, 1}));
  // The second scope comes from the bare "kescol/test" request above; it is listed although it has
  // no instruments.
  ASSERT_EQ(got.scopes.size(), 2u);
  EXPECT_EQ(got.scopes[0].scope.version, "1.0");
  EXPECT_EQ(got.scopes[0].scope.attributes.Value("kind")->AsString(), "receiver");

  EXPECT_EQ(meter->Int64Counter("1bad").error().Message(), "instrument name \"1bad\" must start with a letter");
}

TEST(InMemoryMeterTest, AsyncInstrumentsAndRegistrations) {
  InMemoryMeterProvider mp;
  auto meter = mp.Meter("scope");
  int64_t uptime = 10;
  // The callback captures uptime by reference, so the change to 11 further down shows at the next
  // Collect.
  auto g = meter->Int64ObservableGauge("own", {WithInt64Callback([&](const Context&, Int64Observer& o) {
                                                  o.Observe(uptime);
                                                  return Error();
                                                })})
               .value();
  auto c = meter->Float64ObservableCounter("cpu").value();
  auto reg = meter
                 ->RegisterCallback(
                     [&](const Context&, Observer& o) {
                       o.ObserveFloat64(*c, 1.25, NewSet({attribute::String("state", "user")}));
                       // Returning an error does not discard what was observed before it: the 1.25
                       // is still collected, and the error is kept for LastCollectError.
                       return NewError("partial");
                     },
                     {c})
                 .value();
  auto got = mp.Collect();
  EXPECT_EQ(got.Find("own")->int_points.at(0).value, 10);
  EXPECT_DOUBLE_EQ(got.Find("cpu")->float_points.at(0).value, 1.25);
  EXPECT_EQ(mp.LastCollectError().Message(), "partial");

  uptime = 11;
  EXPECT_OK(reg->Unregister());
  got = mp.Collect();
  EXPECT_EQ(got.Find("own")->int_points.at(0).value, 11);
  // With its only callback unregistered, the counter has no points, and the metric is left out
  // rather than reported empty.
  EXPECT_EQ(got.Find("cpu"), nullptr);

  InMemoryMeterProvider other;
  auto foreign = other.Meter("x")->Int64ObservableGauge("g").value();
  // A callback can't be registered for an instrument that belongs to another provider.
  EXPECT_FALSE(meter->RegisterCallback([](const Context&, Observer&) { return Error(); }, {foreign}).ok());

  EXPECT_OK(mp.Shutdown());
  got = mp.Collect();
  EXPECT_EQ(got.Find("own"), nullptr);
}

TEST(InMemoryMeterTest, ConcurrentAdds) {
  InMemoryMeterProvider mp;
  auto counter = mp.Meter("s")->Int64Counter("n").value();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter->Add(Context(), 1);
    });
  }
  // Destroying a jthread joins it, so all 4 x 1000 adds are finished before Collect reads the sum.
  threads.clear();
  EXPECT_EQ(mp.Collect().Find("n")->int_points.at(0).value, 4000);
}

TEST(InMemoryTracerTest, ParentChildAndContext) {
  InMemoryTracerProvider tp;
  auto tracer = tp.Tracer("scope", {WithInstrumentationAttributes({attribute::String("id", "otlp")})});
  auto [ctx, parent] = tracer->Start(Context(), "parent", {SpanKind::kServer, {attribute::Int("n", 1)}, false});
  EXPECT_EQ(SpanFromContext(ctx), parent);
  EXPECT_EQ(trace::SpanContextFromContext(ctx), parent->SpanContext());
  auto [cctx, child] = tracer->Start(ctx, "child");
  child->SetAttributes({attribute::String("k", "v")});
  child->RecordError(NewError("boom"));
  child->SetStatus(StatusCode::kError, "failed");
  child->End();
  // A repeated End must not export the span twice; Ended below holds exactly two spans.
  child->End();
  parent->End();
  EXPECT_FALSE(parent->IsRecording());
  auto ended = tp.Ended();
  ASSERT_EQ(ended.size(), 2u);
  // Spans are listed in the order they ended, so the child comes before its parent.
  EXPECT_EQ(ended[0].name, "child");
  EXPECT_EQ(ended[0].parent, parent->SpanContext());
  EXPECT_EQ(ended[0].span_context.trace_id, parent->SpanContext().trace_id);
  EXPECT_EQ(ended[0].events.at(0).name, "exception");
  EXPECT_EQ(ended[0].status, StatusCode::kError);
  EXPECT_EQ(ended[0].status_description, "failed");
  EXPECT_EQ(ended[1].kind, SpanKind::kServer);
  EXPECT_EQ(ended[1].scope.attributes.Value("id")->AsString(), "otlp");
  EXPECT_FALSE(ended[1].parent.IsValid());

  // The no-op tracer keeps the parent's span context.
  auto [nctx, nspan] = NewNoopTracerProvider()->Tracer("n")->Start(ctx, "x");
  EXPECT_EQ(nspan->SpanContext(), parent->SpanContext());
  // A Context without a span still yields a non-null span, here one with an invalid span context.
  EXPECT_FALSE(SpanFromContext(Context())->SpanContext().IsValid());
}

}  // namespace
}  // namespace kes::telemetry

/*
 * Builds telemetry builders over an in-memory meter provider and checks what a collection then
 * returns. The counters and histograms are written directly and read back by name, while the queue
 * gauges get their values from callbacks that run during Collect. Shutdown ends those callbacks,
 * so the order of register, collect, shut down and collect again matters. A builder made from
 * empty settings must still hand out usable instruments.
 */
#include "core/exporter/exporterhelper/internal/metadata/telemetry.h"

#include <gtest/gtest.h>

#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::metadata {
namespace {

TEST(TelemetryBuilderTest, CreatesEveryInstrument) {
  auto mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings set;
  set.MeterProvider = mp;
  auto tb_result = NewTelemetryBuilder(set);
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  // Three outcomes (enqueue failed, send failed, sent) for each of four signals make twelve
  // counters, which share one type and so fit in one loop.
  for (const auto& c : {tb->ExporterEnqueueFailedLogRecords, tb->ExporterEnqueueFailedMetricPoints,
                        tb->ExporterEnqueueFailedProfileSamples, tb->ExporterEnqueueFailedSpans,
                        tb->ExporterSendFailedLogRecords, tb->ExporterSendFailedMetricPoints,
                        tb->ExporterSendFailedProfileSamples, tb->ExporterSendFailedSpans, tb->ExporterSentLogRecords,
                        tb->ExporterSentMetricPoints, tb->ExporterSentProfileSamples, tb->ExporterSentSpans}) {
    ASSERT_NE(c, nullptr);
    c->Add(Context(), 1);
  }
  tb->ExporterInFlightRequests->Add(Context(), 1);
  // One value recorded in each histogram gives the point whose bounds are read below.
  tb->ExporterQueueBatchSendSize->Record(Context(), 30);
  tb->ExporterQueueBatchSendSizeBytes->Record(Context(), 300);
  auto got = mp->Collect();
  const auto* sent = got.Find(kScopeName, "kescol_exporter_sent_spans");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->unit, "{span}");
  EXPECT_EQ(sent->description, "Number of spans successfully sent to destination. [Alpha]");
  const auto* hist = got.Find(kScopeName, "kescol_exporter_queue_batch_send_size");
  ASSERT_NE(hist, nullptr);
  ASSERT_EQ(hist->histogram_points.size(), 1u);
  EXPECT_EQ(hist->histogram_points[0].bounds.size(), 22u);
  const auto* bytes = got.Find(kScopeName, "kescol_exporter_queue_batch_send_size_bytes");
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(bytes->histogram_points[0].bounds.size(), 18u);
  // From 2^7 to 2^24 there are 18 powers of two, which matches the bound count; only the two ends
  // are compared.
  EXPECT_EQ(bytes->histogram_points[0].bounds.front(), 128);
  EXPECT_EQ(bytes->histogram_points[0].bounds.back(), 16777216);
  EXPECT_NE(got.Find(kScopeName, "kescol_exporter_in_flight_requests"), nullptr);
}

TEST(TelemetryBuilderTest, GaugeCallbacksUntilShutdown) {
  auto mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings set;
  set.MeterProvider = mp;
  auto tb_result = NewTelemetryBuilder(set);
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  // Both callbacks capture this set by reference, so it must outlive the collections that run
  // them.
  const auto attrs = telemetry::attribute::NewSet({telemetry::attribute::String("exporter", "otlp")});
  ASSERT_OK(tb->RegisterExporterQueueSizeCallback([&](const Context&, telemetry::Int64Observer& o) {
    o.Observe(7, attrs);
    // The value observed before this error must still be collected, as the check for 7 below
    // shows.
    return NewError("ignored");
  }));
  ASSERT_OK(tb->RegisterExporterQueueCapacityCallback([&](const Context&, telemetry::Int64Observer& o) {
    o.Observe(100, attrs);
    return Error();
  }));
  auto got = mp->Collect();
  EXPECT_OK(mp->LastCollectError()) << "a callback's error never reaches the meter";
  const auto* size = got.Find(kScopeName, "kescol_exporter_queue_size");
  ASSERT_NE(size, nullptr);
  ASSERT_EQ(size->int_points.size(), 1u);
  EXPECT_EQ(size->int_points[0].value, 7);
  EXPECT_EQ(size->int_points[0].attributes, attrs);
  const auto* cap = got.Find(kScopeName, "kescol_exporter_queue_capacity");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->int_points[0].value, 100);

  tb->Shutdown();
  got = mp->Collect();
  const auto* after = got.Find(kScopeName, "kescol_exporter_queue_size");
  // A gauge without a callback may be missing or listed without points; both mean that nothing was
  // observed.
  EXPECT_TRUE(after == nullptr || after->int_points.empty());
}

TEST(TelemetryBuilderTest, NoProvidersRecordNothing) {
  auto tb_result = NewTelemetryBuilder(component::TelemetrySettings{});
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  // Without a meter provider the counter must still be there to call, and adding to it must do no
  // harm.
  tb->ExporterSentSpans->Add(Context(), 1);
  EXPECT_NE(Tracer(component::TelemetrySettings{}), nullptr);
}

}  // namespace
}  // namespace kes::exporterhelper::metadata

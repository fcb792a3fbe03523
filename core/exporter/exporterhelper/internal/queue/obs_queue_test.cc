/*
 * Builds the complete queue through NewQueue on in-memory telemetry providers, makes offers, and
 * compares the collected metrics and spans with them. Offers are made before any Start, so no
 * consumer takes requests away and the stored sizes are exact. The consume callbacks do nothing,
 * since only what the observing layer records matters here.
 */
#include "core/exporter/exporterhelper/internal/queue/obs_queue.h"

#include <gtest/gtest.h>

#include "core/exporter/exporterhelper/internal/metadata/telemetry.h"
#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"
#include "core/exporter/exporterhelper/internal/queue/testutil.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queue {
namespace {

using testutil::Items;

struct Fixture {
  std::shared_ptr<telemetry::InMemoryMeterProvider> mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::shared_ptr<telemetry::InMemoryTracerProvider> tp = std::make_shared<telemetry::InMemoryTracerProvider>();
  // The settings share the fixture's providers, so what the queue records can be read back through
  // mp and tp. The type otlp and the name a appear as the attribute value "otlp/a".
  Settings Make(pipeline::Signal signal, request::SizerType sizer, int64_t cap) {
    Settings s;
    s.SizerType = sizer;
    s.Capacity = cap;
    s.NumConsumers = 1;
    s.Signal = signal;
    s.ID = component::MustNewIDWithName("otlp", "a");
    s.Telemetry.MeterProvider = mp;
    s.Telemetry.TracerProvider = tp;
    return s;
  }
  // Gives null when the metric was not collected, so callers check the pointer before they use it.
  const telemetry::MetricData* Find(const telemetry::CollectedMetrics& got, std::string_view name) {
    return got.Find(metadata::kScopeName, name);
  }
};

TEST(ObsQueueTest, RefusedOfferIsCounted) {
  Fixture f;
  Settings s = f.Make(pipeline::SignalTraces, request::SizerTypeRequests, 1);
  auto q = NewQueue(s, [](const Context&, const request::RequestPtr&, const DonePtr&) {});
  ASSERT_OK(q);
  ASSERT_OK((*q)->Offer(Context(), Items(2)));
  // The capacity is one request and the first offer took it, so this one is refused whatever its
  // item count.
  EXPECT_EQ((*q)->Offer(Context(), Items(5)), ErrQueueIsFull());
  auto got = f.mp->Collect();
  const auto* failed = f.Find(got, "kescol_exporter_enqueue_failed_spans");
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->int_points.size(), 1u);
  // The failure counter counts items: the one refused request held 5.
  EXPECT_EQ(failed->int_points[0].value, 5);
  EXPECT_EQ(failed->int_points[0].attributes,
            telemetry::attribute::NewSet({telemetry::attribute::String("exporter", "otlp/a")}));
  const auto* sizes = f.Find(got, "kescol_exporter_queue_batch_send_size");
  ASSERT_NE(sizes, nullptr);
  // Both offers are in the histogram, the refused one too: 2 + 5 = 7.
  EXPECT_EQ(sizes->histogram_points[0].count, 2u);
  EXPECT_EQ(sizes->histogram_points[0].sum, 7);
  auto spans = f.tp->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "exporter/enqueue");
  // Spans are listed in the order they ended, so the second belongs to the refused offer. Its
  // event is added by an inner layer, which shows that the span's context was passed on.
  ASSERT_EQ(spans[1].events.size(), 1u);
  EXPECT_EQ(spans[1].events[0].name, "Failed to enqueue item.");
  EXPECT_EQ(spans[0].events[0].name, "Enqueued item.");
  ASSERT_OK((*q)->Shutdown(Context()));
}

TEST(ObsQueueTest, SizeAndCapacityGauges) {
  Fixture f;
  Settings s = f.Make(pipeline::SignalLogs, request::SizerTypeItems, 100);
  auto q = NewQueue(s, [](const Context&, const request::RequestPtr&, const DonePtr&) {});
  ASSERT_OK(q);
  ASSERT_OK((*q)->Offer(Context(), Items(3)));
  ASSERT_OK((*q)->Offer(Context(), Items(4)));
  auto got = f.mp->Collect();
  const auto attrs = telemetry::attribute::NewSet(
      {telemetry::attribute::String("exporter", "otlp/a"), telemetry::attribute::String("data_type", "logs")});
  const auto* size = f.Find(got, "kescol_exporter_queue_size");
  ASSERT_NE(size, nullptr);
  ASSERT_EQ(size->int_points.size(), 1u);
  // The items sizer makes the gauge 3 + 4 = 7; counted in requests it would be 2.
  EXPECT_EQ(size->int_points[0].value, 7);
  EXPECT_EQ(size->int_points[0].attributes, attrs);
  const auto* cap = f.Find(got, "kescol_exporter_queue_capacity");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->int_points[0].value, 100);
  // Starting first gives the stored requests a consumer, so Shutdown can hand them out before it
  // ends.
  ASSERT_OK((*q)->Start(Context(), nullptr));
  ASSERT_OK((*q)->Shutdown(Context()));
  got = f.mp->Collect();
  // Looked up again in the new collection, because the earlier pointer belongs to the one just
  // replaced. Either no metric or a metric without points counts as removed.
  size = f.Find(got, "kescol_exporter_queue_size");
  EXPECT_TRUE(size == nullptr || size->int_points.empty()) << "gone after shutdown";
}

TEST(ObsQueueTest, OtherSignalsCountNoRefusals) {
  Fixture f;
  // This signal matches none of the known four, so there is no failure counter to add to.
  Settings s = f.Make(pipeline::Signal("other"), request::SizerTypeRequests, 1);
  auto q = NewQueue(s, [](const Context&, const request::RequestPtr&, const DonePtr&) {});
  ASSERT_OK(q);
  ASSERT_OK((*q)->Offer(Context(), Items(1)));
  // The offer must still return its error, and must do so without touching the absent counter.
  EXPECT_TRUE((*q)->Offer(Context(), Items(1)));
  ASSERT_OK((*q)->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::exporterhelper::queue

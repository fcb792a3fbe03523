/*
 * Runs the event tests once per record format by switching the feature gate around each test.
 * Events are built through the views, converted to a logs batch, and the resulting records are
 * compared with the layout the gate selects. The gate must be set before the first event is
 * touched, because the key names are chosen as each setter runs.
 */
#include "collection/pkg/experimentalmetricmetadata/entity_events.h"

#include <gtest/gtest.h>

#include "core/featuregate/registry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::experimentalmetricmetadata {
namespace {

// The test parameter is the gate's value: true for the specification format, false for the older
// one.
class EntityEventsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so the earlier value is kept and put back in
    // TearDown; otherwise later tests would inherit this one's setting.
    was_ = UseEntityEventsSpecificationGate().IsEnabled();
    ASSERT_OK(featuregate::GlobalRegistry().Set(UseEntityEventsSpecificationGate().ID(), GetParam()));
  }
  void TearDown() override { ASSERT_OK(featuregate::GlobalRegistry().Set(UseEntityEventsSpecificationGate().ID(), was_)); }
  bool was_ = false;
};

TEST_P(EntityEventsTest, StateEvent) {
  const bool spec = GetParam();
  EntityEventsSlice events;
  EntityEvent e = events.AppendEmpty();
  e.SetTimestamp(pcommon::Timestamp(42));
  e.ID().PutStr("host.id", "h1");
  EXPECT_EQ(e.ID().Len(), 1);  // the same map every time
  EntityStateDetails st = e.SetEntityState();
  st.SetEntityType("host");
  // One and a half seconds tells the units apart: whole seconds give 1, milliseconds give 1500.
  st.SetInterval(std::chrono::milliseconds(1500));
  st.Attributes().PutStr("os.type", "linux");
  auto ld = events.ConvertAndMoveToLogs();
  EXPECT_EQ(events.Len(), 0);
  auto sl = ld.ResourceLogs().At(0).ScopeLogs().At(0);
  ASSERT_EQ(sl.LogRecords().Len(), 1);
  auto lr = sl.LogRecords().At(0);
  EXPECT_EQ(lr.Timestamp().AsUint64(), 42u);
  const auto raw = lr.Attributes().AsRaw();
  if (spec) {
    EXPECT_EQ(lr.EventName(), "entity.state");
    // Comparing the whole map also proves that no key of the older format was written.
    EXPECT_EQ(raw, (pcommon::RawMap{{"entity.id", pcommon::RawMap{{"host.id", "h1"}}},
                                    {"entity.type", "host"},
                                    {"entity.report.interval", int64_t{1}},
                                    {"entity.description", pcommon::RawMap{{"os.type", "linux"}}}}));
  } else {
    // In the older format the record's own event name stays empty and the name travels as an
    // attribute.
    EXPECT_EQ(lr.EventName(), "");
    EXPECT_EQ(raw, (pcommon::RawMap{{"rizi.entity.event.type", "entity_state"},
                                    {"rizi.entity.id", pcommon::RawMap{{"host.id", "h1"}}},
                                    {"rizi.entity.type", "host"},
                                    {"rizi.entity.interval", int64_t{1500}},
                                    {"rizi.entity.attributes", pcommon::RawMap{{"os.type", "linux"}}}}));
  }
}

TEST_P(EntityEventsTest, DeleteEventsAndOrder) {
  const bool spec = GetParam();
  EntityEventsSlice events;
  for (int i = 0; i < 3; ++i) {
    EntityEvent e = events.AppendEmpty();
    // Timestamps 0, 1 and 2 mark the order of appending, so the loop below would notice records
    // reordered by the move.
    e.SetTimestamp(pcommon::Timestamp(i));
    e.SetEntityDelete().SetEntityType("k8s.pod");
  }
  auto ld = events.ConvertAndMoveToLogs();
  auto records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  ASSERT_EQ(records.Len(), 3);
  for (int i = 0; i < 3; ++i) {
    auto lr = records.At(i);
    EXPECT_EQ(lr.Timestamp().AsUint64(), static_cast<uint64_t>(i));
    if (spec) {
      EXPECT_EQ(lr.EventName(), "entity.delete");
      EXPECT_EQ(lr.Attributes().Get("entity.type").first.Str(), "k8s.pod");
    } else {
      EXPECT_EQ(lr.Attributes().Get("rizi.entity.event.type").first.Str(), "entity_delete");
      EXPECT_EQ(lr.Attributes().Get("rizi.entity.type").first.Str(), "k8s.pod");
    }
  }
}

TEST_P(EntityEventsTest, EmptyListConverts) {
  EntityEventsSlice events;
  auto ld = events.ConvertAndMoveToLogs();
  // The resource and the marked scope are present even without events, so a receiver can still
  // recognise the batch.
  ASSERT_EQ(ld.ResourceLogs().Len(), 1);
  EXPECT_EQ(ld.ResourceLogs().At(0).Resource().Attributes().Len(), 0);
  auto sl = ld.ResourceLogs().At(0).ScopeLogs().At(0);
  EXPECT_EQ(sl.LogRecords().Len(), 0);
  auto [v, ok] = sl.Scope().Attributes().Get("rizi.entity.event_as_log");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(v.Bool());
}

// Bool() yields false and true, so each TEST_P above runs twice.
INSTANTIATE_TEST_SUITE_P(Formats, EntityEventsTest, ::testing::Bool());

// Stands outside the fixture because the ID and stage do not depend on whether the gate is on.
TEST(GateTest, Registered) {
  const auto& g = UseEntityEventsSpecificationGate();
  EXPECT_EQ(g.ID(), "pkg.experimentalmetricmetadata.useEntityEventsSpecification");
  EXPECT_EQ(g.Stage(), featuregate::Stage::kAlpha);
}

}  // namespace
}  // namespace kes::experimentalmetricmetadata

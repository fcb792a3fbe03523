/*
 * Tests the status texts, the event constructors, the pipeline set of an instance ID and the
 * reporting of events through a host. Pipeline sets are read back through the public visitor, so
 * writing and splitting the stored text are tested together. Two small hosts, one with Reporter
 * and one without, cover both outcomes of the lookup in ReportStatus.
 */
#include "core/component/componentstatus/componentstatus.h"

#include <gtest/gtest.h>

namespace kes::componentstatus {
namespace {

TEST(StatusTest, TextsAndErrorStatuses) {
  // The last two rows lie outside the enum on either side. Such casts are well defined because
  // Status has a fixed underlying type.
  const std::vector<std::tuple<Status, std::string, bool>> table = {
      {StatusNone, "StatusNone", false},
      {StatusStarting, "StatusStarting", false},
      {StatusOK, "StatusOK", false},
      {StatusRecoverableError, "StatusRecoverableError", true},
      {StatusPermanentError, "StatusPermanentError", true},
      {StatusFatalError, "StatusFatalError", true},
      {StatusStopping, "StatusStopping", false},
      {StatusStopped, "StatusStopped", false},
      {static_cast<Status>(9), "StatusNone", false},
      {static_cast<Status>(-1), "StatusNone", false},
  };
  for (const auto& [s, text, is_error] : table) {
    EXPECT_EQ(StatusString(s), text);
    EXPECT_EQ(StatusIsError(s), is_error) << text;
  }
}

TEST(EventTest, Constructors) {
  auto before = std::chrono::system_clock::now();
  EventPtr ok = NewEvent(StatusOK);
  EXPECT_EQ(ok->Status(), StatusOK);
  EXPECT_FALSE(ok->Err());
  EXPECT_EQ(ok->Attributes().Len(), 0);
  // The event's time must fall between a reading taken before its creation and one taken after it.
  EXPECT_GE(ok->Timestamp(), before);
  EXPECT_LE(ok->Timestamp(), std::chrono::system_clock::now());

  EventPtr other = NewEvent(StatusOK);
  // Each event has its own attribute storage; two events must not share one empty map.
  EXPECT_NE(ok->Attributes().orig(), other->Attributes().orig());

  Error boom = NewError("boom");
  // The last row passes two errors and expects the second, and its status shows that an error can
  // go with a status that is not an error status.
  const std::vector<std::pair<EventPtr, Status>> errors = {
      {NewRecoverableErrorEvent(boom), StatusRecoverableError},
      {NewPermanentErrorEvent(boom), StatusPermanentError},
      {NewFatalErrorEvent(boom), StatusFatalError},
      {NewEvent(StatusStopped, {WithError(NewError("first")), WithError(boom)}), StatusStopped},
  };
  for (const auto& [e, s] : errors) {
    EXPECT_EQ(e->Status(), s);
    EXPECT_EQ(e->Err(), boom);
  }
}

// Collects the pipeline texts in visiting order; returning true each time keeps the visitor going
// to the end.
std::vector<std::string> Pipelines(const InstanceID& id) {
  std::vector<std::string> out;
  id.AllPipelineIDs([&](const pipeline::ID& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

TEST(InstanceIDTest, PipelineSets) {
  const auto tb = pipeline::NewIDWithName(pipeline::SignalTraces, "b");
  const auto m = pipeline::NewID(pipeline::SignalMetrics);
  const auto l = pipeline::NewID(pipeline::SignalLogs);
  // The input is unsorted and names traces/b twice. The result must be sorted and hold it once.
  auto id = NewInstanceID(component::MustNewID("otlp"), component::KindReceiver, {tb, m, tb});
  EXPECT_EQ(id->ComponentID(), component::MustNewID("otlp"));
  EXPECT_EQ(id->Kind(), component::KindReceiver);
  EXPECT_EQ(Pipelines(*id), (std::vector<std::string>{"metrics", "traces/b"}));

  // Without pipelines the stored text is empty, so the visitor must not be called at all.
  auto none = NewInstanceID(component::MustNewID("otlp"), component::KindExporter);
  int calls = 0;
  none->AllPipelineIDs([&](const pipeline::ID&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);

  auto with_logs = NewInstanceID(component::MustNewID("x"), component::KindConnector, {l});
  // Adding a pipeline that is already there leaves the set as it was.
  auto again = with_logs->WithPipelines({l});
  EXPECT_EQ(Pipelines(*again), (std::vector<std::string>{"logs"}));
  auto more = with_logs->WithPipelines({tb, m});
  EXPECT_EQ(Pipelines(*more), (std::vector<std::string>{"logs", "metrics", "traces/b"}));
  // The source instance must keep its own set after both additions, since others may hold the same
  // object.
  EXPECT_EQ(Pipelines(*with_logs), (std::vector<std::string>{"logs"}));
  EXPECT_NE(more.get(), with_logs.get());

  calls = 0;
  more->AllPipelineIDs([&](const pipeline::ID&) {
    ++calls;
    // Returning false on the first of three pipelines must end the walk, which leaves the count at
    // 1.
    return false;
  });
  EXPECT_EQ(calls, 1);
}

// Offers Reporter beside Host and records what arrives, in order.
class ReportingHost final : public component::Host, public Reporter {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
  void Report(const EventPtr& e) override { events.push_back(e); }
  std::vector<EventPtr> events;
};

// A host without Reporter, for which an event has nowhere to go.
class PlainHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
};

TEST(ReportStatusTest, OnlyThroughReporters) {
  auto host = std::make_shared<ReportingHost>();
  EventPtr e = NewEvent(StatusOK);
  ReportStatus(host, e);
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0], e);
  // With a null host or a plain one there is nothing to observe; the test is that both calls
  // return normally.
  ReportStatus(std::shared_ptr<component::Host>(), e);
  ReportStatus(std::make_shared<PlainHost>(), e);
}

}  // namespace
}  // namespace kes::componentstatus

// The status aggregator: aggregate status and representative event per node, the tree's shape,
// copies, scopes and subscriptions.
#include "collection/pkg/status/aggregator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kes::collection::status {
namespace {

using componentstatus::Status;

// Events made in sequence carry strictly increasing timestamps.
componentstatus::EventPtr NewEventAfterPause(Status s) {
  // Without the pause two events could carry the same timestamp, and the tests below, which tell
  // events apart by Timestamp(), could not see which child was chosen.
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  // The error's text is the status's own name, so two recoverable errors read alike and the
  // timestamp is what separates them.
  if (componentstatus::StatusIsError(s)) {
    return componentstatus::NewEvent(s, {componentstatus::WithError(NewError(std::string(componentstatus::StatusString(s))))});
  }
  return componentstatus::NewEvent(s);
}

// Splits the id at its first slash: "otlp_grpc/2" gives type "otlp_grpc" and name "2", while
// "otlp" has no slash and becomes an id without a name. Left out, the pipeline list is the single
// unnamed traces pipeline, which the subscription tests rely on.
componentstatus::InstanceIDPtr Instance(component::Kind kind, std::string_view id,
                                        std::vector<pipeline::ID> pipelines = {pipeline::ID(pipeline::SignalTraces)}) {
  const auto slash = id.find('/');
  component::ID cid = slash == std::string_view::npos
                          ? component::MustNewID(id)
                          : component::MustNewIDWithName(id.substr(0, slash), std::string(id.substr(slash + 1)));
  return componentstatus::NewInstanceID(cid, kind, pipelines);
}

// Builds each node by hand, without an Aggregator, so that Aggregate is tested on its own. The
// children are keyed c0, c1, c2 in the order their events were made, so key order and time order
// agree.
TEST(AggregateTest, StatusAndEventOfANode) {
  struct Case {
    std::string name;
    std::vector<Status> children;  // recorded in this order
    ErrorPriority priority;
    Status want;
    int want_event;  // index of the child whose event represents the node; -1: synthetic
  };
  // Some rows differ in one thing only. The two rows with ok, recoverable and permanent have the
  // same children, and the priority alone moves the choice from index 2 to index 1. "starting and
  // ok" and "ok then starting" both aggregate to starting, but in the first the newest event is
  // the ok one and cannot stand for the node, so a synthetic event is expected; in the second the
  // newest event is itself starting and is used.
  const std::vector<Case> cases = {
      {"all ok: newest", {Status::StatusOK, Status::StatusOK}, ErrorPriority::kPermanent, Status::StatusOK, 1},
      {"first recoverable error wins", {Status::StatusOK, Status::StatusRecoverableError, Status::StatusRecoverableError},
       ErrorPriority::kPermanent, Status::StatusRecoverableError, 1},
      {"permanent before recoverable", {Status::StatusOK, Status::StatusRecoverableError, Status::StatusPermanentError},
       ErrorPriority::kPermanent, Status::StatusPermanentError, 2},
      {"recoverable before permanent", {Status::StatusOK, Status::StatusRecoverableError, Status::StatusPermanentError},
       ErrorPriority::kRecoverable, Status::StatusRecoverableError, 1},
      {"ok and stopped", {Status::StatusOK, Status::StatusStopped}, ErrorPriority::kPermanent, Status::StatusStopping, -1},
      {"all stopped", {Status::StatusStopped, Status::StatusStopped}, ErrorPriority::kPermanent, Status::StatusStopped, 1},
      {"starting and fatal", {Status::StatusStarting, Status::StatusFatalError}, ErrorPriority::kPermanent,
       Status::StatusFatalError, 1},
      {"starting and ok", {Status::StatusStarting, Status::StatusOK}, ErrorPriority::kPermanent, Status::StatusStarting, -1},
      {"ok then starting", {Status::StatusOK, Status::StatusStarting}, ErrorPriority::kPermanent, Status::StatusStarting, 1},
      {"none and ok", {Status::StatusNone, Status::StatusOK}, ErrorPriority::kPermanent, Status::StatusNone, -1},
  };
  for (const auto& c : cases) {
    AggregateStatus node;
    std::vector<componentstatus::EventPtr> events;
    for (size_t i = 0; i < c.children.size(); ++i) {
      // Kept in child order, so want_event can index this list and back() is the newest event.
      events.push_back(NewEventAfterPause(c.children[i]));
      auto leaf = std::make_shared<AggregateStatus>();
      leaf->Event = FromComponentEvent(events.back());
      node.ComponentStatusMap["c" + std::to_string(i)] = leaf;
    }
    EventPtr e = Aggregate(node, c.priority);
    EXPECT_EQ(e->Status(), c.want) << c.name;
    // Timestamps are distinct, so an equal timestamp proves that this very child's event
    // represents the node.
    if (c.want_event >= 0) {
      EXPECT_EQ(e->Timestamp(), events[c.want_event]->Timestamp()) << c.name;
      EXPECT_EQ(e->Err(), events[c.want_event]->Err()) << c.name;
    } else {
      // A synthetic event borrows the newest child's time but carries neither an error nor
      // attributes.
      EXPECT_EQ(e->Timestamp(), events.back()->Timestamp()) << c.name;
      EXPECT_FALSE(e->Err()) << c.name;
      EXPECT_EQ(e->Attributes().Len(), 0) << c.name;
    }
  }
}

TEST(AggregatorTest, TreeScopesAndCopies) {
  auto agg = std::make_shared<Aggregator>(ErrorPriority::kPermanent);
  // Before any recording the root scope already answers, with status none, whereas a scope without
  // a node gives a null result.
  EXPECT_EQ(agg->GetAggregateStatus("", Verbosity::kVerbose)->Status(), Status::StatusNone);
  EXPECT_FALSE(agg->GetAggregateStatus("extensions", Verbosity::kConcise));

  const auto traces = pipeline::ID(pipeline::SignalTraces);
  const auto logs = pipeline::ID(pipeline::SignalLogs, "x");
  // One instance in two pipelines must show up under both of them; this single recording is what
  // creates the logs/x node.
  agg->RecordStatus(Instance(component::KindReceiver, "otlp", {traces, logs}), NewEventAfterPause(Status::StatusOK));
  agg->RecordStatus(Instance(component::KindExporter, "otlp_grpc/2", {traces}),
                    NewEventAfterPause(Status::StatusRecoverableError));
  // An extension belongs to no pipeline, hence the empty list; it is filed under the "extensions"
  // node.
  agg->RecordStatus(Instance(component::KindExtension, "health_check", {}), NewEventAfterPause(Status::StatusOK));

  auto root = agg->GetAggregateStatus("", Verbosity::kVerbose);
  ASSERT_TRUE(root);
  // The exporter's error rises through its pipeline to the root, although the extension's ok event
  // is newer.
  EXPECT_EQ(root->Status(), Status::StatusRecoverableError);
  std::vector<std::string> keys;
  for (const auto& [k, v] : root->ComponentStatusMap) keys.push_back(k);
  // The map iterates in ascending key order. Pipeline nodes have the prefix "pipeline:" in the
  // tree, but a scope is asked for without it, as "logs/x" below.
  EXPECT_EQ(keys, (std::vector<std::string>{"extensions", "pipeline:logs/x", "pipeline:traces"}));
  // The receiver and the exporter; the logs/x node holds the receiver alone, which is why its
  // status below is ok.
  EXPECT_EQ(root->ComponentStatusMap["pipeline:traces"]->ComponentStatusMap.size(), 2u);
  EXPECT_TRUE(root->ComponentStatusMap["pipeline:traces"]->ComponentStatusMap.contains("exporter:otlp_grpc/2"));
  EXPECT_TRUE(root->ComponentStatusMap["extensions"]->ComponentStatusMap.contains("extension:health_check"));

  // A concise copy has the same status as a verbose one but leaves out the children.
  EXPECT_TRUE(agg->GetAggregateStatus("", Verbosity::kConcise)->ComponentStatusMap.empty());
  EXPECT_EQ(agg->GetAggregateStatus("logs/x", Verbosity::kConcise)->Status(), Status::StatusOK);
  EXPECT_EQ(agg->GetAggregateStatus("extensions", Verbosity::kConcise)->Status(), Status::StatusOK);
  EXPECT_FALSE(agg->GetAggregateStatus("metrics", Verbosity::kConcise));

  // Copies are private: recording changes the tree, not the copy.
  agg->RecordStatus(Instance(component::KindExporter, "otlp_grpc/2", {traces}), NewEventAfterPause(Status::StatusOK));
  // The copy taken before the second recording still shows the exporter's old error.
  EXPECT_EQ(root->ComponentStatusMap["pipeline:traces"]->Status(), Status::StatusRecoverableError);
  // A new event for the same instance replaces its old one. With the exporter recovered, no child
  // is in error and the root returns to ok.
  EXPECT_EQ(agg->GetAggregateStatus("", Verbosity::kConcise)->Status(), Status::StatusOK);
}

TEST(AggregatorTest, Subscriptions) {
  auto agg = std::make_shared<Aggregator>(ErrorPriority::kPermanent);
  auto [pipe, unsub_pipe] = agg->Subscribe("traces", Verbosity::kConcise);
  auto [root, unsub_root] = agg->Subscribe("", Verbosity::kVerbose);
  auto [ext, unsub_ext] = agg->Subscribe("extensions", Verbosity::kConcise);

  std::optional<AggregateStatus> got;
  // The pipeline does not exist yet: an absent copy first.
  ASSERT_EQ(pipe->Receive(&got), Subscription::Take::kValue);
  EXPECT_FALSE(got);
  // The first copies of the other two are taken as well, so that what is received later can come
  // only from the recordings.
  ASSERT_EQ(root->Receive(&got), Subscription::Take::kValue);
  ASSERT_EQ(ext->Receive(&got), Subscription::Take::kValue);

  // Three recordings untaken: one element, the latest state.
  const auto id = Instance(component::KindExporter, "otlp");
  agg->RecordStatus(id, NewEventAfterPause(Status::StatusStarting));
  agg->RecordStatus(id, NewEventAfterPause(Status::StatusOK));
  agg->RecordStatus(id, NewEventAfterPause(Status::StatusPermanentError));
  ASSERT_EQ(pipe->Receive(&got), Subscription::Take::kValue);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status(), Status::StatusPermanentError);
  // This subscription is concise, so the children are left out; the root's verbose copy below has
  // them.
  EXPECT_TRUE(got->ComponentStatusMap.empty());
  // A deadline of now makes this a poll. The timeout shows that the three recordings left one
  // element behind, not three.
  EXPECT_EQ(pipe->WaitUntil(std::chrono::steady_clock::now(), &got), Subscription::Take::kTimeout);
  ASSERT_EQ(root->Receive(&got), Subscription::Take::kValue);
  // The one child is pipeline:traces; no extension was recorded, so there is no extensions node.
  EXPECT_EQ(got->ComponentStatusMap.size(), 1u);
  // A pipeline component's event does not touch the extensions node.
  EXPECT_EQ(ext->WaitUntil(std::chrono::steady_clock::now(), &got), Subscription::Take::kTimeout);

  // Unsubscribed: no more elements.
  unsub_pipe();
  agg->RecordStatus(id, NewEventAfterPause(Status::StatusOK));
  // A timeout and not kClosed: unsubscribing stops the deliveries but does not close the mailbox.
  EXPECT_EQ(pipe->WaitUntil(std::chrono::steady_clock::now(), &got), Subscription::Take::kTimeout);

  // Close ends the mailboxes once the waiting element is taken; unsubscribing still works.
  agg->Close();
  // This element comes from the recording made after unsub_pipe(), which still reached the root.
  // The extensions mailbox was empty, so it reports closed at once.
  EXPECT_EQ(root->Receive(&got), Subscription::Take::kValue);
  EXPECT_EQ(root->Receive(&got), Subscription::Take::kClosed);
  EXPECT_EQ(ext->Receive(&got), Subscription::Take::kClosed);
  unsub_root();
  unsub_ext();
  // The repeated call is deliberate: unsubscribing twice, and recording after Close, must both be
  // tolerated.
  unsub_ext();
  agg->RecordStatus(id, NewEventAfterPause(Status::StatusOK));
}

// A subscriber without a thread of its own: called back after each refill and at the close, it
// takes the element without waiting.
TEST(AggregatorTest, NotifiedSubscriptions) {
  auto agg = std::make_shared<Aggregator>(ErrorPriority::kPermanent);
  auto [pipe, unsub] = agg->Subscribe("traces", Verbosity::kConcise);
  std::vector<std::string> seen;
  // The callback captures a raw pointer because a shared one, kept inside the subscription it
  // points to, would hold that subscription alive for good. The local variable pipe keeps it valid
  // throughout the test.
  pipe->SetNotify([&, sub = pipe.get()] {
    std::optional<AggregateStatus> got;
    switch (sub->TryTake(&got)) {
      case Subscription::Take::kValue:
        seen.push_back(got ? std::string(componentstatus::StatusString(got->Status())) : "absent");
        break;
      case Subscription::Take::kClosed:
        seen.push_back("closed");
        break;
      // TryTake reports an empty mailbox as kTimeout. An "empty" in the list would mean a callback
      // came without an element to take.
      case Subscription::Take::kTimeout:
        seen.push_back("empty");
        break;
    }
  });
  // The copy filed at Subscribe waits in the mailbox.
  std::optional<AggregateStatus> first;
  // This copy was filed before SetNotify, which does not call back for an element already waiting,
  // so it is taken by hand and no "absent" appears in the list below.
  ASSERT_EQ(pipe->TryTake(&first), Subscription::Take::kValue);
  EXPECT_FALSE(first);
  EXPECT_EQ(pipe->TryTake(&first), Subscription::Take::kTimeout);
  const auto id = Instance(component::KindExporter, "otlp");
  agg->RecordStatus(id, NewEventAfterPause(Status::StatusStarting));
  agg->RecordStatus(id, NewEventAfterPause(Status::StatusOK));
  agg->Close();
  // Starting and ok both arrive, unlike in the polled test, because each callback empties the
  // mailbox before the next recording could overwrite it.
  EXPECT_EQ(seen, (std::vector<std::string>{"StatusStarting", "StatusOK", "closed"}));
  unsub();
}

}  // namespace
}  // namespace kes::collection::status

// Starting, stopping and partially rebuilding a graph.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/service/internal/graph/graph.h"
#include "core/service/internal/graph/host.h"
#include "core/service/internal/graph/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::graph {
namespace {

using namespace testutil;  // NOLINT

// One recorder is shared by the factories below, so starts and stops of different components land
// in one list and their order can be compared. The host's reporter writes to a separate list of
// statuses.
struct LifecycleEnv {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Env env;
  StatusLog statuses;
  std::shared_ptr<Host> host = std::make_shared<Host>();

  LifecycleEnv() {
    env.Add(RecordingReceiverFactory("otlp", rec));
    env.Add(RecordingReceiverFactory("journald", rec));
    env.Add(RecordingProcessorFactory("batch", rec));
    env.Add(RecordingExporterFactory("debug", rec));
    env.Add(RecordingExporterFactory("otlp_grpc", rec));
    env.Add(RecordingConnectorFactory("forward", rec));
    env.Connectors({"forward"});
    // otlp and otlp/2 are two instances of one type, both made by the single otlp factory above.
    env.Receivers({"otlp", "otlp/2", "journald"}).Processors({"batch"});
    env.Exporters({"debug", "otlp_grpc/backend", "exampleexporter"});
    host->Reporter = statuses.reporter;
  }
};

TEST(LifecycleTest, StartsDownstreamFirstAndStopsUpstreamFirst) {
  LifecycleEnv e;
  auto g = e.env.MustBuild(Pipes({{"traces", {"otlp"}, {"batch"}, {"debug"}}}));
  ASSERT_OK(g->StartAll(Context(), e.host));
  ASSERT_OK(g->ShutdownAll(Context(), e.host->Reporter));
  // A component starts after those it sends to and stops before them, so no data reaches a
  // consumer that is not running.
  EXPECT_EQ(e.rec->Events(),
            (std::vector<std::string>{"start debug", "start batch", "start otlp", "stop otlp", "stop batch",
                                      "stop debug"}));
  // Each component gets its second status before the next one begins, so starts and stops do not
  // overlap.
  EXPECT_EQ(e.statuses.Events(),
            (std::vector<std::string>{"debug StatusStarting", "debug StatusOK", "batch StatusStarting",
                                      "batch StatusOK", "otlp StatusStarting", "otlp StatusOK",
                                      "otlp StatusStopping", "otlp StatusStopped", "batch StatusStopping",
                                      "batch StatusStopped", "debug StatusStopping", "debug StatusStopped"}));
}

TEST(LifecycleTest, ConnectorsStartBetweenThePipelinesTheyJoin) {
  LifecycleEnv e;
  auto g = e.env.MustBuild(Pipes({
      {"traces/in", {"otlp"}, {"batch"}, {"forward"}},
      {"traces/out", {"forward"}, {}, {"debug"}},
  }));
  ASSERT_OK(g->StartAll(Context(), e.host));
  ASSERT_OK(g->ShutdownAll(Context(), e.host->Reporter));
  // The connector is an exporter of traces/in and a receiver of traces/out. It therefore starts
  // after debug, which it feeds, and before batch, which feeds it; stopping goes the other way.
  EXPECT_EQ(e.rec->Events(),
            (std::vector<std::string>{"start debug", "start forward", "start batch", "start otlp", "stop otlp",
                                      "stop batch", "stop forward", "stop debug"}));
}

TEST(LifecycleTest, EveryReceiverStartsLast) {
  LifecycleEnv e;
  // The receivers of the first pipeline must wait for the exporter of the unrelated second one.
  auto g = e.env.MustBuild(Pipes({
      {"traces/a", {"otlp"}, {}, {"debug"}},
      {"traces/b", {"otlp/2"}, {"batch"}, {"otlp_grpc/backend"}},
  }));
  ASSERT_OK(g->StartAll(Context(), e.host));
  auto events = e.rec->Events();
  // Five components: two exporters, batch and two receivers. Asserted because the range below
  // starts at the fourth event.
  ASSERT_EQ(events.size(), 5u);
  // A set, because which of the two receivers comes first does not matter here, only that both
  // follow the other three.
  std::set<std::string> last_two(events.begin() + 3, events.end());
  EXPECT_EQ(last_two, (std::set<std::string>{"start otlp", "start otlp/2"}));
  // The same graph starts in the same order every time.
  LifecycleEnv again;
  auto g2 = again.env.MustBuild(Pipes({
      {"traces/a", {"otlp"}, {}, {"debug"}},
      {"traces/b", {"otlp/2"}, {"batch"}, {"otlp_grpc/backend"}},
  }));
  ASSERT_OK(g2->StartAll(Context(), again.host));
  EXPECT_EQ(again.rec->Events(), events);
}

TEST(LifecycleTest, StartFailureStopsTheWalk) {
  LifecycleEnv e;
  // Start errors are looked up by component ID, so this makes just the exporter fail.
  e.rec->start_errs["otlp_grpc/backend"] = NewError("connection refused");
  auto g = e.env.MustBuild(Pipes({{"traces", {"otlp"}, {"batch"}, {"otlp_grpc/backend"}}}));
  Error err = g->StartAll(Context(), e.host);
  EXPECT_EQ(err.Message(), "failed to start \"otlp_grpc/backend\" exporter: connection refused");
  // The exporter is the first to start, so its failure leaves batch and otlp untouched.
  EXPECT_EQ(e.rec->Events(), (std::vector<std::string>{"start otlp_grpc/backend"}));
  EXPECT_EQ(e.statuses.Events(),
            (std::vector<std::string>{"otlp_grpc/backend StatusStarting", "otlp_grpc/backend StatusPermanentError"}));
  auto entries = e.env.logs->FilterMessage("Failed to start component");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.level, log::Level::kError);
  auto fields = entries[0].ContextMap();
  // Returns a field's text, or "<missing>" when the key is absent or its value is not a string, so
  // the checks below fail with a readable value.
  auto field = [&](const std::string& key) -> std::string {
    for (const auto& [k, v] : fields) {
      if (k == key && v.Get<std::string>()) return *v.Get<std::string>();
    }
    return "<missing>";
  };
  EXPECT_EQ(field("type"), "Exporter");
  EXPECT_EQ(field("id"), "otlp_grpc/backend");
  EXPECT_EQ(field("error"), "connection refused");

  // The service shuts the whole graph down afterwards, also what never started.
  EXPECT_OK(g->ShutdownAll(Context(), e.host->Reporter));
  // The one start from before plus three stops: batch and otlp are shut down although they never
  // started.
  EXPECT_EQ(e.rec->Events().size(), 4u);
}

TEST(LifecycleTest, NoHost) {
  LifecycleEnv e;
  auto g = e.env.MustBuild(Pipes({{"traces", {"otlp"}, {}, {"debug"}}}));
  EXPECT_EQ(g->StartAll(Context(), nullptr).Message(), "host cannot be nil");
  // The null host is refused even when there is nothing to update.
  EXPECT_EQ(g->UpdateReceivers(Context(), {}, {}, {}, nullptr, e.env.Make(Pipes({}))).Message(), "host cannot be nil");
  EXPECT_TRUE(e.rec->Events().empty());
}

TEST(LifecycleTest, StatusReportedDuringStartIsKept) {
  LifecycleEnv e;
  e.rec->on_start = [](const std::string& id, const std::shared_ptr<component::Host>& host) {
    // Reports through the host that batch is given in its own Start, while StartAll is still
    // waiting for that call to return.
    if (id == "batch") componentstatus::ReportStatus(host, componentstatus::NewRecoverableErrorEvent(NewError("slow")));
  };
  auto g = e.env.MustBuild(Pipes({{"traces", {"otlp"}, {"batch"}, {"debug"}}}));
  ASSERT_OK(g->StartAll(Context(), e.host));
  auto events = e.statuses.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "batch StatusRecoverableError"), 1);
  // Start itself succeeded, but StartAll must not follow up with OK, which would hide the status
  // the component chose for itself.
  EXPECT_EQ(std::count(events.begin(), events.end(), "batch StatusOK"), 0);
}

TEST(LifecycleTest, ShutdownErrorsAreJoinedInShutdownOrder) {
  LifecycleEnv e;
  e.rec->stop_errs["otlp"] = NewError("receiver stuck");
  e.rec->stop_errs["debug"] = NewError("flush failed");
  auto g = e.env.MustBuild(Pipes({{"traces", {"otlp"}, {"batch"}, {"debug"}}}));
  ASSERT_OK(g->StartAll(Context(), e.host));
  Error err = g->ShutdownAll(Context(), e.host->Reporter);
  // A failed stop does not end the walk. The errors are joined with "; " in the order of the
  // stops, otlp before debug, and batch adds nothing.
  EXPECT_EQ(err.Message(), "receiver stuck; flush failed");
  auto events = e.statuses.Events();
  // Three components with two statuses each: the first six events belong to the start, the last
  // six to the shutdown.
  std::vector<std::string> tail(events.end() - 6, events.end());
  // A component that fails to stop ends in StatusPermanentError in place of StatusStopped; batch
  // between the two still stops normally.
  EXPECT_EQ(tail, (std::vector<std::string>{"otlp StatusStopping", "otlp StatusPermanentError", "batch StatusStopping",
                                            "batch StatusStopped", "debug StatusStopping",
                                            "debug StatusPermanentError"}));
}

// --- Partial receiver update ----------------------------------------------------------------------

struct UpdateEnv : LifecycleEnv {
  pipelines::Config running;
  std::shared_ptr<Graph> g;

  explicit UpdateEnv(const pipelines::Config& pipes) : running(pipes) {
    g = env.MustBuild(pipes);
    // The host gets the receiver factories the graph was built with; an update replaces them
    // later.
    host->SetReceivers(builders::NewReceiver(env.receiver_configs, env.receiver_factories));
    host->Pipelines = g;
    EXPECT_OK(g->StartAll(Context(), host));
    // Drops the events of the first start, so tests see just what the update did. The statuses are
    // not cleared, so tests look at their tail or compare counts.
    rec->events.clear();
  }

  // changed names the components whose settings differ. With an empty set, only differences
  // between the running pipelines and pipes can cause a rebuild.
  Error Update(const pipelines::Config& pipes, const std::set<component::ID>& changed = {}) {
    return g->UpdateReceivers(Context(), changed, env.receiver_configs, env.receiver_factories, host,
                              env.Make(pipes));
  }

  std::vector<std::string> Events() {
    auto events = rec->Events();
    // Sorted so that tests don't depend on the order in which several receivers are handled.
    // "start otlp" before "stop otlp" in an expected list is thus alphabetical and says nothing
    // about which happened first.
    std::sort(events.begin(), events.end());
    return events;
  }
};

TEST(UpdateReceiversTest, ChangedSettingsRebuildOnlyThatReceiver) {
  const auto pipes = Pipes({
      {"traces", {"otlp"}, {}, {"debug"}},
      {"metrics", {"otlp"}, {}, {"exampleexporter"}},
      {"logs", {"journald"}, {}, {"exampleexporter"}},
  });
  UpdateEnv e(pipes);
  auto old_traces = FindNodes(*e.g, NodeKind::kReceiver, "otlp");
  // A receiver node belongs to one signal, so otlp in a traces and a metrics pipeline makes two
  // nodes.
  ASSERT_EQ(old_traces.size(), 2u);
  auto journald = FindNode(*e.g, NodeKind::kReceiver, "journald");
  // A shared pointer to the running instance. It keeps the instance alive, so finding the same
  // address after the update proves it was not replaced.
  auto journald_component = journald->Component();

  ASSERT_OK(e.Update(pipes, {CID("otlp")}));
  // Both otlp nodes (traces and metrics) are stopped, rebuilt and started; journald is untouched.
  EXPECT_EQ(e.Events(), (std::vector<std::string>{"start otlp", "start otlp", "stop otlp", "stop otlp"}));
  EXPECT_EQ(FindNode(*e.g, NodeKind::kReceiver, "journald")->Component(), journald_component);
  for (const auto& n : FindNodes(*e.g, NodeKind::kReceiver, "otlp")) {
    // Compares each new instance with both old ones. The old nodes are still held here, so a new
    // instance can't reuse an old address.
    for (const auto& old : old_traces) EXPECT_NE(n->Component(), old->Component());
  }
  EXPECT_EQ(e.env.logs->FilterMessage("Partial receiver reload completed successfully").size(), 1u);
}

TEST(UpdateReceiversTest, AddedToASecondPipelineRebuildsTheNode) {
  UpdateEnv e(Pipes({{"traces/a", {"otlp"}, {}, {"debug"}}, {"traces/b", {"journald"}, {}, {"debug"}}}));
  // No settings changed, but otlp now feeds traces/b too. A receiver is created with a fan-out
  // over its pipelines, so a new pipeline means a new instance.
  ASSERT_OK(e.Update(Pipes({{"traces/a", {"otlp"}, {}, {"debug"}}, {"traces/b", {"journald", "otlp"}, {}, {"debug"}}})));
  EXPECT_EQ(e.Events(), (std::vector<std::string>{"start otlp", "stop otlp"}));
  auto n = FindNodes(*e.g, NodeKind::kReceiver, "otlp");
  ASSERT_EQ(n.size(), 1u);
  auto& in = In(*e.g);
  // Still one node, as both pipelines carry traces, but with an edge to the head of each.
  EXPECT_EQ(in.out.at(n[0]->ID()).size(), 2u);
  EXPECT_EQ(PipelinesOf(in.instance_ids.at(n[0]->ID())), (std::vector<std::string>{"traces/a", "traces/b"}));
  // The statuses of the new instance start afresh.
  auto statuses = e.statuses.Events();
  // The statuses of the first start are still in the list, so only the last four belong to the
  // update.
  std::vector<std::string> tail(statuses.end() - 4, statuses.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"otlp StatusStopping", "otlp StatusStopped", "otlp StatusStarting",
                                            "otlp StatusOK"}));
}

TEST(UpdateReceiversTest, RemovedAndAddedReceivers) {
  UpdateEnv e(Pipes({{"traces", {"otlp", "otlp/2"}, {"batch"}, {"debug"}}}));
  // Keeps the removed node, so that its ID can still be looked up in the graph's maps afterwards.
  auto old2 = FindNode(*e.g, NodeKind::kReceiver, "otlp/2");
  ASSERT_OK(e.Update(Pipes({{"traces", {"otlp", "journald"}, {"batch"}, {"debug"}}})));
  // otlp is in both settings and not named as changed, so it keeps running and leaves no event.
  EXPECT_EQ(e.Events(), (std::vector<std::string>{"start journald", "stop otlp/2"}));
  auto& in = In(*e.g);
  EXPECT_FALSE(FindNode(*e.g, NodeKind::kReceiver, "otlp/2"));
  EXPECT_EQ(in.nodes.count(old2->ID()), 0u);
  EXPECT_EQ(in.instance_ids.count(old2->ID()), 0u);
  EXPECT_TRUE(FindNode(*e.g, NodeKind::kReceiver, "journald"));
  EXPECT_EQ(in.pipelines.at(PID("traces")).receivers.size(), 2u);
  // Data from the new receiver reaches the pipeline.
  const auto& cap = in.pipelines.at(PID("traces")).capabilities_node;
  // The edges must agree with the pipeline's receiver list: one from otlp, one from journald, and
  // none left from otlp/2.
  EXPECT_EQ(in.in.at(cap->ID()).size(), 2u);
}

TEST(UpdateReceiversTest, ConnectorsKeepRunning) {
  const auto pipes = Pipes({
      {"traces/in", {"otlp"}, {}, {"forward"}},
      {"traces/out", {"forward", "journald"}, {}, {"debug"}},
  });
  UpdateEnv e(pipes);
  auto forward = FindNode(*e.g, NodeKind::kConnector, "forward");
  // forward is named as changed and is listed among the receivers of traces/out, yet an update
  // replaces receiver nodes only, so the connector has no stop or start.
  ASSERT_OK(e.Update(pipes, {CID("otlp"), CID("forward")}));
  EXPECT_EQ(e.Events(), (std::vector<std::string>{"start otlp", "stop otlp"}));
  auto& in = In(*e.g);
  // The same node object, not an equal one: the pipeline's receivers were updated around it.
  EXPECT_EQ(in.pipelines.at(PID("traces/out")).receivers.at(forward->ID()), forward);
  EXPECT_EQ(in.pipelines.at(PID("traces/out")).receivers.size(), 2u);
}

TEST(UpdateReceiversTest, NothingChanged) {
  const auto pipes = Pipes({{"traces", {"otlp"}, {}, {"debug"}}});
  UpdateEnv e(pipes);
  // The statuses of the first start are counted here because they are never cleared; the update
  // must add none.
  const auto before = e.statuses.Events().size();
  ASSERT_OK(e.Update(pipes));
  EXPECT_TRUE(e.Events().empty());
  EXPECT_EQ(e.statuses.Events().size(), before);
  EXPECT_EQ(e.env.logs->FilterMessage("Partial receiver reload: no receiver changes detected").size(), 1u);
}

TEST(UpdateReceiversTest, FailuresStopTheUpdate) {
  {
    UpdateEnv e(Pipes({{"traces", {"otlp"}, {}, {"debug"}}}));
    // The stop fails first, so the update returns before it builds a replacement.
    e.rec->stop_errs["otlp"] = NewError("stuck");
    EXPECT_EQ(e.Update(Pipes({{"traces", {"otlp"}, {}, {"debug"}}}), {CID("otlp")}).Message(),
              "failed to shutdown receiver \"otlp\": stuck");
  }
  {
    UpdateEnv e(Pipes({{"traces", {"otlp"}, {}, {"debug"}}}));
    // The new settings name a receiver without configuration: the old one is already stopped.
    Error err = e.Update(Pipes({{"traces", {"otlp/new"}, {}, {"debug"}}}));
    EXPECT_EQ(err.Message(),
              "failed to build receiver \"otlp/new\": failed to create \"otlp/new\" receiver for data type "
              "\"traces\": receiver \"otlp/new\" is not configured");
    // The stop is not undone: after a failed build no receiver has been started again.
    EXPECT_EQ(e.Events(), (std::vector<std::string>{"stop otlp"}));
  }
  {
    UpdateEnv e(Pipes({{"traces", {"otlp"}, {}, {"debug"}}}));
    // Set after the first start has succeeded, so the failure hits the rebuilt instance only.
    e.rec->start_errs["otlp"] = NewError("port taken");
    EXPECT_EQ(e.Update(Pipes({{"traces", {"otlp"}, {}, {"debug"}}}), {CID("otlp")}).Message(),
              "failed to start receiver \"otlp\": port taken");
    EXPECT_EQ(e.env.logs->FilterMessage("Failed to start receiver during partial reload").size(), 1u);
  }
}

TEST(UpdateReceiversTest, ReplacesTheHostsReceiverFactories) {
  UpdateEnv e(Pipes({{"traces", {"otlp"}, {}, {"debug"}}}));
  EXPECT_TRUE(e.host->GetFactory(component::KindReceiver, component::MustNewType("otlp")));
  // The factory is added once the graph is running, so the host can learn of it only through the
  // update, which is given the environment's factories.
  e.env.Add(RecordingReceiverFactory("newkind", e.rec));
  e.env.Receivers({"newkind"});
  ASSERT_OK(e.Update(Pipes({{"traces", {"otlp", "newkind"}, {}, {"debug"}}})));
  EXPECT_TRUE(e.host->GetFactory(component::KindReceiver, component::MustNewType("newkind")));
}

// Readers on other threads (the pipelines page, exporter look-ups) while the receivers are rebuilt
// again and again: each sees a whole graph.
TEST(UpdateReceiversTest, ConcurrentReadersSeeWholeGraphs) {
  UpdateEnv e(Pipes({{"traces", {"otlp"}, {"batch"}, {"debug"}}}));
  struct Writer final : hostcapabilities::ZPagesResponseWriter {
    std::ostringstream body;
    void SetHeader(std::string_view, std::string_view) override {}
    std::ostream& Body() override { return body; }
  };
  struct Request final : hostcapabilities::ZPagesRequest {
    // No parameters, so the page is the plain pipeline list without a component header.
    std::string QueryValue(std::string_view) const override { return ""; }
  };
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Writer w;
        e.g->HandleZPages(w, Request());
        const std::string page = w.body.str();
        // One receiver is listed at any time: never none, never both.
        size_t receivers = 0;
        // Each listed receiver has a link with this text, so counting the matches counts the
        // receivers.
        for (size_t pos = page.find("zcomponentkind=receiver"); pos != std::string::npos;
             pos = page.find("zcomponentkind=receiver", pos + 1)) {
          ++receivers;
        }
        EXPECT_EQ(receivers, 1u) << page;
        // The exporter is not part of the update, so it has to be found during each rebuild.
        EXPECT_EQ(e.host->GetExporters().at(pipeline::SignalTraces).size(), 1u);
        EXPECT_FALSE(e.g->InstanceIDs().empty());
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The graph starts with otlp and the first round asks for otlp/2, so each of the 20 rounds
    // removes one receiver and adds the other.
    ASSERT_OK(e.Update(Pipes({{"traces", {i % 2 == 0 ? "otlp/2" : "otlp"}, {"batch"}, {"debug"}}})));
  }
  while (reads.load() < 10) std::this_thread::yield();
  // Must come before the threads are joined: the readers watch this flag and not the jthread's own
  // stop token.
  stop.store(true);
  // Destroying the threads joins them while the graph, the host and the counters they refer to
  // still exist.
  readers.clear();
}

}  // namespace
}  // namespace kes::service::graph

// Building the graph: shared nodes, edges, capabilities, fan-out, connectors, cycles and errors.
#include "core/service/internal/graph/graph.h"

#include <gtest/gtest.h>

#include "core/consumer/consumertest/nop.h"
#include "core/featuregate/registry.h"
#include "core/telemetryapi/inmemory.h"
#include "core/component/componentattribute/keys.h"
#include "core/service/internal/graph/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::graph {
namespace {

using namespace testutil;  // NOLINT
using testcomponents::ExampleExporter;
using testcomponents::ExampleTracesReceiver;

// Receiver and exporter nodes are keyed by signal and ID, processor nodes by pipeline and ID.
// Traced here: examplereceiver serves two traces pipelines and one metrics pipeline, which gives 2
// nodes; exampleexporter likewise gives 2; exampleprocessor is listed in traces/a and traces/b but
// not in metrics, which again gives 2.
TEST(BuildTest, NodesAreSharedAsTheirIdentitiesSay) {
  Env env;
  env.Receivers({"examplereceiver"}).Processors({"exampleprocessor"}).Exporters({"exampleexporter"});
  auto g = env.MustBuild(Pipes({
      {"traces/a", {"examplereceiver", "examplereceiver"}, {"exampleprocessor"}, {"exampleexporter"}},
      {"traces/b", {"examplereceiver"}, {"exampleprocessor"}, {"exampleexporter", "exampleexporter"}},
      {"metrics", {"examplereceiver"}, {}, {"exampleexporter"}},
  }));
  ASSERT_TRUE(g);
  auto& in = In(*g);

  // One receiver and one exporter node per signal, one processor node per pipeline.
  EXPECT_EQ(FindNodes(*g, NodeKind::kReceiver, "examplereceiver").size(), 2u);
  EXPECT_EQ(FindNodes(*g, NodeKind::kExporter, "exampleexporter").size(), 2u);
  EXPECT_EQ(FindNodes(*g, NodeKind::kProcessor, "exampleprocessor").size(), 2u);

  // The receivers and exporters of a pipeline are held in maps from node ID to node. Taking
  // begin() works here because each pipeline ends up with a single receiver and a single exporter;
  // with more entries it would pick whichever ID sorts first.
  auto traces_rcv = in.pipelines.at(PID("traces/a")).receivers.begin()->second;
  EXPECT_EQ(in.pipelines.at(PID("traces/b")).receivers.begin()->second, traces_rcv);
  EXPECT_NE(in.pipelines.at(PID("metrics")).receivers.begin()->second, traces_rcv);
  EXPECT_EQ(PipelinesOf(in.instance_ids.at(traces_rcv->ID())), (std::vector<std::string>{"traces/a", "traces/b"}));
  EXPECT_EQ(in.instance_ids.at(traces_rcv->ID())->Kind(), component::KindReceiver);
  // Listed twice in traces/a: still one edge to each capabilities node.
  EXPECT_EQ(in.out.at(traces_rcv->ID()).size(), 2u);
  // The maps collapse the duplicate listings too: examplereceiver is named twice in traces/a and
  // exampleexporter twice in traces/b, yet each leaves one entry.
  EXPECT_EQ(in.pipelines.at(PID("traces/a")).receivers.size(), 1u);
  EXPECT_EQ(in.pipelines.at(PID("traces/b")).exporters.size(), 1u);

  auto exp = in.pipelines.at(PID("traces/a")).exporters.begin()->second;
  EXPECT_EQ(in.pipelines.at(PID("traces/b")).exporters.begin()->second, exp);
  EXPECT_EQ(in.in.at(exp->ID()).size(), 2u);  // fed by both fan-out nodes
  EXPECT_EQ(PipelinesOf(in.instance_ids.at(exp->ID())), (std::vector<std::string>{"traces/a", "traces/b"}));

  // Every component node was built; capabilities and fan-out nodes have no identity.
  for (const auto& [id, n] : in.nodes) {
    // The static_cast in the else branch is unchecked, so this condition has to name each node
    // kind that is not a ComponentNode. A new kind without a component must be added here, or the
    // cast would be undefined behavior.
    if (n->Kind() == NodeKind::kCapabilities || n->Kind() == NodeKind::kFanOut) {
      EXPECT_EQ(in.instance_ids.count(id), 0u);
    } else {
      EXPECT_TRUE(static_cast<ComponentNode&>(*n).Component());
    }
  }
  // The receivers of the two signals hold what the two create operations returned.
  auto metrics_rcv = in.pipelines.at(PID("metrics")).receivers.begin()->second;
  EXPECT_TRUE(std::dynamic_pointer_cast<ExampleTracesReceiver>(traces_rcv->Component()));
  EXPECT_TRUE(std::dynamic_pointer_cast<testcomponents::ExampleMetricsReceiver>(metrics_rcv->Component()));
}

// Without processors the chain is receiver, capabilities node, fan-out node, exporter. The edge
// sets are compared whole, so an additional edge out of either inner node fails the test just as a
// missing one does.
TEST(BuildTest, EdgesOfAPipelineWithoutProcessors) {
  Env env;
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"});
  auto g = env.MustBuild(Pipes({{"logs", {"examplereceiver"}, {}, {"exampleexporter"}}}));
  auto& in = In(*g);
  const auto& pn = in.pipelines.at(PID("logs"));
  EXPECT_EQ(in.out.at(pn.capabilities_node->ID()), std::set<int64_t>{pn.fan_out_node->ID()});
  EXPECT_EQ(in.out.at(pn.fan_out_node->ID()), std::set<int64_t>{pn.exporters.begin()->first});
  // The capabilities node reports what the fan-out reports; a lone read-only exporter is the
  // fan-out itself, and the capabilities node forwards to it unwrapped.
  EXPECT_FALSE(pn.capabilities_node->Capabilities().MutatesData);
  // These are pointer comparisons: they show that no wrapper object sits between the capabilities
  // node, the fan-out and the exporter, which equal capabilities alone would not prove.
  EXPECT_EQ(pn.capabilities_node->BaseConsumer().Logs(), pn.fan_out_node->GetConsumer().Logs());
  EXPECT_EQ(pn.fan_out_node->GetConsumer().Logs(), pn.exporters.begin()->second->GetConsumer().Logs());
}

// Two pipelines share a receiver and an exporter and differ in one processor. A pipeline mutates
// as soon as one of its processors does, wherever that processor stands, because the sender must
// know before handing over data whether to give the pipeline its own copy.
TEST(BuildTest, CapabilitiesFollowTheProcessors) {
  Env env;
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"});
  env.Processors({"exampleprocessor/ro", "exampleprocessor/rw"});
  env.processor_configs[CID("exampleprocessor/rw")] =
      confmap::NewConfig(testcomponents::ExampleProcessorConfig{.MutatesData = true});
  auto g = env.MustBuild(Pipes({
      {"traces/ro", {"examplereceiver"}, {"exampleprocessor/ro"}, {"exampleexporter"}},
      {"traces/rw", {"examplereceiver"}, {"exampleprocessor/ro", "exampleprocessor/rw"}, {"exampleexporter"}},
  }));
  auto& in = In(*g);
  const auto& ro = in.pipelines.at(PID("traces/ro"));
  const auto& rw = in.pipelines.at(PID("traces/rw"));
  EXPECT_FALSE(ro.capabilities_node->Capabilities().MutatesData);
  // Nothing in traces/ro mutates, so the head's capabilities already match those of the first
  // processor and its consumer is used directly, as the same pointer.
  EXPECT_EQ(ro.capabilities_node->BaseConsumer().Traces(), ro.processors[0]->GetConsumer().Traces());
  // The second processor mutates, the first does not: the head wraps the first and says so.
  EXPECT_TRUE(rw.capabilities_node->Capabilities().MutatesData);
  EXPECT_NE(rw.capabilities_node->BaseConsumer().Traces(), rw.processors[0]->GetConsumer().Traces());
  // With the pipeline-telemetry gate off, a processor's consumer is the reference-counting
  // wrapper right around the processor, reporting the processor's capabilities.
  EXPECT_FALSE(rw.processors[0]->GetConsumer().Capabilities().MutatesData);
  // Capabilities are not accumulated along the chain at this level: the first processor still
  // reports false although the one behind it reports true. The combined answer exists at the head
  // of the pipeline.
  EXPECT_TRUE(rw.processors[1]->GetConsumer().Capabilities().MutatesData);
}

// A traces processor that appends one resource to every batch (it mutates data).
class Appender final : public processor::Traces {
 public:
  explicit Appender(std::shared_ptr<consumer::Traces> next) : next_(std::move(next)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  // The fan-out in front of the pipeline relies on this declaration to decide on a copy. Were it
  // false, the append below would reach data that the other pipeline and the sender also hold.
  consumer::Capabilities Capabilities() const override { return {true}; }
  // The const reference does not protect the batch: ResourceSpans() can be called on it and still
  // yields something that can be appended to. The change is made in place and the same td is
  // passed on, so the exporter behind sees one resource more than came in.
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override {
    td.ResourceSpans().AppendEmpty();
    return next_->ConsumeTraces(ctx, td);
  }

 private:
  std::shared_ptr<consumer::Traces> next_;
};

std::shared_ptr<processor::Factory> AppenderFactory() {
  return processor::NewFactory(
      component::MustNewType("appender"), EmptyConfig,
      {processor::WithTraces(
          [](const Context&, const processor::Settings&, const component::ConfigPtr&,
             std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
            // The pointer is converted to the interface type first, which leaves a single
            // conversion, from that pointer to the Result, for the return statement.
            return std::shared_ptr<processor::Traces>(std::make_shared<Appender>(std::move(next)));
          },
          component::StabilityLevelBeta)});
}

// An exporter ID can have one node per signal, so the search goes through the nodes with that ID
// and picks the one of signal s. The result is null when no node matches or when its component is
// not an ExampleExporter; the tests dereference it directly, so they must name an exporter that
// exists in their graph.
std::shared_ptr<ExampleExporter> ExporterOf(Graph& g, std::string_view id, pipeline::Signal s = pipeline::SignalTraces) {
  for (const auto& n : FindNodes<ExporterNode>(g, NodeKind::kExporter, id)) {
    if (n->PipelineType() == s) return std::dynamic_pointer_cast<ExampleExporter>(n->Component());
  }
  return nullptr;
}

// Returns the consumer the receiver was built with, so a test can push data into the graph exactly
// where the receiver would, without starting it. The cast needs a traces receiver; the tests
// calling this use the receiver in traces pipelines alone, so there is one node to find.
std::shared_ptr<consumer::Traces> TracesInput(Graph& g, std::string_view receiver) {
  auto n = FindNode(g, NodeKind::kReceiver, receiver);
  return std::dynamic_pointer_cast<ExampleTracesReceiver>(n->Component())->NextConsumer();
}

// One resource without scopes or spans is enough where tests count batches or resources. A test
// that counts spans has to build its own batch.
ptrace::Traces OneResource() {
  auto td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty();
  return td;
}

// The receiver feeds two pipelines, so its next consumer fans out. The batch starts with 1
// resource; Appender makes that 1 + 1 = 2 on the way to exporter b, while exporter a and td stay
// at 1. If both pipelines shared the data, those would show 2 as well.
TEST(BuildTest, AMutatingPipelineGetsItsOwnCopy) {
  Env env;
  env.Add(AppenderFactory());
  env.Receivers({"examplereceiver"}).Processors({"appender"}).Exporters({"exampleexporter/a", "exampleexporter/b"});
  auto g = env.MustBuild(Pipes({
      {"traces/a", {"examplereceiver"}, {}, {"exampleexporter/a"}},
      {"traces/b", {"examplereceiver"}, {"appender"}, {"exampleexporter/b"}},
  }));
  auto td = OneResource();
  ASSERT_OK(TracesInput(*g, "examplereceiver")->ConsumeTraces(Context(), td));
  // traces/b changed its own copy; traces/a and the sender's batch are untouched.
  EXPECT_EQ(td.ResourceSpans().Len(), 1);
  ASSERT_EQ(ExporterOf(*g, "exampleexporter/a")->Traces().size(), 1u);
  EXPECT_EQ(ExporterOf(*g, "exampleexporter/a")->Traces()[0].ResourceSpans().Len(), 1);
  ASSERT_EQ(ExporterOf(*g, "exampleexporter/b")->Traces().size(), 1u);
  EXPECT_EQ(ExporterOf(*g, "exampleexporter/b")->Traces()[0].ResourceSpans().Len(), 2);
}

// With one pipeline behind the receiver there is nothing to fan out to and nothing to copy, so the
// receiver is handed the capabilities node itself.
TEST(BuildTest, ALonePipelineThatDoesNotMutateIsTheReceiversNextConsumer) {
  Env env;
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"});
  auto g = env.MustBuild(Pipes({{"traces", {"examplereceiver"}, {}, {"exampleexporter"}}}));
  const auto& pn = In(*g).pipelines.at(PID("traces"));
  // Both sides are compared as consumer::Traces pointers, hence the cast of the node to that
  // interface.
  EXPECT_EQ(TracesInput(*g, "examplereceiver"),
            std::static_pointer_cast<consumer::Traces>(std::shared_ptr<CapabilitiesNode>(pn.capabilities_node)));
  // Entering the pipeline behind its receivers reaches the exporter.
  ASSERT_OK(pn.ConsumeTraces(Context(), OneResource()));
  EXPECT_EQ(ExporterOf(*g, "exampleexporter")->Traces().size(), 1u);
}

// The three pipelines form two exporter-to-receiver uses, traces/a to metrics/x and traces/b to
// metrics/x, but both have the signal pair traces to metrics, so they share one node.
TEST(BuildTest, ConnectorNodesPerSignalPair) {
  Env env;
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"}).Connectors({"exampleconnector"});
  auto g = env.MustBuild(Pipes({
      {"traces/a", {"examplereceiver"}, {}, {"exampleconnector"}},
      {"traces/b", {"examplereceiver"}, {}, {"exampleconnector"}},
      {"metrics/x", {"exampleconnector"}, {}, {"exampleexporter"}},
  }));
  auto& in = In(*g);
  auto nodes = FindNodes<ConnectorNode>(*g, NodeKind::kConnector, "exampleconnector");
  ASSERT_EQ(nodes.size(), 1u);
  auto c = nodes[0];
  EXPECT_EQ(c->ExprPipelineType(), pipeline::SignalTraces);
  EXPECT_EQ(c->RcvrPipelineType(), pipeline::SignalMetrics);
  // The same node appears on the exporter side of both traces pipelines and on the receiver side
  // of metrics/x, which is what joins them into one graph.
  EXPECT_EQ(in.pipelines.at(PID("traces/a")).exporters.at(c->ID()), c);
  EXPECT_EQ(in.pipelines.at(PID("traces/b")).exporters.at(c->ID()), c);
  EXPECT_EQ(in.pipelines.at(PID("metrics/x")).receivers.at(c->ID()), c);
  // The identity lists the pipelines of both sides, sorted by ID and not by role: metrics/x comes
  // first although it is on the receiving side.
  EXPECT_EQ(PipelinesOf(in.instance_ids.at(c->ID())),
            (std::vector<std::string>{"metrics/x", "traces/a", "traces/b"}));
  EXPECT_EQ(in.instance_ids.at(c->ID())->Kind(), component::KindConnector);

  // Traces entering traces/a come out of metrics/x as metrics.
  ASSERT_OK(TracesInput(*g, "examplereceiver")->ConsumeTraces(Context(), OneResource()));
  // One batch arrives twice: the receiver fans out to traces/a and traces/b, each passes it to the
  // shared connector node, and each pass delivers one metrics batch to metrics/x, so 2 x 1 = 2.
  EXPECT_EQ(ExporterOf(*g, "exampleexporter", pipeline::SignalMetrics)->Metrics().size(), 2u);
}

// A connector factory that only connects traces to metrics.
std::shared_ptr<connector::Factory> TracesToMetricsOnly() {
  return connector::NewFactory(
      component::MustNewType("t2m"), EmptyConfig,
      {connector::WithTracesToMetrics(
          [](const Context&, const connector::Settings&, const component::ConfigPtr&,
             std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<connector::Traces>> {
            // Only the metrics consumer of Next is filled in, since traces to metrics is the one
            // pair this factory offers.
            return std::shared_ptr<connector::Traces>(
                std::make_shared<testcomponents::ExampleConnector>(testcomponents::Next{.metrics = next}));
          },
          component::StabilityLevelAlpha)});
}

// A connector needs at least one supported partner pipeline on each side where it is used;
// otherwise creating the nodes fails and no graph is returned.
TEST(BuildTest, ConnectorUseErrors) {
  struct Case {
    std::string name;
    std::vector<P> pipes;
    std::string want;
  };
  // In the second case both sides lack a partner, since t2m cannot turn traces into logs; the
  // expected text shows that the exporter side is reported first. In the third case traces to
  // metrics works, which satisfies the exporter side, and only the logs pipeline is left without a
  // partner.
  const std::vector<Case> cases = {
      {"exporter side",
       {{"traces", {"examplereceiver"}, {}, {"exampleconnector"}}},
       "connector \"exampleconnector\" used as exporter in [traces] pipeline but not used in any supported "
       "receiver pipeline"},
      {"exporter side lists the pipelines of the signal in order",
       {{"traces/b", {"examplereceiver"}, {}, {"t2m"}},
        {"traces/a", {"examplereceiver"}, {}, {"t2m"}},
        {"logs", {"t2m"}, {}, {"exampleexporter"}}},
       "connector \"t2m\" used as exporter in [traces/a traces/b] pipeline but not used in any supported "
       "receiver pipeline"},
      {"receiver side",
       {{"traces", {"examplereceiver"}, {}, {"t2m"}},
        {"metrics", {"t2m"}, {}, {"exampleexporter"}},
        {"logs", {"t2m"}, {}, {"exampleexporter"}}},
       "connector \"t2m\" used as receiver in [logs] pipeline but not used in any supported exporter pipeline"},
      {"unknown type",
       {{"traces", {"examplereceiver"}, {}, {"nope"}}},
       "connector factory not available for: \"nope\""},
  };
  for (const auto& c : cases) {
    Env env;
    env.Add(TracesToMetricsOnly());
    // "nope" is configured as a connector but has no factory, so the name is recognized as a
    // connector and the failure comes from the factory lookup.
    env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"}).Connectors({"exampleconnector", "t2m", "nope"});
    auto [g, err] = BuildPartial(Context(), env.Make(Pipes(c.pipes)));
    // Unlike a cycle or a failed component creation, an error while creating nodes yields no graph
    // at all, not even a partial one.
    EXPECT_FALSE(g) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

// A connector factory that connects traces to metrics and logs to logs.
std::shared_ptr<connector::Factory> TwoPairs() {
  // The two supported pairs share no signal on either side. That lets a test cross them and obtain
  // pairs the factory does not offer.
  return connector::NewFactory(
      component::MustNewType("two"), EmptyConfig,
      {connector::WithTracesToMetrics(
           [](const Context&, const connector::Settings&, const component::ConfigPtr&,
              std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<connector::Traces>> {
             return std::shared_ptr<connector::Traces>(
                 std::make_shared<testcomponents::ExampleConnector>(testcomponents::Next{.metrics = next}));
           },
           component::StabilityLevelAlpha),
       connector::WithLogsToLogs(
           [](const Context&, const connector::Settings&, const component::ConfigPtr&,
              std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<connector::Logs>> {
             return std::shared_ptr<connector::Logs>(
                 std::make_shared<testcomponents::ExampleConnector>(testcomponents::Next{.logs = next}));
           },
           component::StabilityLevelAlpha)});
}

// Two exporting and two receiving pipelines give 2 x 2 = 4 combinations, of which 2 are supported.
// An unsupported combination is skipped without an error as long as each pipeline has another
// partner: traces has metrics/out and logs has logs/out.
TEST(BuildTest, UnsupportedPairsGetNoNode) {
  Env env;
  env.Add(TwoPairs());
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"}).Connectors({"two"});
  auto g = env.MustBuild(Pipes({
      {"traces", {"examplereceiver"}, {}, {"two"}},
      {"logs", {"examplereceiver"}, {}, {"two"}},
      {"metrics/out", {"two"}, {}, {"exampleexporter"}},
      {"logs/out", {"two"}, {}, {"exampleexporter"}},
  }));
  // traces -> metrics/out and logs -> logs/out; traces -> logs/out and logs -> metrics/out are
  // not supported and get nothing.
  auto nodes = FindNodes<ConnectorNode>(*g, NodeKind::kConnector, "two");
  ASSERT_EQ(nodes.size(), 2u);
  auto& in = In(*g);
  // Each pipeline holds exactly one connector node; a second entry would mean that an unsupported
  // pair had been wired after all.
  EXPECT_EQ(in.pipelines.at(PID("traces")).exporters.size(), 1u);
  EXPECT_EQ(in.pipelines.at(PID("logs")).exporters.size(), 1u);
  EXPECT_EQ(in.pipelines.at(PID("metrics/out")).receivers.size(), 1u);
  EXPECT_EQ(in.pipelines.at(PID("logs/out")).receivers.size(), 1u);
}

TEST(BuildTest, ConnectorStabilityWithoutTheProfileContract) {
  auto plain = TracesToMetricsOnly();
  auto full = testcomponents::NewExampleConnectorFactory();
  const std::vector<pipeline::Signal> all = {pipeline::SignalTraces, pipeline::SignalMetrics, pipeline::SignalLogs,
                                             pipeline::SignalProfiles};
  // Walks the 4 x 4 = 16 signal pairs. The plain factory must report a defined level for one of
  // them, traces to metrics, and StabilityLevelUndefined for the other 15; the full factory must
  // report a defined level for each pair.
  for (auto x : all) {
    for (auto y : all) {
      const bool t2m = x == pipeline::SignalTraces && y == pipeline::SignalMetrics;
      EXPECT_EQ(ConnectorStability(*plain, x, y) != component::StabilityLevelUndefined, t2m)
          << x.String() << " to " << y.String();
      EXPECT_NE(ConnectorStability(*full, x, y), component::StabilityLevelUndefined);
    }
  }
}

// A connector that receives from and exports to the same pipeline feeds itself. The reported path
// starts and ends with the same connector and names components only: the capabilities and fan-out
// nodes on the loop are left out, as is exampleexporter, which hangs off the loop but is not part
// of it.
TEST(BuildTest, CycleErrors) {
  struct Case {
    std::string name;
    std::vector<P> pipes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"through a processor",
       {{"traces/in", {"examplereceiver", "exampleconnector"}, {"exampleprocessor"}, {"exampleconnector"}}},
       "cycle detected: connector \"exampleconnector\" (traces to traces) -> processor \"exampleprocessor\" in "
       "pipeline \"traces/in\" -> connector \"exampleconnector\" (traces to traces)"},
      {"without processors",
       {{"traces", {"examplereceiver", "exampleconnector"}, {}, {"exampleconnector", "exampleexporter"}}},
       "cycle detected: connector \"exampleconnector\" (traces to traces) -> connector \"exampleconnector\" (traces "
       "to traces)"},
  };
  for (const auto& c : cases) {
    Env env;
    env.Receivers({"examplereceiver"}).Processors({"exampleprocessor"}).Exporters({"exampleexporter"});
    env.Connectors({"exampleconnector"});
    auto [g, err] = BuildPartial(Context(), env.Make(Pipes(c.pipes)));
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // The graph is returned along with the error because the nodes and edges exist by then.
    // Components are created in dependency order, which a cycle does not have, so the check below
    // expects none.
    ASSERT_TRUE(g) << c.name;
    // No component was created.
    for (const auto& [id, n] : In(*g).nodes) {
      // The dynamic_cast gives null for capabilities and fan-out nodes, which have no component to
      // check.
      if (auto* cn = dynamic_cast<ComponentNode*>(n.get())) {
        EXPECT_FALSE(cn->Component()) << c.name;
      }
    }
  }
}

// CycleErr rewrites an error only when it has a cycle to describe: an unrelated error comes back
// as it is, and so does ErrUnorderable when the list of cycles is empty.
TEST(BuildTest, CycleErrLeavesOtherErrorsAlone) {
  const Error other = NewError("boom");
  EXPECT_EQ(CycleErr(other, {}), other);
  EXPECT_EQ(CycleErr(ErrUnorderable(), {}), ErrUnorderable());
}

// An exporter factory that offers traces only.
std::shared_ptr<exporter::Factory> TracesOnlyExporter() {
  return exporter::NewFactory(
      component::MustNewType("tracesonly"), EmptyConfig,
      {exporter::WithTraces(
          [](const Context&, const exporter::Settings&,
             const component::ConfigPtr&) -> Result<std::shared_ptr<exporter::Traces>> {
            return std::shared_ptr<exporter::Traces>(std::make_shared<ExampleExporter>());
          },
          component::StabilityLevelBeta)});
}

// Once nodes and edges stand, a component that cannot be created still leaves a graph behind, so
// the caller can reach the components made before the failure.
TEST(BuildTest, ComponentCreationErrorsReturnTheGraph) {
  struct Case {
    std::string name;
    std::vector<P> pipes;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"exporter lacks the signal",
       {{"metrics", {"examplereceiver"}, {}, {"tracesonly"}}},
       "failed to create \"tracesonly\" exporter for data type \"metrics\": "},
      {"processor not configured",
       {{"traces/in", {"examplereceiver"}, {"exampleprocessor/missing"}, {"exampleexporter"}}},
       "failed to create \"exampleprocessor/missing\" processor, in pipeline \"traces/in\": processor "
       "\"exampleprocessor/missing\" is not configured"},
      {"receiver not configured",
       {{"logs", {"examplereceiver/missing"}, {}, {"exampleexporter"}}},
       "failed to create \"examplereceiver/missing\" receiver for data type \"logs\": receiver "
       "\"examplereceiver/missing\" is not configured"},
  };
  for (const auto& c : cases) {
    Env env;
    env.Add(TracesOnlyExporter());
    env.Receivers({"examplereceiver"}).Exporters({"exampleexporter", "tracesonly"});
    auto [g, err] = BuildPartial(Context(), env.Make(Pipes(c.pipes)));
    ASSERT_TRUE(g) << c.name;
    // Only the prefix is compared because in the first case the text after it comes from further
    // down and is not pinned here. A message shorter than the prefix also fails, since substr then
    // returns the whole message.
    EXPECT_EQ(err.Message().substr(0, c.want_prefix.size()), c.want_prefix) << c.name << ": " << err.Message();
  }

  // The nodes built before the failure (those it feeds) keep their components.
  Env env;
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"});
  auto [g, err] = BuildPartial(Context(), env.Make(Pipes({{"traces", {"examplereceiver"}, {"nope"}, {"exampleexporter"}}})));
  ASSERT_TRUE(err);
  ASSERT_TRUE(g);
  // Creation runs from the exporters back to the receivers, because a component needs its next
  // consumer when it is created. The exporter is therefore made first, processor "nope" fails, and
  // the receiver in front of it is not reached.
  EXPECT_TRUE(FindNode(*g, NodeKind::kExporter, "exampleexporter")->Component());
  EXPECT_FALSE(FindNode(*g, NodeKind::kReceiver, "examplereceiver")->Component());
}

// Three connectors leave traces/in: "mut" feeds a read-only and a mutating traces pipeline, "ro"
// feeds the read-only one, and "t2m" feeds a mutating metrics pipeline.
TEST(ConnectorTest, CapabilitiesOfConnectors) {
  Env env;
  env.Receivers({"examplereceiver"}).Processors({"exampleprocessor/rw"}).Exporters({"exampleexporter"});
  env.processor_configs[CID("exampleprocessor/rw")] =
      confmap::NewConfig(testcomponents::ExampleProcessorConfig{.MutatesData = true});
  env.Connectors({"exampleconnector/mut", "exampleconnector/ro", "exampleconnector/t2m"});
  auto g = env.MustBuild(Pipes({
      {"traces/in", {"examplereceiver"}, {}, {"exampleconnector/mut", "exampleconnector/ro", "exampleconnector/t2m"}},
      {"traces/plain", {"exampleconnector/mut", "exampleconnector/ro"}, {}, {"exampleexporter"}},
      {"traces/mutating", {"exampleconnector/mut"}, {"exampleprocessor/rw"}, {"exampleexporter"}},
      {"metrics/mutating", {"exampleconnector/t2m"}, {"exampleprocessor/rw"}, {"exampleexporter"}},
  }));
  // Reads the capabilities through the node's consumer, the same view the fan-out of traces/in has
  // of the connector, and not from the component directly.
  auto caps = [&](std::string_view id) {
    return FindNode(*g, NodeKind::kConnector, id)->GetConsumer().Capabilities().MutatesData;
  };
  // A traces-to-traces connector feeding a pipeline that mutates mutates too, so the exporting
  // pipeline's fan-out hands it a copy; feeding only read-only pipelines it does not.
  EXPECT_TRUE(caps("exampleconnector/mut"));
  EXPECT_FALSE(caps("exampleconnector/ro"));
  // Across signals the component's own capabilities stand.
  EXPECT_FALSE(caps("exampleconnector/t2m"));
  // The router of "mut" covers exactly its two receiving pipelines.
  auto& in = In(*g);
  auto mut = FindNode(*g, NodeKind::kConnector, "exampleconnector/mut");
  EXPECT_EQ(in.out.at(mut->ID()).size(), 2u);
}

TEST(ConnectorTest, RouterDeliversOncePerPipeline) {
  Env env;
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter/a", "exampleexporter/b"});
  env.Connectors({"exampleconnector/all", "exampleconnector/routed"});
  // The same pipeline is named twice on purpose: a router that did not drop duplicates would
  // deliver the batch to traces/b twice.
  env.connector_configs[CID("exampleconnector/routed")] = confmap::NewConfig(
      testcomponents::ExampleConnectorConfig{.Routes = {PID("traces/b"), PID("traces/b")}});
  auto g = env.MustBuild(Pipes({
      {"traces/in", {"examplereceiver"}, {}, {"exampleconnector/all", "exampleconnector/routed"}},
      {"traces/a", {"exampleconnector/all", "exampleconnector/routed"}, {}, {"exampleexporter/a"}},
      {"traces/b", {"exampleconnector/all", "exampleconnector/routed"}, {}, {"exampleexporter/b"}},
  }));
  ASSERT_OK(TracesInput(*g, "examplereceiver")->ConsumeTraces(Context(), OneResource()));
  // "all" reaches both pipelines; "routed" names traces/b twice and reaches it once.
  EXPECT_EQ(ExporterOf(*g, "exampleexporter/a")->Traces().size(), 1u);
  // One batch from "all" plus one from "routed" makes 2. Without removal of the duplicate route it
  // would be 3.
  EXPECT_EQ(ExporterOf(*g, "exampleexporter/b")->Traces().size(), 2u);
}

// Creation errors of exporters, processors and receivers get a "failed to create" prefix; a
// connector factory's error is returned with its text unchanged.
TEST(ConnectorTest, ConnectorFactoryErrorsPassUnchanged) {
  Env env;
  env.Add(connector::NewFactory(
      component::MustNewType("failing"), EmptyConfig,
      {connector::WithTracesToTraces(
          [](const Context&, const connector::Settings&, const component::ConfigPtr&,
             std::shared_ptr<consumer::Traces>) -> Result<std::shared_ptr<connector::Traces>> {
            return NewError("invalid setting: x");
          },
          component::StabilityLevelAlpha)}));
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"}).Connectors({"failing"});
  auto [g, err] = BuildPartial(Context(), env.Make(Pipes({
                                       {"traces/in", {"examplereceiver"}, {}, {"failing"}},
                                       {"traces/out", {"failing"}, {}, {"exampleexporter"}},
                                   })));
  ASSERT_TRUE(g);
  EXPECT_EQ(err.Message(), "invalid setting: x");
}

}  // namespace
}  // namespace kes::service::graph

namespace kes::service::graph {
namespace {

using namespace testutil;  // NOLINT

// Switches a gate of the global registry for one test.
class GateOn {
 public:
  // Set returns an error that converts to true on failure, so EXPECT_FALSE means the switch
  // succeeded. The registry is shared by the whole process, so the object must be created before
  // the graph is built and must outlive the part of the test that depends on the gate.
  explicit GateOn(std::string id) : id_(std::move(id)) { EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, true)); }
  // The gate is set to false, not back to the value it had before, so this class suits gates that
  // are off outside the test.
  ~GateOn() { EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, false)); }

 private:
  std::string id_;
};

// The sum of the points of the metric, over every scope, whose attributes hold the pair.
int64_t SumWith(const telemetry::CollectedMetrics& m, std::string_view name, std::string_view key,
                std::optional<std::string> value) {
  // Stays 0 when no metric or point matches, so a misspelled name looks the same as a count of
  // zero. Only integer points are added up.
  int64_t sum = 0;
  for (const auto& scope : m.scopes) {
    for (const auto& metric : scope.metrics) {
      if (metric.name != name) continue;
      for (const auto& p : metric.int_points) {
        auto v = p.attributes.Value(key);
        const std::string* text = v ? std::get_if<std::string>(&v->storage()) : nullptr;
        // With a value, a point counts if its attribute is a string equal to it. With nullopt, a
        // point counts if the attribute is absent; an attribute that is present but not a string
        // matches in neither case.
        if (value ? (text && *text == *value) : !v) sum += p.value;
      }
    }
  }
  return sum;
}

// With the gate on, each hand-over between components is counted. The connector's output is
// counted separately for each receiving pipeline, which is what the pipeline attribute on the
// points tells apart.
TEST(ConnectorTest, PipelineTelemetryCountsPerReceivingPipeline) {
  GateOn gate("telemetry.newPipelineTelemetry");
  auto meter = std::make_shared<telemetry::InMemoryMeterProvider>();
  Env env;
  env.Receivers({"examplereceiver"}).Exporters({"exampleexporter"}).Connectors({"exampleconnector"});
  auto set = env.Make(Pipes({
      {"traces/in", {"examplereceiver"}, {}, {"exampleconnector"}},
      {"traces/a", {"exampleconnector"}, {}, {"exampleexporter"}},
      {"traces/b", {"exampleconnector"}, {}, {"exampleexporter"}},
  }));
  // The meter provider has to be in the settings before Build, because each component gets its
  // copy of the telemetry settings while the graph is built.
  set.Telemetry.MeterProvider = meter;
  auto built = Build(Context(), set);
  ASSERT_OK(built);
  std::shared_ptr<Graph> g = *built;
  auto td = ptrace::NewTraces();
  // The items counted for traces are spans, so the batch needs one actual span; a bare resource
  // would leave the counters at 0.
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  auto rcv = FindNode(*g, NodeKind::kReceiver, "examplereceiver");
  ASSERT_FALSE(std::dynamic_pointer_cast<testcomponents::ExampleTracesReceiver>(rcv->Component())
                   ->NextConsumer()
                   ->ConsumeTraces(Context(), td));
  const auto m = meter->Collect();
  const std::string key(::kes::componentattribute::kPipelineID);
  // One span passes the receiver and enters the connector once, and those points carry no pipeline
  // attribute. It leaves the connector once for traces/a and once for traces/b, and both copies
  // reach the one shared traces exporter, hence 1 + 1 = 2 in the last check.
  EXPECT_EQ(SumWith(m, "kescol.connector.produced.items", key, "traces/a"), 1);
  EXPECT_EQ(SumWith(m, "kescol.connector.produced.items", key, "traces/b"), 1);
  EXPECT_EQ(SumWith(m, "kescol.connector.consumed.items", key, std::nullopt), 1);
  EXPECT_EQ(SumWith(m, "kescol.receiver.produced.items", key, std::nullopt), 1);
  EXPECT_EQ(SumWith(m, "kescol.exporter.consumed.items", key, std::nullopt), 2);
}

}  // namespace
}  // namespace kes::service::graph

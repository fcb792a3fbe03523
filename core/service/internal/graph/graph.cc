/*
 * Turns the pipeline configuration into a directed graph of components and runs that graph. Edges
 * follow the data: receivers, a capabilities node, the processors in order, a fan-out node, then
 * exporters; a connector is an exporter of one pipeline and a receiver of another. BuildPartial
 * creates nodes, then edges, then components. Building and starting go against the flow of data,
 * shutdown goes along it. The lock mu_ covers the maps in Impl: readers take it shared, and
 * UpdateReceivers takes it exclusively while it swaps receivers.
 */
#include "core/service/internal/graph/graph.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/base/text.h"
#include "core/internal/dag/dag.h"
#include "core/service/internal/graph/host.h"
#include "core/service/internal/graph/internal.h"
#include "core/service/internal/graph/signals.h"
#include "core/service/internal/zpages/templates.h"
#include "fmt/format.h"

namespace kes::service::graph {

namespace cs = componentstatus;
namespace hc = hostcapabilities;

namespace {

std::string Q(const auto& v) { return text::Quote(v.String()); }

// Gives null for capabilities and fan-out nodes, which have no component to start or stop, so
// callers skip them. The cast relies on the four listed kinds being exactly the ones derived from
// ComponentNode.
ComponentNode* AsComponent(Node& n) {
  switch (n.Kind()) {
    case NodeKind::kReceiver:
    case NodeKind::kProcessor:
    case NodeKind::kExporter:
    case NodeKind::kConnector:
      return static_cast<ComponentNode*>(&n);
    default:
      return nullptr;
  }
}

component::Kind ComponentKind(NodeKind k) {
  switch (k) {
    case NodeKind::kReceiver:
      return component::KindReceiver;
    case NodeKind::kProcessor:
      return component::KindProcessor;
    case NodeKind::kExporter:
      return component::KindExporter;
    // StartAll passes only kinds that AsComponent accepted, so what falls through to here is a
    // connector.
    default:
      return component::KindConnector;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The detour through unsigned char is needed because tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A list of pipeline IDs as "[a b]".
std::string PipelineList(const std::vector<pipeline::ID>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += ids[i].String();
  }
  return out + "]";
}

// Every receiver before every other node; otherwise by node ID.
bool ReceiversFirst(const Node& a, const Node& b) {
  const bool ra = a.Kind() == NodeKind::kReceiver;
  const bool rb = b.Kind() == NodeKind::kReceiver;
  if (ra != rb) return ra;
  // The ID breaks ties, so the order is the same on each run for the same nodes.
  return a.ID() < b.ID();
}

// Stands in a reporter that does nothing when the host has none, so callers can report without a
// null check.
std::shared_ptr<status::Reporter> ReporterOf(const std::shared_ptr<Host>& host) {
  return host->Reporter ? host->Reporter : status::NewNopReporter();
}

}  // namespace

// One shared error value: TopologicalSort returns it and CycleErr recognises it through
// errors::Is.
const Error& ErrUnorderable() {
  static const Error err = NewError("no topological ordering: the graph has a cycle");
  return err;
}

// True when the base or any of its successors mutates data. With no successors the base alone
// decides.
bool AggregateCap(const AnyConsumer& base, const std::vector<AnyConsumer>& nexts) {
  if (base.Capabilities().MutatesData) return true;
  for (const auto& n : nexts) {
    if (n.Capabilities().MutatesData) return true;
  }
  return false;
}

// Turns the bare ordering error into a message that names the components on the first cycle. Any
// other error, or an empty list of cycles, passes the original error through unchanged.
Error CycleErr(const Error& err, const std::vector<std::vector<std::shared_ptr<Node>>>& cycles) {
  if (!errors::Is(err, ErrUnorderable()) || cycles.empty() || cycles.front().empty()) return err;
  std::vector<std::shared_ptr<Node>> path = cycles.front();
  path.pop_back();  // the closing repetition of the first node
  auto first_connector = std::find_if(path.begin(), path.end(),
                                      [](const auto& n) { return n->Kind() == NodeKind::kConnector; });
  // The message starts at a connector wherever the search entered the cycle. Without its closing
  // repetition, the path capabilities, processor, fan-out, connector becomes connector,
  // capabilities, processor, fan-out; repeating the first node then gives "connector -> processor
  // -> connector".
  if (first_connector != path.end()) std::rotate(path.begin(), first_connector, path.end());
  if (!path.empty()) path.push_back(path.front());
  std::string text;
  for (const auto& n : path) {
    std::string part;
    if (n->Kind() == NodeKind::kProcessor) {
      const auto& p = static_cast<const ProcessorNode&>(*n);
      part = fmt::format("processor {} in pipeline {}", Q(p.ComponentID()), Q(p.PipelineID()));
    } else if (n->Kind() == NodeKind::kConnector) {
      const auto& c = static_cast<const ConnectorNode&>(*n);
      part = fmt::format("connector {} ({} to {})", Q(c.ComponentID()), c.ExprPipelineType().String(),
                         c.RcvrPipelineType().String());
    } else {
      // Capabilities and fan-out nodes are internal and mean nothing to a user. Receivers have no
      // incoming edges and exporters no outgoing ones, so neither can be on a cycle.
      continue;
    }
    if (!text.empty()) text += " -> ";
    text += part;
  }
  return Errorf("cycle detected: {}", text);
}

// --- The directed graph -------------------------------------------------------------------------

void Graph::Impl::AddNode(std::shared_ptr<Node> n) {
  // The ID is read first because n is moved from on the next line. Adding an ID that is already
  // present keeps the existing node and its edges.
  const int64_t id = n->ID();
  nodes.emplace(id, std::move(n));
  out.try_emplace(id);
  in.try_emplace(id);
}

// Each edge is stored in both directions, and the two maps must stay mirror images: RemoveNode
// uses one side to find the entries to clear on the other.
void Graph::Impl::AddEdge(int64_t from, int64_t to) {
  out[from].insert(to);
  in[to].insert(from);
}

// Clears the node's ID from the edge sets of its neighbours before dropping its own, so no edge is
// left pointing at a missing node. It touches neither instance_ids nor the node maps of the
// pipelines; UpdateReceivers cleans those itself.
void Graph::Impl::RemoveNode(int64_t id) {
  if (auto it = out.find(id); it != out.end()) {
    for (int64_t to : it->second) in[to].erase(id);
    out.erase(it);
  }
  if (auto it = in.find(id); it != in.end()) {
    for (int64_t from : it->second) out[from].erase(id);
    in.erase(it);
  }
  nodes.erase(id);
}

// Gives the successors of a node, or an empty list for an unknown ID. Both ends of an edge must
// have been added as nodes, since at() throws otherwise.
std::vector<std::shared_ptr<Node>> Graph::Impl::NextNodes(int64_t id) const {
  std::vector<std::shared_ptr<Node>> result;
  auto it = out.find(id);
  if (it == out.end()) return result;
  result.reserve(it->second.size());
  for (int64_t to : it->second) result.push_back(nodes.at(to));
  return result;
}

// The successors must have been built already, as the result holds whatever consumer each has at
// this moment.
std::vector<AnyConsumer> Graph::Impl::NextConsumers(int64_t id) const {
  std::vector<AnyConsumer> result;
  for (const auto& n : NextNodes(id)) result.push_back(n->GetConsumer());
  return result;
}

// Orders the nodes so that each comes before the nodes it feeds. A null less leaves by_node empty,
// so no preference is passed for nodes that the edges leave unordered. On a cycle sorted stays
// empty and ErrUnorderable is returned.
Error Graph::Impl::TopologicalSort(const Less& less, std::vector<std::shared_ptr<Node>>& sorted) const {
  std::set<int64_t> ids;
  for (const auto& [id, n] : nodes) ids.insert(id);
  std::function<bool(int64_t, int64_t)> by_node;
  if (less) by_node = [&](int64_t a, int64_t b) { return less(*nodes.at(a), *nodes.at(b)); };
  std::vector<int64_t> order;
  sorted.clear();
  if (!dag::TopologicalSort(ids, out, by_node, order)) return ErrUnorderable();
  sorted.reserve(order.size());
  for (int64_t id : order) sorted.push_back(nodes.at(id));
  return Error();
}

std::vector<std::vector<std::shared_ptr<Node>>> Graph::Impl::Cycles() const {
  std::set<int64_t> ids;
  for (const auto& [id, n] : nodes) ids.insert(id);
  std::vector<std::vector<std::shared_ptr<Node>>> result;
  for (const auto& found : dag::Cycles(ids, out, 1)) {
    std::vector<std::shared_ptr<Node>> cycle;
    cycle.reserve(found.size());
    for (int64_t id : found) cycle.push_back(nodes.at(id));
    result.push_back(std::move(cycle));
  }
  return result;
}

// --- Node creation ------------------------------------------------------------------------------

std::shared_ptr<ReceiverNode> Graph::Impl::CreateReceiverNode(const pipeline::ID& pipeline_id, const component::ID& id) {
  // The node is made first only to obtain its ID. When that ID is known the new object is
  // discarded and the existing node returned: receiver r in traces/a and traces/b is one node
  // whose instance lists both pipelines.
  auto n = std::make_shared<ReceiverNode>(pipeline_id.Signal(), id);
  if (auto it = nodes.find(n->ID()); it != nodes.end()) {
    auto& inst = instance_ids[n->ID()];
    // WithPipelines returns a new instance ID, which replaces the stored one.
    inst = inst ? inst->WithPipelines({pipeline_id}) : cs::NewInstanceID(id, component::KindReceiver, {pipeline_id});
    return std::static_pointer_cast<ReceiverNode>(it->second);
  }
  AddNode(n);
  instance_ids[n->ID()] = cs::NewInstanceID(id, component::KindReceiver, {pipeline_id});
  return n;
}

// There is no lookup for an existing node here: the pipeline ID is part of a processor's identity,
// so the same processor in two pipelines gives two nodes.
std::shared_ptr<ProcessorNode> Graph::Impl::CreateProcessorNode(const pipeline::ID& pipeline_id, const component::ID& id) {
  auto n = std::make_shared<ProcessorNode>(pipeline_id, id);
  AddNode(n);
  instance_ids[n->ID()] = cs::NewInstanceID(id, component::KindProcessor, {pipeline_id});
  return n;
}

// Shared by signal and component ID, as receivers are: pipelines of one signal that name the same
// exporter send to a single node.
std::shared_ptr<ExporterNode> Graph::Impl::CreateExporterNode(const pipeline::ID& pipeline_id, const component::ID& id) {
  auto n = std::make_shared<ExporterNode>(pipeline_id.Signal(), id);
  if (auto it = nodes.find(n->ID()); it != nodes.end()) {
    auto& inst = instance_ids[n->ID()];
    inst = inst ? inst->WithPipelines({pipeline_id}) : cs::NewInstanceID(id, component::KindExporter, {pipeline_id});
    return std::static_pointer_cast<ExporterNode>(it->second);
  }
  AddNode(n);
  instance_ids[n->ID()] = cs::NewInstanceID(id, component::KindExporter, {pipeline_id});
  return n;
}

// Shared by signal pair and component ID. CreateNodes calls it for each supported pair of
// pipelines, so later calls for the same signals only add their two pipelines to the instance.
std::shared_ptr<ConnectorNode> Graph::Impl::CreateConnectorNode(const pipeline::ID& expr_pipeline_id,
                                                            const pipeline::ID& rcvr_pipeline_id,
                                                            const component::ID& id) {
  auto n = std::make_shared<ConnectorNode>(expr_pipeline_id.Signal(), rcvr_pipeline_id.Signal(), id);
  if (auto it = nodes.find(n->ID()); it != nodes.end()) {
    auto& inst = instance_ids[n->ID()];
    inst = inst ? inst->WithPipelines({expr_pipeline_id, rcvr_pipeline_id})
                : cs::NewInstanceID(id, component::KindConnector, {expr_pipeline_id, rcvr_pipeline_id});
    return std::static_pointer_cast<ConnectorNode>(it->second);
  }
  AddNode(n);
  instance_ids[n->ID()] = cs::NewInstanceID(id, component::KindConnector, {expr_pipeline_id, rcvr_pipeline_id});
  return n;
}

namespace {

// Where one connector is used. It is collected over all pipelines before any connector node is
// made, because a node needs a pipeline from each side.
struct ConnectorUse {
  std::vector<pipeline::ID> exporter_in;  // pipelines that list it as an exporter, in order
  std::vector<pipeline::ID> receiver_in;  // pipelines that list it as a receiver, in order
};

// Decides whether a name in a receiver or exporter list means a connector. Without a connector
// builder no name does.
bool IsConnector(const Settings& set, const component::ID& id) {
  return set.ConnectorBuilder && set.ConnectorBuilder->IsConfigured(id);
}

// The distinct signals of the pipelines, in the order first seen.
std::vector<pipeline::Signal> SignalsOf(const std::vector<pipeline::ID>& ids) {
  std::vector<pipeline::Signal> out;
  for (const auto& id : ids) {
    if (std::find(out.begin(), out.end(), id.Signal()) == out.end()) out.push_back(id.Signal());
  }
  return out;
}

std::vector<pipeline::ID> OfSignal(const std::vector<pipeline::ID>& ids, pipeline::Signal s) {
  std::vector<pipeline::ID> out;
  for (const auto& id : ids) {
    if (id.Signal() == s) out.push_back(id);
  }
  return out;
}

// Works in two passes. The first walks the pipelines, creates the ordinary nodes and only notes
// where connectors appear; the second checks each connector's signals and then creates its nodes.
// A connector that cannot join its pipelines ends the build with an error.
Error CreateNodes(Graph::Impl& g, const Settings& set) {
  std::map<component::ID, ConnectorUse> connectors;
  for (const auto& [pid, cfg] : set.PipelineConfigs) {
    PipelineNodes& pn = g.pipelines[pid];
    for (const auto& id : cfg.Receivers) {
      if (IsConnector(set, id)) {
        connectors[id].receiver_in.push_back(pid);
        continue;
      }
      auto n = g.CreateReceiverNode(pid, id);
      pn.receivers[n->ID()] = n;
    }
    // The capabilities and fan-out nodes are made here but enter the graph only in CreateEdges.
    pn.capabilities_node = std::make_shared<CapabilitiesNode>(pid);
    // Kept in configured order, which CreateEdges turns into the processing order.
    for (const auto& id : cfg.Processors) pn.processors.push_back(g.CreateProcessorNode(pid, id));
    pn.fan_out_node = std::make_shared<FanOutNode>(pid);
    for (const auto& id : cfg.Exporters) {
      if (IsConnector(set, id)) {
        connectors[id].exporter_in.push_back(pid);
        continue;
      }
      auto n = g.CreateExporterNode(pid, id);
      pn.exporters[n->ID()] = n;
    }
  }

  for (const auto& [id, use] : connectors) {
    auto factory = std::dynamic_pointer_cast<connector::Factory>(set.ConnectorBuilder->Factory(id.Type()));
    if (!factory) return Errorf("connector factory not available for: {}", text::Quote(id.Type().String()));
    const auto expr_signals = SignalsOf(use.exporter_in);
    const auto rcvr_signals = SignalsOf(use.receiver_in);
    // A signal is supported when at least one partner on the other side works with it. Say a
    // connector exports from traces and logs, receives in metrics, and supports only traces to
    // metrics: traces and metrics are marked, logs is not, and the error names the logs pipelines.
    // With no use as a receiver the inner loop never runs, so the first exporter signal is
    // reported.
    std::map<pipeline::Signal, bool> expr_supported;
    std::map<pipeline::Signal, bool> rcvr_supported;
    for (auto x : expr_signals) {
      for (auto y : rcvr_signals) {
        if (ConnectorStability(*factory, x, y) != component::StabilityLevelUndefined) {
          expr_supported[x] = true;
          rcvr_supported[y] = true;
        }
      }
    }
    for (auto x : expr_signals) {
      if (!expr_supported[x]) {
        return Errorf("connector {} used as exporter in {} pipeline but not used in any supported receiver pipeline",
                      Q(id), PipelineList(OfSignal(use.exporter_in, x)));
      }
    }
    for (auto y : rcvr_signals) {
      if (!rcvr_supported[y]) {
        return Errorf("connector {} used as receiver in {} pipeline but not used in any supported exporter pipeline",
                      Q(id), PipelineList(OfSignal(use.receiver_in, y)));
      }
    }
    for (const auto& expr : use.exporter_in) {
      for (const auto& rcvr : use.receiver_in) {
        // Skipped without an error, because the checks above have shown that each signal has some
        // other partner that works.
        if (ConnectorStability(*factory, expr.Signal(), rcvr.Signal()) == component::StabilityLevelUndefined) continue;
        auto n = g.CreateConnectorNode(expr, rcvr, id);
        // The same node goes into the exporters of one pipeline and the receivers of the other,
        // and this is what links the two once the edges exist. The maps are keyed by node ID, so a
        // repeated pair of signals adds no second entry.
        g.pipelines[expr].exporters[n->ID()] = n;
        g.pipelines[rcvr].receivers[n->ID()] = n;
      }
    }
  }
  return Error();
}

// Links the nodes of each pipeline in the direction of the data. It needs the complete node maps
// from CreateNodes, connectors included.
void CreateEdges(Graph::Impl& g) {
  for (auto& [pid, pn] : g.pipelines) {
    g.AddNode(pn.capabilities_node);
    g.AddNode(pn.fan_out_node);
    const int64_t cap = pn.capabilities_node->ID();
    for (const auto& [id, n] : pn.receivers) g.AddEdge(id, cap);
    // prev is the tail of the chain so far. Processors p1 and p2 give capabilities to p1, p1 to p2
    // and p2 to fan-out; with no processors the capabilities node leads straight to the fan-out.
    int64_t prev = cap;
    for (const auto& p : pn.processors) {
      g.AddEdge(prev, p->ID());
      prev = p->ID();
    }
    g.AddEdge(prev, pn.fan_out_node->ID());
    for (const auto& [id, n] : pn.exporters) g.AddEdge(pn.fan_out_node->ID(), id);
  }
}

// Gives the pipeline's entry point a consumer that tells those upstream whether the pipeline
// mutates data, which is so when its fan-out or any of its processors does. These must have been
// built before.
void BuildCapabilities(Graph::Impl& g, CapabilitiesNode& n) {
  const PipelineNodes& pn = g.pipelines.at(n.PipelineID());
  bool mutates = pn.fan_out_node->GetConsumer().Capabilities().MutatesData;
  for (const auto& p : pn.processors) {
    if (mutates) break;
    mutates = p->GetConsumer().Capabilities().MutatesData;
  }
  const auto nexts = g.NextConsumers(n.ID());
  if (nexts.empty()) return;
  signals::Dispatch(n.PipelineID().Signal(), [&](auto t) {
    using T = decltype(t);
    // Taking the front is enough, since CreateEdges gives a capabilities node a single successor:
    // the first processor or the fan-out.
    n.SetBaseConsumer(AnyConsumer(T::Cap(T::From(nexts.front()), consumer::Capabilities{mutates})));
  });
}

// Joins the consumers of all the pipeline's exporters and connectors into one, so the last
// processor has a single consumer to send to.
void BuildFanOut(Graph::Impl& g, FanOutNode& n) {
  const auto nexts = g.NextConsumers(n.ID());
  signals::Dispatch(n.PipelineID().Signal(), [&](auto t) {
    using T = decltype(t);
    std::vector<std::shared_ptr<typename T::Consumer>> consumers;
    consumers.reserve(nexts.size());
    for (const auto& c : nexts) consumers.push_back(T::From(c));
    n.SetBaseConsumer(AnyConsumer(T::FanOut(std::move(consumers))));
  });
}

// A connector leads into the capabilities nodes of the pipelines it feeds. They are returned by
// their own type because ConnectorNode needs each one's PipelineID.
std::vector<std::shared_ptr<CapabilitiesNode>> NextCapabilities(const Graph::Impl& g, int64_t id) {
  std::vector<std::shared_ptr<CapabilitiesNode>> out;
  for (const auto& n : g.NextNodes(id)) {
    if (n->Kind() == NodeKind::kCapabilities) out.push_back(std::static_pointer_cast<CapabilitiesNode>(n));
  }
  return out;
}

Error BuildComponents(Graph::Impl& g, const Context& ctx, const Settings& set) {
  std::vector<std::shared_ptr<Node>> sorted;
  // A cycle can arise only through connectors, and it is caught here before any component is
  // created.
  if (Error err = g.TopologicalSort(nullptr, sorted)) return CycleErr(err, g.Cycles());
  // Reverse order, because a component is handed its next consumers when it is created: exporters
  // come first, and by the time a receiver is built all it feeds exists.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    Node& n = **it;
    Error err;
    switch (n.Kind()) {
      case NodeKind::kReceiver:
        err = static_cast<ReceiverNode&>(n).BuildComponent(ctx, set.Telemetry, set.BuildInfo, *set.ReceiverBuilder,
                                                           g.NextConsumers(n.ID()));
        break;
      case NodeKind::kProcessor: {
        auto nexts = g.NextConsumers(n.ID());
        // A processor has one successor, the next processor or the fan-out, so only the first
        // consumer is passed.
        err = static_cast<ProcessorNode&>(n).BuildComponent(ctx, set.Telemetry, set.BuildInfo, *set.ProcessorBuilder,
                                                            nexts.empty() ? AnyConsumer() : nexts.front());
        break;
      }
      case NodeKind::kExporter:
        err = static_cast<ExporterNode&>(n).BuildComponent(ctx, set.Telemetry, set.BuildInfo, *set.ExporterBuilder);
        break;
      case NodeKind::kConnector:
        err = static_cast<ConnectorNode&>(n).BuildComponent(ctx, set.Telemetry, set.BuildInfo, *set.ConnectorBuilder,
                                                            NextCapabilities(g, n.ID()));
        break;
      case NodeKind::kCapabilities:
        BuildCapabilities(g, static_cast<CapabilitiesNode&>(n));
        break;
      case NodeKind::kFanOut:
        BuildFanOut(g, static_cast<FanOutNode&>(n));
        break;
    }
    // The first failure ends the build; the nodes built before it stay in the graph.
    if (err) return err;
  }
  return Error();
}

}  // namespace

// Returns a null graph when the nodes cannot be created. When a component fails to build, both the
// graph and the error come back, and the graph holds what had been built up to then.
PartialBuild BuildPartial(const Context& ctx, const Settings& set) {
  std::shared_ptr<Graph> graph = GraphInternals::New();
  Graph::Impl& g = GraphInternals::Of(*graph);
  g.telemetry = set.Telemetry;
  for (const auto& [pid, cfg] : set.PipelineConfigs) g.pipelines.try_emplace(pid);
  if (Error err = CreateNodes(g, set)) return {nullptr, err};
  CreateEdges(g);
  Error err = BuildComponents(g, ctx, set);
  return {std::move(graph), std::move(err)};
}

// The all-or-nothing form: on any error the partial graph is dropped and only the error is
// returned.
Result<std::shared_ptr<Graph>> Build(const Context& ctx, const Settings& set) {
  PartialBuild built = BuildPartial(ctx, set);
  if (built.err) return built.err;
  return std::move(built.graph);
}

// --- Graph --------------------------------------------------------------------------------------

Graph::Graph() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because the unique_ptr to it needs the full type in order
// to delete it.
Graph::~Graph() = default;

Error Graph::StartAll(const Context& ctx, const std::shared_ptr<Host>& host) {
  if (!host) return NewError("host cannot be nil");
  std::vector<std::shared_ptr<Node>> sorted;
  std::map<int64_t, cs::InstanceIDPtr> instance_ids;
  {
    // The order and the instance IDs are copied under the lock, and the components start without
    // it, so a slow Start does not block others that need the graph. The shared pointers in sorted
    // keep the nodes alive meanwhile.
    std::shared_lock lock(mu_);
    if (Error err = impl_->TopologicalSort(ReceiversFirst, sorted)) return err;
    instance_ids = impl_->instance_ids;
  }
  const auto reporter = ReporterOf(host);
  // From the last to the first: every node after the nodes it feeds, receivers last.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    ComponentNode* n = AsComponent(**it);
    if (n == nullptr) continue;
    const auto& instance = instance_ids[n->ID()];
    reporter->ReportStatus(instance, cs::NewEvent(cs::StatusStarting));
    // Each component gets its own host wrapper, which ties the host to the component's instance.
    // The first failure ends the whole start: it is reported as a permanent error, logged and
    // returned, and the nodes still to come are not started.
    if (Error err = n->Start(ctx, std::make_shared<HostWrapper>(host, instance))) {
      reporter->ReportStatus(instance, cs::NewPermanentErrorEvent(err));
      const auto kind = ComponentKind(n->Kind()).String();
      impl_->telemetry.Logger.Error("Failed to start component", log::Err(err), log::String("type", std::string(kind)),
                                    log::String("id", n->ComponentID().String()));
      return Wrap(err, fmt::format("failed to start {} {}", Q(n->ComponentID()), Lower(kind)));
    }
    reporter->ReportOKIfStarting(instance);
  }
  return Error();
}

// Stops the components upstream first, so that each can still hand its remaining data to running
// consumers. Unlike StartAll it carries on after a failure and returns all errors joined with ";
// ".
Error Graph::ShutdownAll(const Context& ctx, const std::shared_ptr<status::Reporter>& reporter_in) {
  std::vector<std::shared_ptr<Node>> sorted;
  std::map<int64_t, cs::InstanceIDPtr> instance_ids;
  {
    std::shared_lock lock(mu_);
    if (Error err = impl_->TopologicalSort(nullptr, sorted)) return err;
    instance_ids = impl_->instance_ids;
  }
  const auto reporter = reporter_in ? reporter_in : status::NewNopReporter();
  std::vector<Error> errs;
  // From the first to the last: every node before the nodes it feeds.
  for (const auto& node : sorted) {
    ComponentNode* n = AsComponent(*node);
    if (n == nullptr) continue;
    const auto& instance = instance_ids[n->ID()];
    reporter->ReportStatus(instance, cs::NewEvent(cs::StatusStopping));
    if (Error err = n->Shutdown(ctx)) {
      errs.push_back(err);
      reporter->ReportStatus(instance, cs::NewPermanentErrorEvent(err));
      // Skips the Stopped event, so a component whose shutdown failed has the permanent error as
      // its last status from here.
      continue;
    }
    reporter->ReportStatus(instance, cs::NewEvent(cs::StatusStopped));
  }
  return Join(errs, "; ");
}

namespace {

// Shuts one receiver down with the same status sequence as ShutdownAll: Stopping, then either
// Stopped or a permanent error. The error it returns names the receiver.
Error ShutdownReceiverNode(const Context& ctx, const cs::InstanceIDPtr& instance, const ReceiverNode& node,
                          status::Reporter& reporter) {
  reporter.ReportStatus(instance, cs::NewEvent(cs::StatusStopping));
  if (Error err = node.Shutdown(ctx)) {
    reporter.ReportStatus(instance, cs::NewPermanentErrorEvent(err));
    return Wrap(err, fmt::format("failed to shutdown receiver {}", Q(node.ComponentID())));
  }
  reporter.ReportStatus(instance, cs::NewEvent(cs::StatusStopped));
  return Error();
}

}  // namespace

// Replaces receivers while the rest of the graph keeps running. It compares the wanted receiver
// nodes with the present ones, shuts down those to be removed or rebuilt, changes the graph under
// the exclusive lock, and starts the new nodes after releasing it. Settings are taken by value
// because the receiver builder in them is replaced.
Error Graph::UpdateReceivers(const Context& ctx, const std::set<component::ID>& changed_receivers,
                             const builders::Configs& receiver_configs,
                             const builders::Factories<receiver::Factory>& receiver_factories,
                             const std::shared_ptr<Host>& host, Settings settings) {
  if (!host) return NewError("host cannot be nil");
  Impl& g = *impl_;

  // The receiver nodes as they are, and the pipelines each feeds.
  std::map<int64_t, std::shared_ptr<ReceiverNode>> current;
  std::map<int64_t, std::set<pipeline::ID>> current_pipelines;
  for (const auto& [pid, pn] : g.pipelines) {
    for (const auto& [id, n] : pn.receivers) {
      if (n->Kind() != NodeKind::kReceiver) continue;
      current[id] = std::static_pointer_cast<ReceiverNode>(n);
      current_pipelines[id].insert(pid);
    }
  }
  // The receiver nodes the new pipelines want.
  std::map<int64_t, std::set<pipeline::ID>> wanted;
  for (const auto& [pid, cfg] : settings.PipelineConfigs) {
    for (const auto& rid : cfg.Receivers) {
      if (IsConnector(settings, rid)) continue;
      // Computes the node ID without creating a node. It must come from the same attributes that
      // ReceiverNode uses, or no wanted receiver would match a present one.
      wanted[attribute::Receiver(pid.Signal(), rid).ID()].insert(pid);
    }
  }

  // If r now feeds traces/a and traces/b but is wanted only in traces/a, its pipelines differ and
  // it is rebuilt. If it is wanted nowhere it is removed, and a wanted node that does not exist
  // yet is added. A receiver in the same pipelines is rebuilt only when changed_receivers names
  // it; otherwise it is left running.
  std::set<int64_t> remove, rebuild, add;
  for (const auto& [id, n] : current) {
    auto w = wanted.find(id);
    if (w == wanted.end()) {
      remove.insert(id);
    } else if (w->second != current_pipelines[id] || changed_receivers.count(n->ComponentID()) != 0) {
      rebuild.insert(id);
    }
  }
  for (const auto& [id, pids] : wanted) {
    if (current.count(id) == 0) add.insert(id);
  }
  // Returns before the host or any component has been touched.
  if (remove.empty() && rebuild.empty() && add.empty()) {
    g.telemetry.Logger.Info("Partial receiver reload: no receiver changes detected");
    return Error();
  }

  auto receivers = builders::NewReceiver(receiver_configs, receiver_factories);
  settings.ReceiverBuilder = receivers;
  host->SetReceivers(receivers);

  const auto reporter = ReporterOf(host);
  // The old receivers stop before their replacements are created, so two instances of one receiver
  // node never run side by side. A failed shutdown returns before any node or edge has changed.
  for (const auto* ids : {&remove, &rebuild}) {
    for (int64_t id : *ids) {
      // Only this thread changes the graph, so it reads without the lock.
      auto found = g.instance_ids.find(id);
      const cs::InstanceIDPtr instance = found == g.instance_ids.end() ? nullptr : found->second;
      if (Error err = ShutdownReceiverNode(ctx, instance, *current[id], *reporter)) return err;
    }
  }

  // The nodes to create: rebuilt ones under their old ID, and added ones under a new ID.
  std::set<int64_t> renew = rebuild;
  renew.insert(add.begin(), add.end());
  std::vector<std::pair<std::shared_ptr<ReceiverNode>, cs::InstanceIDPtr>> built;
  {
    // The structural changes, apart from every reader.
    std::unique_lock lock(mu_);
    // All old nodes go before any new one is made. CreateReceiverNode returns the existing node
    // for a known ID, so otherwise a rebuild would get back the receiver that was just shut down.
    for (const auto* ids : {&remove, &rebuild}) {
      for (int64_t id : *ids) {
        g.RemoveNode(id);
        g.instance_ids.erase(id);
      }
    }
    for (auto& [pid, pn] : g.pipelines) {
      // The pipelines hold their own pointers to the nodes, so these entries must go as well.
      // Connectors sit in the same map and are kept.
      std::erase_if(pn.receivers, [&](const auto& entry) {
        return entry.second->Kind() == NodeKind::kReceiver && (remove.count(entry.first) || rebuild.count(entry.first));
      });
    }
    for (const auto& [pid, cfg] : settings.PipelineConfigs) {
      auto pit = g.pipelines.find(pid);
      if (pit == g.pipelines.end()) continue;  // the pipelines themselves never change here
      for (const auto& rid : cfg.Receivers) {
        if (IsConnector(settings, rid)) continue;
        const int64_t id = attribute::Receiver(pid.Signal(), rid).ID();
        // Receivers that did not change keep their node, edges and running component.
        if (renew.count(id) == 0) continue;
        auto n = g.CreateReceiverNode(pid, rid);
        pit->second.receivers[n->ID()] = n;
      }
    }
    for (auto& [pid, pn] : g.pipelines) {
      for (const auto& [id, n] : pn.receivers) {
        // A receiver's only edges lead to capabilities nodes, so these are all that must be
        // restored. Receivers have no incoming edges, so this cannot create a cycle and no new
        // sort is needed.
        if (n->Kind() == NodeKind::kReceiver && renew.count(id)) g.AddEdge(id, pn.capabilities_node->ID());
      }
    }
    // A receiver that feeds several pipelines turns up once in each, but must be built once. This
    // loop runs after all edges are in place, so NextConsumers covers every one of those
    // pipelines.
    std::set<int64_t> done;
    for (auto& [pid, pn] : g.pipelines) {
      for (const auto& [id, n] : pn.receivers) {
        if (n->Kind() != NodeKind::kReceiver || renew.count(id) == 0 || !done.insert(id).second) continue;
        auto rn = std::static_pointer_cast<ReceiverNode>(n);
        if (Error err =
                rn->BuildComponent(ctx, settings.Telemetry, settings.BuildInfo, *receivers, g.NextConsumers(id))) {
          // Returning here releases the lock, and none of the new receivers has been started yet.
          return Wrap(err, fmt::format("failed to build receiver {}", Q(rn->ComponentID())));
        }
        built.emplace_back(rn, g.instance_ids[id]);
      }
    }
  }

  // Started without the lock, as in StartAll. The first failure is reported and returned, and the
  // receivers after it in the list are not started.
  for (const auto& [n, instance] : built) {
    reporter->ReportStatus(instance, cs::NewEvent(cs::StatusStarting));
    if (Error err = n->Start(ctx, std::make_shared<HostWrapper>(host, instance))) {
      reporter->ReportStatus(instance, cs::NewPermanentErrorEvent(err));
      g.telemetry.Logger.Error("Failed to start receiver during partial reload", log::Err(err),
                               log::String("id", n->ComponentID().String()));
      return Wrap(err, fmt::format("failed to start receiver {}", Q(n->ComponentID())));
    }
    reporter->ReportOKIfStarting(instance);
  }
  g.telemetry.Logger.Info("Partial receiver reload completed successfully");
  return Error();
}

// The four signals are entered up front, so a signal without exporters appears with an empty map
// instead of being absent.
hc::ExportersBySignal Graph::GetExporters() const {
  hc::ExportersBySignal result{{pipeline::SignalTraces, {}},
                               {pipeline::SignalMetrics, {}},
                               {pipeline::SignalLogs, {}},
                               {pipeline::SignalProfiles, {}}};
  std::shared_lock lock(mu_);
  for (const auto& [pid, pn] : impl_->pipelines) {
    for (const auto& [id, n] : pn.exporters) {
      // Connectors share the exporters map but are left out of the result.
      if (n->Kind() != NodeKind::kExporter) continue;
      const auto& e = static_cast<const ExporterNode&>(*n);
      result[e.PipelineType()][e.ComponentID()] = e.Component();
    }
  }
  return result;
}

void Graph::HandleZPages(hc::ZPagesResponseWriter& w, const hc::ZPagesRequest& r) const {
  const std::string pipeline_name = r.QueryValue("zpipelinename");
  const std::string component_name = r.QueryValue("zcomponentname");
  const std::string component_kind = r.QueryValue("zcomponentkind");

  auto name_of = [](const ComponentNode& n) {
    std::string s = n.ComponentID().String();
    if (n.Kind() == NodeKind::kConnector) s += " (connector)";
    return s;
  };
  // The table is filled with copied strings under the lock and written after its release, so a
  // slow client cannot hold up a receiver reload.
  zpages::SummaryPipelinesTableData table;
  {
    std::shared_lock lock(mu_);
    table.Rows.reserve(impl_->pipelines.size());
    for (const auto& [pid, pn] : impl_->pipelines) {
      zpages::SummaryPipelinesTableRowData row;
      row.FullName = pid.String();
      row.InputType = std::string(pid.Signal().String());
      row.MutatesData = pn.capabilities_node && pn.capabilities_node->Capabilities().MutatesData;
      for (const auto& [id, n] : pn.receivers) row.Receivers.push_back(name_of(*n));
      for (const auto& p : pn.processors) row.Processors.push_back(p->ComponentID().String());
      for (const auto& [id, n] : pn.exporters) row.Exporters.push_back(name_of(*n));
      table.Rows.push_back(std::move(row));
    }
  }
  // Rows are ordered by their full name as text, whatever the order of the pipeline map.
  std::sort(table.Rows.begin(), table.Rows.end(),
            [](const auto& a, const auto& b) { return a.FullName < b.FullName; });

  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  std::ostream& body = w.Body();
  zpages::WriteHTMLPageHeader(body, {"builtPipelines"});
  zpages::WriteHTMLPipelinesSummaryTable(body, table);
  // The component heading appears only when the request names pipeline, component and kind. A
  // processor belongs to one pipeline, so its name is prefixed: "batch" in "traces/a" is shown as
  // "processor: traces/a/batch".
  if (!pipeline_name.empty() && !component_name.empty() && !component_kind.empty()) {
    std::string name = component_name;
    if (component_kind == "processor") name = pipeline_name + "/" + component_name;
    zpages::WriteHTMLComponentHeader(body, {component_kind + ": " + name, "", false});
  }
  zpages::WriteHTMLPageFooter(body);
}

// Returns a copy taken under the lock, so the caller can go through it while a reload changes the
// graph.
std::map<int64_t, cs::InstanceIDPtr> Graph::InstanceIDs() const {
  std::shared_lock lock(mu_);
  return impl_->instance_ids;
}

}  // namespace kes::service::graph

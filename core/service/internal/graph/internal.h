// The graph's nodes and state, shared by the package's source files and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/component.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/component/identifiable.h"
#include "core/component/stability.h"
#include "core/component/telemetry.h"
#include "core/connector/connector.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/telemetryapi/attribute.h"
#include "core/pipeline/pipeline.h"
#include "core/service/internal/attribute/attribute.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/graph/graph.h"

namespace kes::service::graph {

// A consumer of one signal, whichever it is (the capabilities node is one of all four).
class AnyConsumer {
 public:
  AnyConsumer() = default;
  AnyConsumer(std::shared_ptr<consumer::Traces> c) : traces_(std::move(c)) {}          // NOLINT
  AnyConsumer(std::shared_ptr<consumer::Metrics> c) : metrics_(std::move(c)) {}        // NOLINT
  AnyConsumer(std::shared_ptr<consumer::Logs> c) : logs_(std::move(c)) {}              // NOLINT
  AnyConsumer(std::shared_ptr<xconsumer::Profiles> c) : profiles_(std::move(c)) {}     // NOLINT
  AnyConsumer(std::shared_ptr<consumer::Traces> t, std::shared_ptr<consumer::Metrics> m,
              std::shared_ptr<consumer::Logs> l, std::shared_ptr<xconsumer::Profiles> p)
      : traces_(std::move(t)), metrics_(std::move(m)), logs_(std::move(l)), profiles_(std::move(p)) {}

  explicit operator bool() const { return traces_ || metrics_ || logs_ || profiles_; }
  // The capabilities of the consumer (no consumer: does not mutate).
  consumer::Capabilities Capabilities() const;

  const std::shared_ptr<consumer::Traces>& Traces() const { return traces_; }
  const std::shared_ptr<consumer::Metrics>& Metrics() const { return metrics_; }
  const std::shared_ptr<consumer::Logs>& Logs() const { return logs_; }
  const std::shared_ptr<xconsumer::Profiles>& Profiles() const { return profiles_; }

 private:
  std::shared_ptr<consumer::Traces> traces_;
  std::shared_ptr<consumer::Metrics> metrics_;
  std::shared_ptr<consumer::Logs> logs_;
  std::shared_ptr<xconsumer::Profiles> profiles_;
};

enum class NodeKind { kReceiver, kProcessor, kExporter, kConnector, kCapabilities, kFanOut };

class Node {
 public:
  virtual ~Node() = default;
  // The node's key in the graph: the hash of its identity attributes.
  int64_t ID() const { return attrs_.ID(); }
  const telemetry::attribute::Set& Set() const { return attrs_.Set(); }
  NodeKind Kind() const { return kind_; }
  // What the nodes upstream call; empty for receivers, which nothing feeds.
  virtual AnyConsumer GetConsumer() const { return {}; }

 protected:
  Node(NodeKind kind, attribute::Attributes attrs) : kind_(kind), attrs_(std::move(attrs)) {}

 private:
  NodeKind kind_;
  attribute::Attributes attrs_;
};

// A node that holds one component instance.
class ComponentNode : public Node {
 public:
  const component::ID& ComponentID() const { return component_id_; }
  // The created instance; null until the node is built.
  const std::shared_ptr<component::Component>& Component() const { return component_; }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) const {
    return component_ ? component_->Start(ctx, host) : Error();
  }
  Error Shutdown(const Context& ctx) const { return component_ ? component_->Shutdown(ctx) : Error(); }

 protected:
  ComponentNode(NodeKind kind, attribute::Attributes attrs, component::ID id)
      : Node(kind, std::move(attrs)), component_id_(std::move(id)) {}

  component::ID component_id_;
  std::shared_ptr<component::Component> component_;
};

class ReceiverNode final : public ComponentNode {
 public:
  ReceiverNode(pipeline::Signal signal, component::ID id);
  pipeline::Signal PipelineType() const { return pipeline_type_; }
  // Creates the receiver with a fan-out over nexts (the capabilities nodes of its pipelines).
  Error BuildComponent(const Context& ctx, const component::TelemetrySettings& tel, const component::BuildInfo& info,
                       const builders::ReceiverBuilder& builder, const std::vector<AnyConsumer>& nexts);

 private:
  pipeline::Signal pipeline_type_;
};

class ProcessorNode final : public ComponentNode {
 public:
  ProcessorNode(pipeline::ID pipeline_id, component::ID id);
  const pipeline::ID& PipelineID() const { return pipeline_id_; }
  AnyConsumer GetConsumer() const override { return consumer_; }
  Error BuildComponent(const Context& ctx, const component::TelemetrySettings& tel, const component::BuildInfo& info,
                       const builders::ProcessorBuilder& builder, const AnyConsumer& next);

 private:
  pipeline::ID pipeline_id_;
  AnyConsumer consumer_;
};

class ExporterNode final : public ComponentNode {
 public:
  ExporterNode(pipeline::Signal signal, component::ID id);
  pipeline::Signal PipelineType() const { return pipeline_type_; }
  AnyConsumer GetConsumer() const override { return consumer_; }
  Error BuildComponent(const Context& ctx, const component::TelemetrySettings& tel, const component::BuildInfo& info,
                       const builders::ExporterBuilder& builder);

 private:
  pipeline::Signal pipeline_type_;
  AnyConsumer consumer_;
};

class CapabilitiesNode;

class ConnectorNode final : public ComponentNode {
 public:
  ConnectorNode(pipeline::Signal expr_signal, pipeline::Signal rcvr_signal, component::ID id);
  // The signal it consumes (the pipelines it exports from) and the one it emits.
  pipeline::Signal ExprPipelineType() const { return expr_pipeline_type_; }
  pipeline::Signal RcvrPipelineType() const { return rcvr_pipeline_type_; }
  AnyConsumer GetConsumer() const override { return consumer_; }
  // nexts: the capabilities nodes of the pipelines it feeds.
  Error BuildComponent(const Context& ctx, const component::TelemetrySettings& tel, const component::BuildInfo& info,
                       const builders::ConnectorBuilder& builder,
                       const std::vector<std::shared_ptr<CapabilitiesNode>>& nexts);

 private:
  pipeline::Signal expr_pipeline_type_;
  pipeline::Signal rcvr_pipeline_type_;
  AnyConsumer consumer_;
};

// The head of a pipeline: what its receivers call. It reports whether the pipeline mutates data
// (a processor or the fan-out does) and forwards to the first processor or the fan-out.
class CapabilitiesNode final : public Node,
                               public consumer::Traces,
                               public consumer::Metrics,
                               public consumer::Logs,
                               public xconsumer::Profiles,
                               public std::enable_shared_from_this<CapabilitiesNode> {
 public:
  explicit CapabilitiesNode(pipeline::ID pipeline_id);
  const pipeline::ID& PipelineID() const { return pipeline_id_; }
  // The node itself, as a consumer of every signal.
  AnyConsumer GetConsumer() const override;
  void SetBaseConsumer(AnyConsumer base) { base_ = std::move(base); }
  const AnyConsumer& BaseConsumer() const { return base_; }

  consumer::Capabilities Capabilities() const override { return base_.Capabilities(); }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override;
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override;

 private:
  pipeline::ID pipeline_id_;
  AnyConsumer base_;
};

// The end of a pipeline's processors: hands the data to every exporter and connector of it.
class FanOutNode final : public Node {
 public:
  explicit FanOutNode(pipeline::ID pipeline_id);
  const pipeline::ID& PipelineID() const { return pipeline_id_; }
  AnyConsumer GetConsumer() const override { return base_; }
  void SetBaseConsumer(AnyConsumer base) { base_ = std::move(base); }

 private:
  pipeline::ID pipeline_id_;
  AnyConsumer base_;
};

// The nodes of one pipeline. Consuming enters the pipeline right behind its receivers.
struct PipelineNodes {
  // Receiver and connector nodes that feed the pipeline, by node ID.
  std::map<int64_t, std::shared_ptr<ComponentNode>> receivers;
  std::shared_ptr<CapabilitiesNode> capabilities_node;
  std::vector<std::shared_ptr<ProcessorNode>> processors;
  std::shared_ptr<FanOutNode> fan_out_node;
  // Exporter and connector nodes the pipeline feeds, by node ID.
  std::map<int64_t, std::shared_ptr<ComponentNode>> exporters;

  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) const;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) const;
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) const;
};

struct Graph::Impl {
  // The directed graph: nodes by ID and the edges leaving and entering each node (at most one
  // per pair).
  std::map<int64_t, std::shared_ptr<Node>> nodes;
  std::map<int64_t, std::set<int64_t>> out;
  std::map<int64_t, std::set<int64_t>> in;

  std::map<pipeline::ID, PipelineNodes> pipelines;
  std::map<int64_t, componentstatus::InstanceIDPtr> instance_ids;
  component::TelemetrySettings telemetry;

  std::shared_ptr<ReceiverNode> CreateReceiverNode(const pipeline::ID& pipeline_id, const component::ID& id);
  std::shared_ptr<ProcessorNode> CreateProcessorNode(const pipeline::ID& pipeline_id, const component::ID& id);
  std::shared_ptr<ExporterNode> CreateExporterNode(const pipeline::ID& pipeline_id, const component::ID& id);
  std::shared_ptr<ConnectorNode> CreateConnectorNode(const pipeline::ID& expr_pipeline_id,
                                                 const pipeline::ID& rcvr_pipeline_id, const component::ID& id);

  void AddNode(std::shared_ptr<Node> n);
  void AddEdge(int64_t from, int64_t to);
  // Takes the node and all its edges out of the directed graph.
  void RemoveNode(int64_t id);
  // The nodes the given node feeds, one per outgoing edge.
  std::vector<std::shared_ptr<Node>> NextNodes(int64_t id) const;
  std::vector<AnyConsumer> NextConsumers(int64_t id) const;

  // A topological order (every node before the nodes it feeds); ties go to the node for which
  // less(a, b) holds. Fails with ErrUnorderable() when the graph has a cycle.
  using Less = std::function<bool(const Node&, const Node&)>;
  Error TopologicalSort(const Less& less, std::vector<std::shared_ptr<Node>>& sorted) const;
  // Elementary cycles, each a closed path (its last node repeats the first); at most one here.
  std::vector<std::vector<std::shared_ptr<Node>>> Cycles() const;
};

// The package's view into a graph (its own source files and tests).
class GraphInternals {
 public:
  static std::shared_ptr<Graph> New() { return std::shared_ptr<Graph>(new Graph()); }
  static Graph::Impl& Of(Graph& g) { return *g.impl_; }
  static const Graph::Impl& Of(const Graph& g) { return *g.impl_; }
};

// What BuildPartial leaves.
struct PartialBuild {
  // Null when node creation failed (an unknown connector type, a connector without a supported
  // pipeline on one side); otherwise the graph with the components created so far.
  std::shared_ptr<Graph> graph;
  // Empty when every component was created; otherwise the node creation failure, the cycle or the
  // first component that could not be created.
  Error err;
};

// Build's steps, leaving the graph built before a cycle or a component creation failure in view.
PartialBuild BuildPartial(const Context& ctx, const Settings& set);

// The sort's failure on a graph with a cycle.
const Error& ErrUnorderable();

// True when base or any of nexts mutates data (asked in that order, stopping at the first).
bool AggregateCap(const AnyConsumer& base, const std::vector<AnyConsumer>& nexts);

// "cycle detected: ..." for the first cycle, starting at its first connector; err unchanged when
// it is not the sort's cycle failure or there is no cycle.
Error CycleErr(const Error& err, const std::vector<std::vector<std::shared_ptr<Node>>>& cycles);

// The factory's stability for the signal pair (undefined: the pair is not supported).
component::StabilityLevel ConnectorStability(const connector::Factory& f, pipeline::Signal expr,
                                             pipeline::Signal rcvr);

}  // namespace kes::service::graph

// The pipeline graph: the service::pipelines section turned into one directed acyclic graph of
// nodes through which all telemetry flows. Build creates every component instance once per node
// (receivers and exporters shared by the pipelines of one signal that list them, connectors per
// signal pair, processors per pipeline) and wires each node to the consumers of the nodes it
// feeds. StartAll starts the components, each after every component it feeds and every receiver
// last; ShutdownAll stops them in the opposite direction; UpdateReceivers rebuilds only the
// receivers a reload changed while everything behind them keeps running.
//
// Threads: Build, StartAll, ShutdownAll and UpdateReceivers run on the service's thread, one at a
// time. GetExporters and HandleZPages may run on any thread at any time after Build; they read
// under the graph's lock, which UpdateReceivers holds while it changes the structure, so a reader
// sees either the graph before or after an update, never one half-changed. No lock of the graph is
// held while a component starts or stops or while a status is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/component/identifiable.h"
#include "core/component/telemetry.h"
#include "core/pipeline/pipeline.h"
#include "core/receiver/receiver.h"
#include "core/service/hostcapabilities/hostcapabilities.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/status/status.h"
#include "core/service/pipelines/config.h"

namespace kes::service::graph {

class Host;
class Node;
class ReceiverNode;
struct PipelineNodes;

// Reports one status event for one component instance.
using ReportStatusFunc =
    std::function<void(const componentstatus::InstanceIDPtr&, const componentstatus::EventPtr&)>;

// What Build is given.
struct Settings {
  // The service's own telemetry; every component gets a copy carrying its node's attributes.
  component::TelemetrySettings Telemetry;
  component::BuildInfo BuildInfo;

  std::shared_ptr<builders::ReceiverBuilder> ReceiverBuilder;
  std::shared_ptr<builders::ProcessorBuilder> ProcessorBuilder;
  std::shared_ptr<builders::ExporterBuilder> ExporterBuilder;
  std::shared_ptr<builders::ConnectorBuilder> ConnectorBuilder;

  // The pipelines: pipeline ID to its receivers, processors and exporters.
  pipelines::Config PipelineConfigs;

  // The service's status reporting; Build does not use it.
  ReportStatusFunc ReportStatus;
};

class Graph {
 public:
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph();

  // Starts every component: "host cannot be nil" without a host; otherwise each component after
  // every component it feeds, receivers after all others, reporting Starting and then OK (unless
  // the component reported something else meanwhile). The first failure is reported as
  // PermanentError, logged ("Failed to start component") and returned as "failed to start \"<value>\" <value>:
  // <cause>"; later components are not started.
  Error StartAll(const Context& ctx, const std::shared_ptr<Host>& host);

  // Stops every component, each before the components it feeds, reporting Stopping and then
  // Stopped or PermanentError. Every component is stopped whatever failed before; the failures
  // are joined with "; " in shutdown order (a single failure is returned as it is).
  Error ShutdownAll(const Context& ctx, const std::shared_ptr<status::Reporter>& reporter);

  // The partial receiver reload. changed_receivers: the receiver IDs whose configuration changed;
  // receiver_configs and receiver_factories: the new receiver section and factories; settings:
  // the settings the graph was built with, PipelineConfigs already the new pipelines (which differ
  // from the running ones in their receivers only). Receivers no longer listed are stopped and
  // removed, receivers whose configuration or pipelines changed are stopped, rebuilt and started,
  // new ones are built and started; everything else keeps running. The host's receiver builder is
  // replaced. Errors: "host cannot be nil", "failed to shutdown receiver \"<value>\": <cause>", "failed to build
  // receiver \"<value>\": <cause>", "failed to start receiver \"<value>\": <cause>"; after a failure the graph stays as the
  // failing step left it (a full reload follows).
  Error UpdateReceivers(const Context& ctx, const std::set<component::ID>& changed_receivers,
                        const builders::Configs& receiver_configs,
                        const builders::Factories<receiver::Factory>& receiver_factories,
                        const std::shared_ptr<Host>& host, Settings settings);

  // Every exporter component (connectors left out) by signal and ID; the four signals always have
  // an entry. A new map on every call.
  hostcapabilities::ExportersBySignal GetExporters() const;

  // The pipelines page ("pipelinez"): one row per pipeline sorted by ID, and a heading for the
  // component named by the query values "zpipelinename", "zcomponentname" and "zcomponentkind"
  // when all three are given.
  void HandleZPages(hostcapabilities::ZPagesResponseWriter& w, const hostcapabilities::ZPagesRequest& r) const;

  // The instance identity of every component node by node ID (a copy).
  std::map<int64_t, componentstatus::InstanceIDPtr> InstanceIDs() const;

  // The nodes, edges and pipelines (defined in the package's internal header).
  struct Impl;

 private:
  friend class GraphInternals;  // the package's own code and tests
  Graph();

  std::unique_ptr<Impl> impl_;
  // Held shared by readers on other threads, exclusively by UpdateReceivers while it changes the
  // structure.
  mutable std::shared_mutex mu_;
};

// Builds the whole graph and creates every component (none is started). Fails on a node creation
// failure (an unknown connector type, a connector without a supported pipeline on one side), a
// cycle or a component that cannot be created. Errors are not wrapped here.
Result<std::shared_ptr<Graph>> Build(const Context& ctx, const Settings& set);

}  // namespace kes::service::graph

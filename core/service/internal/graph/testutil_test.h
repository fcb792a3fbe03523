// Shared helpers of the graph tests: identifiers, pipeline tables, an environment of factories and
// configurations, and components that record their lifecycle.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/confmap/config_interface.h"
#include "core/log/observer.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/service/internal/graph/graph.h"
#include "core/service/internal/graph/host.h"
#include "core/service/internal/graph/internal.h"
#include "core/service/internal/testcomponents/testcomponents.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::graph::testutil {

// Lets graph tests describe pipelines with short texts, build a graph from them and look at its
// nodes, logs and events. A test adds factories to an Env, configures component IDs, turns P rows
// into a pipelines::Config with Pipes and calls MustBuild; In, FindNode and FindNodes then reach
// into the result. The recording factories hand one shared Recorder to the components they create,
// so starts and stops of different kinds of component end up in a single ordered list. Factories
// have to be added before the IDs of their type are configured, because the default configuration
// is fetched at that moment.
inline pipeline::ID PID(std::string_view text) {
  pipeline::ID id;
  EXPECT_OK(id.UnmarshalText(text)) << text;
  return id;
}

// A text that does not parse marks the test as failed, but the id is still returned and the test
// runs on: gtest's fatal assertions cannot be used in a function that returns a value.
inline component::ID CID(std::string_view text) {
  component::ID id;
  EXPECT_OK(id.UnmarshalText(text)) << text;
  return id;
}

// One row of a pipeline table. The row {"traces", {"r"}, {"p1", "p2"}, {"e"}} stands for a traces
// pipeline with one receiver, two processors in that order and one exporter.
struct P {
  std::string id;
  std::vector<std::string> receivers;
  std::vector<std::string> processors;
  std::vector<std::string> exporters;
};

// Keeps the order of the IDs within each row.
inline pipelines::Config Pipes(const std::vector<P>& ps) {
  pipelines::Config cfg;
  for (const auto& p : ps) {
    pipelines::PipelineConfig pc;
    for (const auto& r : p.receivers) pc.Receivers.push_back(CID(r));
    for (const auto& x : p.processors) pc.Processors.push_back(CID(x));
    for (const auto& e : p.exporters) pc.Exporters.push_back(CID(e));
    // Two rows with the same id do not merge; the later one replaces the earlier.
    cfg[PID(p.id)] = pc;
  }
  return cfg;
}

// What recording components saw: "start <id>" and "stop <id>" in order; errors to return by ID.
struct Recorder {
  // Guards events. The error maps and on_start have no locked setter, so a test should fill them
  // before components start.
  std::mutex mu;
  std::vector<std::string> events;
  std::map<std::string, Error> start_errs;
  std::map<std::string, Error> stop_errs;
  // Called inside Start with the component's ID and host.
  std::function<void(const std::string&, const std::shared_ptr<component::Host>&)> on_start;

  // The event is stored even if an error is returned: with "a" in start_errs, starting it appends
  // "start a" and then returns the configured error. An ID that is not in the map gets an empty
  // Error, meaning success.
  Error Record(const std::string& what, const std::string& id, const std::map<std::string, Error>& errs) {
    std::lock_guard lock(mu);
    events.push_back(what + " " + id);
    auto it = errs.find(id);
    return it == errs.end() ? Error() : it->second;
  }
  // Returns a copy made under the lock, so the caller can compare it while components go on
  // recording.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Adds recorded Start and Shutdown to a component interface. It is used directly for receivers;
// the processor, exporter and connector classes below derive from it to add the consumer methods.
template <class Base>
class Recording : public Base {
 public:
  Recording(std::shared_ptr<Recorder> rec, std::string id) : rec_(std::move(rec)), id_(std::move(id)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>& host) override {
    // Runs before the event is stored and without holding the mutex, so on_start may call Events()
    // without a deadlock and will not yet see this start in the list.
    if (rec_->on_start) rec_->on_start(id_, host);
    return rec_->Record("start", id_, rec_->start_errs);
  }
  Error Shutdown(const Context&) override { return rec_->Record("stop", id_, rec_->stop_errs); }

 protected:
  std::shared_ptr<Recorder> rec_;
  // Both the name in the events and the key looked up in start_errs and stop_errs.
  std::string id_;
};

// Passes traces on unchanged and returns the next consumer's error as its own, so it affects only
// the lifecycle record.
class RecordingProcessor final : public Recording<processor::Traces> {
 public:
  RecordingProcessor(std::shared_ptr<Recorder> rec, std::string id, std::shared_ptr<consumer::Traces> next)
      : Recording(std::move(rec), std::move(id)), next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return next_->ConsumeTraces(ctx, td); }

 private:
  std::shared_ptr<consumer::Traces> next_;
};

// Ends the path: accepts traces, drops them and reports success.
class RecordingExporter final : public Recording<exporter::Traces> {
 public:
  using Recording::Recording;
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) override { return Error(); }
};

// Behaves as RecordingProcessor does, but under the connector interface.
class RecordingConnector final : public Recording<connector::Traces> {
 public:
  RecordingConnector(std::shared_ptr<Recorder> rec, std::string id, std::shared_ptr<consumer::Traces> next)
      : Recording(std::move(rec), std::move(id)), next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return next_->ConsumeTraces(ctx, td); }

 private:
  std::shared_ptr<consumer::Traces> next_;
};

// Passed to the recording factories as their default-configuration function, and used by
// Env::Configure for types without a factory. The same example type serves each kind of component.
inline component::ConfigPtr EmptyConfig() { return confmap::NewConfig(testcomponents::ExampleReceiverConfig{}); }

// Recording factories of the given types: receivers of traces, metrics and logs; processors and
// exporters of traces.
inline std::shared_ptr<receiver::Factory> RecordingReceiverFactory(std::string_view type, std::shared_ptr<Recorder> rec) {
  // The callbacks hold rec by value, so the factory and its components keep the recorder alive.
  // The next consumer is ignored: these receivers never send data, and a test that needs some must
  // push it in itself.
  return receiver::NewFactory(
      component::MustNewType(type), EmptyConfig,
      {receiver::WithTraces(
           [rec](const Context&, const receiver::Settings& set, const component::ConfigPtr&,
                 std::shared_ptr<consumer::Traces>) -> Result<std::shared_ptr<receiver::Traces>> {
             // Converted to the interface pointer explicitly, which leaves one conversion to
             // Result for the return.
             return std::shared_ptr<receiver::Traces>(
                 std::make_shared<Recording<receiver::Traces>>(rec, set.ID.String()));
           },
           component::StabilityLevelBeta),
       receiver::WithMetrics(
           [rec](const Context&, const receiver::Settings& set, const component::ConfigPtr&,
                 std::shared_ptr<consumer::Metrics>) -> Result<std::shared_ptr<receiver::Metrics>> {
             return std::shared_ptr<receiver::Metrics>(
                 std::make_shared<Recording<receiver::Metrics>>(rec, set.ID.String()));
           },
           component::StabilityLevelBeta),
       receiver::WithLogs(
           [rec](const Context&, const receiver::Settings& set, const component::ConfigPtr&,
                 std::shared_ptr<consumer::Logs>) -> Result<std::shared_ptr<receiver::Logs>> {
             return std::shared_ptr<receiver::Logs>(std::make_shared<Recording<receiver::Logs>>(rec, set.ID.String()));
           },
           component::StabilityLevelBeta)});
}

inline std::shared_ptr<processor::Factory> RecordingProcessorFactory(std::string_view type,
                                                                     std::shared_ptr<Recorder> rec) {
  // Unlike the receivers, a processor keeps its next consumer. The event name comes from set.ID,
  // so two components of one type with different IDs are recorded separately.
  return processor::NewFactory(
      component::MustNewType(type), EmptyConfig,
      {processor::WithTraces(
          [rec](const Context&, const processor::Settings& set, const component::ConfigPtr&,
                std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
            return std::shared_ptr<processor::Traces>(
                std::make_shared<RecordingProcessor>(rec, set.ID.String(), std::move(next)));
          },
          component::StabilityLevelBeta)});
}

inline std::shared_ptr<exporter::Factory> RecordingExporterFactory(std::string_view type,
                                                                   std::shared_ptr<Recorder> rec) {
  return exporter::NewFactory(
      component::MustNewType(type), EmptyConfig,
      {exporter::WithTraces(
          [rec](const Context&, const exporter::Settings& set,
                const component::ConfigPtr&) -> Result<std::shared_ptr<exporter::Traces>> {
            return std::shared_ptr<exporter::Traces>(std::make_shared<RecordingExporter>(rec, set.ID.String()));
          },
          component::StabilityLevelBeta)});
}

inline std::shared_ptr<connector::Factory> RecordingConnectorFactory(std::string_view type,
                                                                     std::shared_ptr<Recorder> rec) {
  // Offers the traces-to-traces pair only, so a connector from this factory joins two traces
  // pipelines.
  return connector::NewFactory(
      component::MustNewType(type), EmptyConfig,
      {connector::WithTracesToTraces(
          [rec](const Context&, const connector::Settings& set, const component::ConfigPtr&,
                std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<connector::Traces>> {
            return std::shared_ptr<connector::Traces>(
                std::make_shared<RecordingConnector>(rec, set.ID.String(), std::move(next)));
          },
          component::StabilityLevelBeta)});
}

// Factories (the example components by default) and configurations of each kind, and the
// settings of a graph over them. Every ID given to Receivers/... is configured with its
// factory's default configuration.
struct Env {
  // Factories are looked up by component type, configurations by full component ID; several IDs
  // can therefore share one factory.
  builders::Factories<receiver::Factory> receiver_factories;
  builders::Factories<processor::Factory> processor_factories;
  builders::Factories<exporter::Factory> exporter_factories;
  builders::Factories<connector::Factory> connector_factories;
  builders::Configs receiver_configs, processor_configs, exporter_configs, connector_configs;
  // Receives what is written through logger from debug level up, so tests can inspect the
  // messages.
  std::shared_ptr<log::ObservedLogs> logs;
  log::Logger logger;

  Env() {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs = observed;
    logger = log::Logger(core);
    Add(testcomponents::NewExampleReceiverFactory());
    Add(testcomponents::NewExampleProcessorFactory());
    Add(testcomponents::NewExampleExporterFactory());
    Add(testcomponents::NewExampleConnectorFactory());
  }

  // A second factory of the same type replaces the first, which is how a test can swap out an
  // example component. f is still valid for f->Type(), since std::move is only a cast and the
  // pointer is taken inside the assignment.
  void Add(std::shared_ptr<receiver::Factory> f) { receiver_factories[f->Type()] = std::move(f); }
  void Add(std::shared_ptr<processor::Factory> f) { processor_factories[f->Type()] = std::move(f); }
  void Add(std::shared_ptr<exporter::Factory> f) { exporter_factories[f->Type()] = std::move(f); }
  void Add(std::shared_ptr<connector::Factory> f) { connector_factories[f->Type()] = std::move(f); }

  // Adds to the configurations already present; an ID given again is reset to the default.
  template <class F>
  static void Configure(builders::Configs& cfgs, const builders::Factories<F>& fs,
                        const std::vector<std::string>& ids) {
    for (const auto& text : ids) {
      auto id = CID(text);
      auto it = fs.find(id.Type());
      // A type without a factory still gets a configuration, so a test can set up an ID that is
      // configured but has no factory.
      cfgs[id] = it == fs.end() ? EmptyConfig() : it->second->CreateDefaultConfig();
    }
  }
  // Returns the Env so that calls can be chained, as in env.Receivers({...}).Exporters({...}).
  Env& Receivers(const std::vector<std::string>& ids) {
    Configure(receiver_configs, receiver_factories, ids);
    return *this;
  }
  Env& Processors(const std::vector<std::string>& ids) {
    Configure(processor_configs, processor_factories, ids);
    return *this;
  }
  Env& Exporters(const std::vector<std::string>& ids) {
    Configure(exporter_configs, exporter_factories, ids);
    return *this;
  }
  Env& Connectors(const std::vector<std::string>& ids) {
    Configure(connector_configs, connector_factories, ids);
    return *this;
  }

  // Works from the factories and configurations as they stand now, so finish Add and the
  // configuring calls first.
  Settings Make(const pipelines::Config& pipes) const {
    Settings set;
    set.Telemetry.Logger = logger;
    // Metrics and traces go to no-op providers; of the graph's telemetry only the logs can be
    // checked through this Env.
    set.Telemetry.MeterProvider = telemetry::NewNoopMeterProvider();
    set.Telemetry.TracerProvider = telemetry::NewNoopTracerProvider();
    set.BuildInfo = {"kescol", "test collector", "1.2.3"};
    set.ReceiverBuilder = builders::NewReceiver(receiver_configs, receiver_factories);
    set.ProcessorBuilder = builders::NewProcessor(processor_configs, processor_factories);
    set.ExporterBuilder = builders::NewExporter(exporter_configs, exporter_factories);
    set.ConnectorBuilder = builders::NewConnector(connector_configs, connector_factories);
    set.PipelineConfigs = pipes;
    return set;
  }

  // A failed build marks the test as failed and yields a null pointer, so check the result before
  // using it. To test an expected build error, call Build with Make(pipes) directly.
  std::shared_ptr<Graph> MustBuild(const pipelines::Config& pipes) const {
    auto g = Build(Context(), Make(pipes));
    EXPECT_OK(g);
    return g.value_or(nullptr);
  }
};

inline Graph::Impl& In(Graph& g) { return GraphInternals::Of(g); }

// The component node of the kind and component ID (the first such node).
template <class N = ComponentNode>
std::shared_ptr<N> FindNode(Graph& g, NodeKind kind, std::string_view id) {
  for (const auto& [nid, n] : In(g).nodes) {
    if (n->Kind() != kind) continue;
    // The static cast holds only for kinds whose nodes derive from ComponentNode. Capabilities and
    // fan-out nodes derive from Node itself, so their kinds must not be passed; N must likewise
    // fit the kind.
    auto cn = std::static_pointer_cast<ComponentNode>(n);
    if (cn->ComponentID().String() == id) return std::static_pointer_cast<N>(n);
  }
  // Null when nothing matches, so callers should check before dereferencing.
  return nullptr;
}

// Collects each match instead of stopping at the first. Receiver and exporter nodes are identified
// by signal and ID, so an exporter used for traces and metrics gives two nodes; processors are
// identified by pipeline and ID. The rule about kinds and N in FindNode applies here too.
template <class N = ComponentNode>
std::vector<std::shared_ptr<N>> FindNodes(Graph& g, NodeKind kind, std::string_view id) {
  std::vector<std::shared_ptr<N>> out;
  for (const auto& [nid, n] : In(g).nodes) {
    if (n->Kind() != kind) continue;
    auto cn = std::static_pointer_cast<ComponentNode>(n);
    if (cn->ComponentID().String() == id) out.push_back(std::static_pointer_cast<N>(n));
  }
  return out;
}

// The pipeline texts of an instance identity, in order.
inline std::vector<std::string> PipelinesOf(const componentstatus::InstanceIDPtr& inst) {
  std::vector<std::string> out;
  inst->AllPipelineIDs([&](const pipeline::ID& id) {
    out.push_back(id.String());
    return true;
  });
  return out;
}

// Status events as "<id> <status>" in report order.
struct StatusLog {
  std::mutex mu;
  std::vector<std::string> events;
  std::shared_ptr<status::Reporter> reporter;

  // The callback captures this, so the StatusLog must outlive every use of reporter. Errors handed
  // to the second callback are dropped and do not show up in events.
  StatusLog() {
    reporter = status::NewReporter(
        [this](const componentstatus::InstanceIDPtr& id, const componentstatus::EventPtr& ev) {
          // Held while appending, so that reports from different threads cannot corrupt the list
          // that Events() copies.
          std::lock_guard lock(mu);
          events.push_back(id->ComponentID().String() + " " +
                           std::string(componentstatus::StatusString(ev->Status())));
        },
        [](const Error&) {});
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

}  // namespace kes::service::graph::testutil

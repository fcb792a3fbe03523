// The component host: what every component sees of the running collector. The service makes one
// Host per service; extensions get it through the extensions' own wrapper, every pipeline
// component through a HostWrapper that adds the component's instance identity, so that the status
// the component reports reaches the status reporter under that identity. The host also forwards
// every accepted status change to the extensions and hands fatal errors to the collector's run
// loop, and serves the service's zPages.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/component/component.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/component/identifiable.h"
#include "core/component/kind.h"
#include "core/component/telemetry.h"
#include "core/service/extensions/extensions.h"
#include "core/service/hostcapabilities/hostcapabilities.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/graph/graph.h"
#include "core/service/internal/status/status.h"
#include "core/service/internal/zpages/templates.h"

namespace kes::service::graph {

// The service's host. Create it with std::make_shared (the wrappers and the zPages handlers refer
// to it weakly, so that the components and extensions it owns through the graph do not keep it
// alive). The service fills the public fields while it builds itself, before anything starts;
// afterwards they are only read, from any thread. The receiver builder is the one field a running
// service changes (partial receiver reload), so it is reached through Receivers()/SetReceivers().
class Host final : public component::Host,
                   public hostcapabilities::ModuleInfo,
                   public hostcapabilities::ExposeExporters,
                   public hostcapabilities::ComponentFactory,
                   public hostcapabilities::ZPages,
                   public std::enable_shared_from_this<Host> {
 public:
  Host() = default;

  // The collector's hand-off for asynchronous (fatal) errors; Send never waits.
  status::AsyncErrorChannel AsyncErrorChannel;
  std::shared_ptr<builders::ProcessorBuilder> Processors;
  std::shared_ptr<builders::ExporterBuilder> Exporters;
  std::shared_ptr<builders::ConnectorBuilder> Connectors;
  std::shared_ptr<builders::ExtensionBuilder> Extensions;
  hostcapabilities::moduleinfo::ModuleInfos ModuleInfos;
  component::BuildInfo BuildInfo;
  // The pipeline graph, set once it is built.
  std::shared_ptr<Graph> Pipelines;
  // The extensions, set once they are created.
  std::shared_ptr<extensions::Extensions> ServiceExtensions;
  // The service's status reporter. Its change function should call NotifyComponentStatusChange
  // through a weak reference to this host (the host owns the reporter).
  std::shared_ptr<status::Reporter> Reporter;

  // The receiver builder (receiver configurations and factories).
  std::shared_ptr<builders::ReceiverBuilder> Receivers() const;
  void SetReceivers(std::shared_ptr<builders::ReceiverBuilder> receivers);

  // component::Host: a new map of every extension by ID (empty before the extensions exist).
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override;
  // The factory of the type in the builder of the kind ("Receiver", "Processor", "Exporter",
  // "Connector", "Extension"); null for another kind or an unknown type.
  std::shared_ptr<component::Factory> GetFactory(component::Kind kind, const component::Type& type) const override;
  hostcapabilities::moduleinfo::ModuleInfos GetModuleInfos() const override { return ModuleInfos; }
  // The graph's exporters (empty maps per signal before the graph exists).
  hostcapabilities::ExportersBySignal GetExporters() const override;

  // Called by the status reporter, under its lock, for every accepted status change: forwards
  // the event to the extensions that watch component status and, for a FatalError, hands the
  // event's error to the collector's run loop without waiting (while one error is pending, later
  // ones are dropped). Never fails, never blocks on the run loop.
  void NotifyComponentStatusChange(const componentstatus::InstanceIDPtr& source,
                                   const componentstatus::EventPtr& event);

  // Registers "servicez", "pipelinez", "extensionz" and "featurez" under the prefix (joined with
  // "/" and cleaned: "/debug" gives "/debug/servicez", "" gives "servicez").
  void RegisterZPages(hostcapabilities::ZPagesMux& mux, std::string_view path_prefix) override;

  // The service page ("servicez").
  void ZPagesRequest(hostcapabilities::ZPagesResponseWriter& w, const hostcapabilities::ZPagesRequest& r) const;

 private:
  mutable std::mutex receivers_mu_;
  std::shared_ptr<builders::ReceiverBuilder> receivers_;
};

// What a pipeline component is started with: the service's host and the component's instance
// identity. Status reports go to the host's reporter under that identity. The wrapper refers to
// the host weakly; once the host is gone it offers nothing and drops reports.
class HostWrapper final : public component::Host,
                          public componentstatus::Reporter,
                          public hostcapabilities::ModuleInfo,
                          public hostcapabilities::ExposeExporters,
                          public hostcapabilities::ComponentFactory,
                          public hostcapabilities::ZPages {
 public:
  HostWrapper(const std::shared_ptr<graph::Host>& host, componentstatus::InstanceIDPtr instance_id)
      : host_(host), instance_id_(std::move(instance_id)) {}

  // The host, or null once it is gone.
  std::shared_ptr<graph::Host> Host() const { return host_.lock(); }
  const componentstatus::InstanceIDPtr& InstanceID() const { return instance_id_; }

  // Host.Reporter.ReportStatus(InstanceID, event).
  void Report(const componentstatus::EventPtr& event) override;

  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override;
  std::shared_ptr<component::Factory> GetFactory(component::Kind kind, const component::Type& type) const override;
  hostcapabilities::moduleinfo::ModuleInfos GetModuleInfos() const override;
  hostcapabilities::ExportersBySignal GetExporters() const override;
  void RegisterZPages(hostcapabilities::ZPagesMux& mux, std::string_view path_prefix) override;

 private:
  std::weak_ptr<graph::Host> host_;
  componentstatus::InstanceIDPtr instance_id_;
};

// The feature-gate page ("featurez") over the global registry.
void HandleFeaturezRequest(hostcapabilities::ZPagesResponseWriter& w, const hostcapabilities::ZPagesRequest& r);
// Its rows: every gate of the global registry in ID order.
std::vector<zpages::FeatureGateTableRowData> GetFeaturesTableData();

// The "Runtime Info" rows, taken once when the program starts: "StartTimestamp", the runtime the
// program was built with, "OS" and "Arch".
const std::vector<std::pair<std::string, std::string>>& RuntimeInfo();

}  // namespace kes::service::graph

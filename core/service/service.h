// The service: the running form of one resolved configuration. It owns the collector's own
// telemetry (resource, logger, meter and tracer providers), the status reporting of every
// component instance, the pipeline graph and the extensions. The collector creates one service
// per configuration (New), starts it once (Start), may rebuild only changed receivers while it
// runs (UpdateReceivers) and shuts it down once (Shutdown); a full reload builds a new service.
// Validate builds a configuration's pipeline graph without starting anything.
//
// New, Start, UpdateReceivers and Shutdown are called from one thread, one at a time. Status
// events arrive from any thread and are serialised by the status reporter; an accepted
// FatalError is handed to the collector through Settings::AsyncErrorChannel without waiting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/confmap/confmap.h"
#include "core/connector/connector.h"
#include "core/exporter/exporter.h"
#include "core/extension/extension.h"
#include "core/extension/extensioncapabilities/extensioncapabilities.h"
#include "core/log/logger.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"
#include "core/processor/processor.h"
#include "core/receiver/receiver.h"
#include "core/service/extensions/extensions.h"
#include "core/service/hostcapabilities/hostcapabilities.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/status/status.h"
#include "core/service/pipelines/config.h"
#include "core/service/telemetry/factory.h"

namespace kes::service {

// What a service is built from; the collector fills it.
struct Settings {
  component::BuildInfo BuildInfo;
  // The snapshot offered to the extensions at start; may be absent.
  std::optional<extensioncapabilities::ConfigSnapshot> ConfigSnapshot;
  // The whole effective configuration; read only to make a snapshot when ConfigSnapshot is absent.
  std::optional<confmap::Conf> CollectorConf;

  builders::Configs ReceiversConfigs;
  builders::Factories<receiver::Factory> ReceiversFactories;
  builders::Configs ProcessorsConfigs;
  builders::Factories<processor::Factory> ProcessorsFactories;
  builders::Configs ExportersConfigs;
  builders::Factories<exporter::Factory> ExportersFactories;
  builders::Configs ConnectorsConfigs;
  builders::Factories<connector::Factory> ConnectorsFactories;
  builders::Configs ExtensionsConfigs;
  builders::Factories<extension::Factory> ExtensionsFactories;

  // The module providing each component type, per kind; handed to the host.
  hostcapabilities::moduleinfo::ModuleInfos ModuleInfos;

  // The collector's hand-off for asynchronous (fatal) errors; copies share one channel. The
  // collector keeps its own copy and receives from it.
  status::AsyncErrorChannel AsyncErrorChannel;

  // Options applied after those the telemetry factory passes when the logger is built.
  std::vector<logcore::Option> LoggingOptions;
  // Builds the structured logger; logcore::Build when unset.
  logcore::BuildFunc BuildZapLogger;

  // Required.
  std::shared_ptr<const servicetelemetry::Factory> TelemetryFactory;
};

// service::telemetry: the telemetry factory's own configuration record, held type-erased and
// passed unchanged to every telemetry factory call. Decoding, encoding and validation go to the
// record.
class TelemetryConfig {
 public:
  TelemetryConfig() = default;
  TelemetryConfig(component::ConfigPtr cfg) : cfg_(std::move(cfg)) {}  // NOLINT: implicit by design

  const component::ConfigPtr& get() const { return cfg_; }
  component::Config& operator*() const { return *cfg_; }
  component::Config* operator->() const { return cfg_.get(); }
  explicit operator bool() const { return cfg_ != nullptr; }

  // Decodes over the record; "service::telemetry has no configuration record" without one.
  Error Unmarshal(confmap::Conf& conf);
  Error Marshal(confmap::Conf& conf) const;
  Error Validate() const;

 private:
  component::ConfigPtr cfg_;
};

// The service section of the configuration.
struct Config {
  TelemetryConfig Telemetry;
  // The extensions that run, in order.
  extensions::Config Extensions;
  pipelines::Config Pipelines;

  template <class V>
  void Visit(V& v) {
    v("telemetry", Telemetry);
    v("extensions", Extensions, confmap::kOmitEmpty);
    v("pipelines", Pipelines);
  }
};

// The set of receiver IDs whose configuration changed (partial reload).
using ChangedReceivers = std::set<component::ID>;

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the extensions, offers them the configuration snapshot, starts every pipeline
  // component and tells the extensions the pipelines are ready. Returns at the first failure
  // ("failed to start extensions: <cause>", "cannot start pipelines: <cause>" or a notification's error);
  // what started stays started until Shutdown, which the caller still calls.
  Error Start(const Context& ctx);

  // Stops everything, each step running whatever failed before: pipelines not ready, pipeline
  // components, extensions, then the tracer provider, the meter provider and the logger. The
  // failures are joined with "; ".
  Error Shutdown(const Context& ctx);

  // Rebuilds, in the running graph, only the receivers that changed, were added or were removed
  // (partial reload). Returns the graph's error unchanged.
  Error UpdateReceivers(const Context& ctx, const ChangedReceivers& changed, const builders::Configs& receiver_configs,
                        const builders::Factories<receiver::Factory>& receiver_factories,
                        const pipelines::Config& pipeline_configs);

  // The service's logger: the one its components derive from.
  const log::Logger& Logger() const;
  // The telemetry settings given to the graph and the extensions.
  const component::TelemetrySettings& TelemetrySettings() const;

 private:
  friend Result<std::unique_ptr<Service>> New(const Context&, const Settings&, const Config&);
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the service: its telemetry (resource, logger, meter and tracer providers, through the
// telemetry factory), the status reporter, the pipeline graph, the extensions and the process
// metrics. Nothing is started. On failure no service is returned, and what was created is
// released (providers and logger shut down, the error logged once the logger exists).
Result<std::unique_ptr<Service>> New(const Context& ctx, const Settings& set, const Config& cfg);

// Checks a configuration by building its pipeline graph with telemetry that records nothing; the
// components are created but never started. Extensions and telemetry are not looked at.
Error Validate(const Context& ctx, const Settings& set, const Config& cfg);

// Whether a partial receiver reload may be tried: both service.partialReload and
// service.partialReloadReceivers are on.
bool ReceiverPartialReloadEnabled();

}  // namespace kes::service

/*
 * Builds a service host around a small traces graph and starts one extension against it.
 * StartExtension gets the host from NewHost, creates an extensions manager for the single
 * extension, and attaches that manager to the host before starting it. The host and the manager
 * are shared pointers, so the returned struct and the host refer to the same manager.
 */
#include "core/service/servicetest/servicetest.h"

#include <utility>

#include "core/log/core.h"
#include "core/log/logger.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/graph/graph.h"
#include "core/service/internal/graph/host.h"
#include "core/service/internal/testcomponents/testcomponents.h"

namespace kes::service::servicetest {

namespace {

// The service's host with one traces pipeline; null when the pipelines cannot be built.
std::shared_ptr<graph::Host> NewHost(const component::BuildInfo& info) {
  auto host = std::make_shared<graph::Host>();
  auto rf = testcomponents::NewExampleReceiverFactory();
  auto ef = testcomponents::NewExampleExporterFactory();
  // These IDs key the default configs below and are repeated in the pipeline's lists, so both
  // places must use the same values.
  const auto rid = component::MustNewID("examplereceiver");
  const auto eid = component::MustNewID("exampleexporter");
  graph::Settings set;
  set.Telemetry.Logger = log::Logger(log::NewNopCore());
  set.Telemetry.MeterProvider = telemetry::NewNoopMeterProvider();
  set.Telemetry.TracerProvider = telemetry::NewNoopTracerProvider();
  set.BuildInfo = info;
  // Configs are keyed by component ID, factories by component type.
  set.ReceiverBuilder = builders::NewReceiver({{rid, rf->CreateDefaultConfig()}}, {{rf->Type(), rf}});
  set.ProcessorBuilder = builders::NewProcessor({}, {});
  set.ExporterBuilder = builders::NewExporter({{eid, ef->CreateDefaultConfig()}}, {{ef->Type(), ef}});
  set.ConnectorBuilder = builders::NewConnector({}, {});
  pipelines::PipelineConfig pc;
  pc.Receivers = {rid};
  pc.Exporters = {eid};
  set.PipelineConfigs[pipeline::NewID(pipeline::SignalTraces)] = pc;
  auto g = graph::Build(Context(), set);
  // The build error is reduced to null here, and StartExtension turns null into its own message.
  if (!g.ok()) return nullptr;
  host->Pipelines = std::move(g).value();
  host->BuildInfo = set.BuildInfo;
  return host;
}

}  // namespace

Result<StartedExtension> StartExtension(const Context& ctx, component::TelemetrySettings telemetry,
                                        const component::BuildInfo& info, const component::ID& id,
                                        component::ConfigPtr cfg, std::shared_ptr<extension::Factory> factory) {
  auto host = NewHost(info);
  if (!host) return NewError("cannot build the service's pipelines");
  extensions::Settings set;
  set.Telemetry = std::move(telemetry);
  set.BuildInfo = info;
  set.Extensions = builders::NewExtension({{id, std::move(cfg)}}, {{factory->Type(), factory}});
  auto exts = extensions::New(ctx, set, {id});
  if (!exts.ok()) return exts.error();
  // Attached before Start, so the host already carries the manager when the extension receives it.
  host->ServiceExtensions = *exts;
  // The extension pointer stays null until Start has succeeded.
  StartedExtension started{host, *exts, nullptr};
  if (Error err = started.extensions->Start(ctx, host)) return err;
  started.extension = started.extensions->GetExtensions()[id];
  return started;
}

}  // namespace kes::service::servicetest

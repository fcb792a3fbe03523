// Test helpers shared by the unit tests and the page server of the browser test: a recording
// tracer provider that takes span processors and counts them, the service's host with a built
// traces pipeline, and a host that offers nothing.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/extension/zpagesextension/zpagesextension.h"
#include "core/internal/log/core.h"
#include "core/internal/log/logger.h"
#include "core/internal/telemetryapi/metric.h"
#include "core/internal/telemetryapi/trace.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"
#include "core/extension/zpagesextension/factory.h"
#include "core/service/extensions/extensions.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/graph/graph.h"
#include "core/service/internal/graph/host.h"
#include "core/service/internal/testcomponents/testcomponents.h"

namespace kes::zpagesextension::testutil {

// Hands ended spans to the span processors registered while it runs.
class FanOut final : public sdktrace::SpanProcessor {
 public:
  void OnEnd(const sdktrace::SpanData& span) override {
    std::vector<std::shared_ptr<sdktrace::SpanProcessor>> ps;
    {
      std::lock_guard lock(mu);
      ps = processors;
    }
    for (const auto& p : ps) p->OnEnd(span);
  }
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

  std::mutex mu;
  std::vector<std::shared_ptr<sdktrace::SpanProcessor>> processors;
};

// A recording tracer provider that takes span processors.
class RegisteringProvider final : public telemetry::TracerProvider, public RegisterableTracerProvider {
 public:
  RegisteringProvider() : fanout_(std::make_shared<FanOut>()), sdk_(MakeSDK(fanout_)) {}
  std::shared_ptr<telemetry::Tracer> Tracer(std::string_view name,
                                            const std::vector<telemetry::TracerOption>& opts) override {
    return sdk_->Tracer(name, opts);
  }
  void RegisterSpanProcessor(std::shared_ptr<sdktrace::SpanProcessor> sp) override {
    std::lock_guard lock(fanout_->mu);
    fanout_->processors.push_back(std::move(sp));
  }
  Error UnregisterSpanProcessor(const std::shared_ptr<sdktrace::SpanProcessor>& sp) override {
    {
      std::lock_guard lock(fanout_->mu);
      if (std::erase(fanout_->processors, sp) == 0) return Error();
    }
    return sp->Shutdown(Context());
  }
  size_t Registered() {
    std::lock_guard lock(fanout_->mu);
    return fanout_->processors.size();
  }

 private:
  static std::shared_ptr<sdktrace::TracerProvider> MakeSDK(std::shared_ptr<FanOut> f) {
    sdktrace::TracerProviderOptions o;
    o.processors.push_back(std::move(f));
    return std::make_shared<sdktrace::TracerProvider>(std::move(o));
  }
  std::shared_ptr<FanOut> fanout_;
  std::shared_ptr<sdktrace::TracerProvider> sdk_;
};

// The service's host with a traces pipeline (examplereceiver -> exampleexporter) and build
// information that needs escaping; null when the graph cannot be built.
inline std::shared_ptr<service::graph::Host> ServiceHost() {
  namespace tc = service::testcomponents;
  namespace b = service::builders;
  auto host = std::make_shared<service::graph::Host>();
  auto rf = tc::NewExampleReceiverFactory();
  auto ef = tc::NewExampleExporterFactory();
  const auto rid = component::MustNewID("examplereceiver");
  const auto eid = component::MustNewID("exampleexporter");
  service::graph::Settings set;
  set.Telemetry.Logger = log::Logger(log::NewNopCore());
  set.Telemetry.MeterProvider = telemetry::NewNoopMeterProvider();
  set.Telemetry.TracerProvider = telemetry::NewNoopTracerProvider();
  set.BuildInfo = {"kescol", "<b>collector</b>", "1.2.3"};
  set.ReceiverBuilder = b::NewReceiver({{rid, rf->CreateDefaultConfig()}}, {{rf->Type(), rf}});
  set.ProcessorBuilder = b::NewProcessor({}, {});
  set.ExporterBuilder = b::NewExporter({{eid, ef->CreateDefaultConfig()}}, {{ef->Type(), ef}});
  set.ConnectorBuilder = b::NewConnector({}, {});
  service::pipelines::PipelineConfig pc;
  pc.Receivers = {rid};
  pc.Exporters = {eid};
  set.PipelineConfigs[pipeline::NewID(pipeline::SignalTraces)] = pc;
  auto g = service::graph::Build(Context(), set);
  if (!g.ok()) return nullptr;
  host->Pipelines = *g;
  host->BuildInfo = set.BuildInfo;
  return host;
}

// A host that offers nothing beyond the extensions.
class BareHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
};

// The zPages extension run as the service runs it: created by the extensions manager (which hands it
// telemetry wrapped with its attributes) and started with the extensions' host wrapper over the
// service's host.
struct ManagedZPages {
  std::shared_ptr<service::graph::Host> host;
  std::shared_ptr<service::extensions::Extensions> extensions;
  std::shared_ptr<zpagesExtension> zpages;

  Error Shutdown() { return extensions ? extensions->Shutdown(Context()) : Error(); }
};

inline Result<ManagedZPages> StartManaged(const Config& cfg, component::TelemetrySettings telemetry) {
  ManagedZPages m;
  m.host = ServiceHost();
  if (!m.host) return NewError("cannot build the service's pipelines");
  const auto id = component::MustNewID("zpages");
  auto factory = NewFactory();
  service::extensions::Settings set;
  set.Telemetry = std::move(telemetry);
  set.BuildInfo = m.host->BuildInfo;
  set.Extensions = service::builders::NewExtension({{id, confmap::NewConfig(Config(cfg))}}, {{factory->Type(), factory}});
  auto exts = service::extensions::New(Context(), set, {id});
  if (!exts.ok()) return exts.error();
  m.extensions = *exts;
  m.host->ServiceExtensions = m.extensions;
  if (Error err = m.extensions->Start(Context(), m.host)) return err;
  auto all = m.extensions->GetExtensions();
  m.zpages = std::dynamic_pointer_cast<zpagesExtension>(all[id]);
  if (!m.zpages) return NewError("the zpages extension is not a zpagesExtension");
  return m;
}

}  // namespace kes::zpagesextension::testutil

// The cost per batch of the pipeline graph's edges: a batch handed by a receiver to its next
// consumer travels through the observing wrappers, the capabilities and fan-out nodes, a
// pass-through processor and the reference-counting wrappers to an exporter that drops it.
// Measured with the gate "telemetry.newPipelineTelemetry" off and on (on: with a no-op meter
// provider, and with the metric SDK behind a manual reader with and without the views that drop
// the size counters), against the same components wired by
// hand and against a bare consumer call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "core/base/context.h"
#include "core/confmap/config_interface.h"
#include "core/consumer/consumer.h"
#include "core/exporter/exporter.h"
#include "core/featuregate/registry.h"
#include "core/log/logger.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/internal/telemetrysdk/sdkmetric/provider.h"
#include "core/internal/telemetrysdk/sdkmetric/reader.h"
#include "core/pdata/ptrace/traces.h"
#include "core/receiver/receiver.h"
#include "core/service/internal/builders/builders.h"
#include "core/service/internal/graph/graph.h"
#include "core/service/internal/metadata/feature_gates.h"
#include "core/service/internal/obsconsumer/obsconsumer.h"
#include "core/service/internal/testcomponents/testcomponents.h"

namespace {

using namespace kes;
using namespace kes::service;

using benchdata::MakeTraces;

// Sets the gate for the life of the object and restores it after.
class GateSetting {
 public:
  explicit GateSetting(bool on)
      : id_(metadata::TelemetryNewPipelineTelemetryFeatureGate().ID()),
        was_(metadata::TelemetryNewPipelineTelemetryFeatureGate().IsEnabled()) {
    featuregate::GlobalRegistry().Set(id_, on).IgnoreError();
  }
  ~GateSetting() { featuregate::GlobalRegistry().Set(id_, was_).IgnoreError(); }

 private:
  std::string id_;
  bool was_;
};

// 0: no-op meter provider; 1: the metric SDK recording every edge counter; 2: the SDK with the
// views the service installs below the detailed telemetry level, which drop the size counters
// (so the edges never compute a batch's encoded size).
enum MeterKind : int64_t { kNoopMeter = 0, kSdkMeter = 1, kSdkNoSizeMeter = 2 };

std::shared_ptr<telemetry::MeterProvider> NewMeterProvider(int64_t kind) {
  if (kind == kNoopMeter) return telemetry::NewNoopMeterProvider();
  std::vector<sdkmetric::View> views;
  if (kind == kSdkNoSizeMeter) {
    for (const char* name : {"kescol.*.consumed.size", "kescol.*.produced.size"}) {
      sdkmetric::View v;
      v.selector.instrument_name = name;
      v.stream.aggregation = sdkmetric::Aggregation::Drop();
      views.push_back(std::move(v));
    }
  }
  auto mp = sdkmetric::NewMeterProvider(
      sdkmetric::MeterProviderOptions{{}, {std::make_shared<sdkmetric::ManualReader>()}, std::move(views)});
  if (!mp.ok()) return nullptr;
  return *mp;
}

// An exporter that drops every batch: the bare consumer at the end of every pipeline.
class DropExporter final : public exporter::Traces {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& td) override {
    benchmark::DoNotOptimize(td.ResourceSpans().Len());
    return Error();
  }
};

// A receiver that does nothing by itself; the benchmark pushes through the consumer it was given.
class IdleReceiver final : public receiver::Traces {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

component::ConfigPtr EmptyConfig() { return confmap::NewConfig(testcomponents::ExampleReceiverConfig{}); }

component::ID CID(std::string_view text) {
  component::ID id;
  id.UnmarshalText(text).IgnoreError();
  return id;
}

pipeline::ID PID(std::string_view text) {
  pipeline::ID id;
  id.UnmarshalText(text).IgnoreError();
  return id;
}

// A graph of `pipelines` traces pipelines that share one receiver; pipeline i runs through
// `processors` example processors to its own exporter. The receiver's next consumer is kept.
struct BuiltGraph {
  std::shared_ptr<graph::Graph> g;
  std::shared_ptr<consumer::Traces> entry;
  std::shared_ptr<telemetry::MeterProvider> meter;
  Error err;
};

BuiltGraph BuildGraph(int pipelines, int processors, int64_t meter_kind) {
  BuiltGraph out;
  auto entry = std::make_shared<std::shared_ptr<consumer::Traces>>();
  auto rf = receiver::NewFactory(
      component::MustNewType("benchreceiver"), EmptyConfig,
      {receiver::WithTraces(
          [entry](const Context&, const receiver::Settings&, const component::ConfigPtr&,
                  std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<receiver::Traces>> {
            *entry = std::move(next);
            return std::shared_ptr<receiver::Traces>(std::make_shared<IdleReceiver>());
          },
          component::StabilityLevelBeta)});
  auto ef = exporter::NewFactory(
      component::MustNewType("dropexporter"), EmptyConfig,
      {exporter::WithTraces(
          [](const Context&, const exporter::Settings&,
             const component::ConfigPtr&) -> Result<std::shared_ptr<exporter::Traces>> {
            return std::shared_ptr<exporter::Traces>(std::make_shared<DropExporter>());
          },
          component::StabilityLevelBeta)});
  auto pf = testcomponents::NewExampleProcessorFactory();

  builders::Configs rcfg, pcfg, ecfg;
  rcfg[CID("benchreceiver")] = rf->CreateDefaultConfig();
  pipelines::Config pipes;
  for (int p = 0; p < pipelines; ++p) {
    pipelines::PipelineConfig pc;
    pc.Receivers.push_back(CID("benchreceiver"));
    for (int i = 0; i < processors; ++i) {
      auto id = CID("exampleprocessor/" + std::to_string(i));
      pcfg[id] = pf->CreateDefaultConfig();
      pc.Processors.push_back(id);
    }
    auto eid = CID("dropexporter/" + std::to_string(p));
    ecfg[eid] = ef->CreateDefaultConfig();
    pc.Exporters.push_back(eid);
    pipes[PID("traces/" + std::to_string(p))] = pc;
  }

  graph::Settings set;
  set.Telemetry.Logger = log::NewNop();
  out.meter = NewMeterProvider(meter_kind);
  set.Telemetry.MeterProvider = out.meter;
  set.Telemetry.TracerProvider = telemetry::NewNoopTracerProvider();
  set.BuildInfo = {"kescol", "bench collector", "0.0.0"};
  set.ReceiverBuilder = builders::NewReceiver(rcfg, {{rf->Type(), rf}});
  set.ProcessorBuilder = builders::NewProcessor(pcfg, {{pf->Type(), pf}});
  set.ExporterBuilder = builders::NewExporter(ecfg, {{ef->Type(), ef}});
  set.ConnectorBuilder = builders::NewConnector({}, {});
  set.PipelineConfigs = pipes;
  auto g = graph::Build(Context(), set);
  if (g.ok()) {
    out.g = std::move(*g);
  } else {
    out.err = g.error();
  }
  out.entry = *entry;
  if (!out.err && !out.entry) out.err = NewError("the receiver got no consumer");
  return out;
}

void PushBatches(benchmark::State& state, consumer::Traces& c, int spans) {
  const ptrace::Traces td = MakeTraces(spans);
  const Context ctx;
  for (auto _ : state) {
    Error e = c.ConsumeTraces(ctx, td);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// Baselines.

// One virtual call into the exporter.
void BM_Bare_Exporter(benchmark::State& state) {
  auto exp = std::make_shared<DropExporter>();
  PushBatches(state, *exp, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Bare_Exporter)->ArgName("spans")->Arg(10)->Arg(100);

// The processors of the graph's pipeline wired straight to the exporter, no graph wrappers.
void BM_Bare_ProcessorChain(benchmark::State& state) {
  std::shared_ptr<consumer::Traces> next = std::make_shared<DropExporter>();
  for (int i = 0; i < state.range(1); ++i) {
    testcomponents::Next n;
    n.traces = next;
    next = std::make_shared<testcomponents::ExampleProcessor>(n, false);
  }
  PushBatches(state, *next, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Bare_ProcessorChain)->ArgNames({"spans", "procs"})->Args({10, 1})->Args({100, 1})->Args({10, 3});

// ---------------------------------------------------------------------------------------------
// One observing wrapper in front of the exporter. Args: spans, gate, meter (MeterKind).

void BM_ObsConsumer(benchmark::State& state) {
  GateSetting gate(state.range(1) != 0);
  auto mp = NewMeterProvider(state.range(2));
  auto meter = mp->Meter("io.kescol.bench");
  auto items = meter->Int64Counter("kescol.receiver.produced.items");
  auto size = meter->Int64Counter("kescol.receiver.produced.size");
  if (!items.ok() || !size.ok()) {
    state.SkipWithError("no counters");
    return;
  }
  auto c = obsconsumer::NewTraces(std::make_shared<DropExporter>(),
                                  obsconsumer::Settings{*items, *size, log::NewNop()});
  PushBatches(state, *c, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ObsConsumer)
    ->ArgNames({"spans", "gate", "meter"})
    ->Args({10, 0, 0})
    ->Args({10, 1, 0})
    ->Args({10, 1, 1})
    ->Args({10, 1, 2})
    ->Args({100, 0, 0})
    ->Args({100, 1, 0})
    ->Args({100, 1, 1})
    ->Args({100, 1, 2});

// ---------------------------------------------------------------------------------------------
// Whole graphs. Args: spans, pipelines, processors per pipeline, gate, meter (MeterKind).

void BM_Graph(benchmark::State& state) {
  GateSetting gate(state.range(3) != 0);
  BuiltGraph bg = BuildGraph(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), state.range(4));
  if (bg.err) {
    state.SkipWithError(bg.err.Message().c_str());
    return;
  }
  PushBatches(state, *bg.entry, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Graph)
    ->ArgNames({"spans", "pipes", "procs", "gate", "meter"})
    ->Args({10, 1, 1, 0, 0})
    ->Args({10, 1, 1, 0, 2})
    ->Args({10, 1, 1, 1, 0})
    ->Args({10, 1, 1, 1, 1})
    ->Args({10, 1, 1, 1, 2})
    ->Args({100, 1, 1, 0, 0})
    ->Args({100, 1, 1, 1, 0})
    ->Args({100, 1, 1, 1, 1})
    ->Args({100, 1, 1, 1, 2})
    ->Args({10, 1, 3, 0, 0})
    ->Args({10, 1, 3, 1, 2})
    ->Args({10, 2, 1, 0, 0})
    ->Args({10, 2, 1, 1, 2});

}  // namespace

BENCHMARK_MAIN();

// The span metrics connector's aggregation against decoding the same spans with our OTLP codec:
// spans per second through ConsumeTraces (series found by key, counts and histograms updated) next
// to spans per second of protobuf decoding, the step every span has already paid for on arrival.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_data.h"
#include "collection/connector/spanmetricsconnector/factory.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace {

using namespace kes;

constexpr int kSpans = 10000;

class NopMetrics final : public consumer::Metrics {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) override { return Error(); }
};

std::shared_ptr<connector::Traces> NewConnector(const std::string& yaml) {
  auto f = spanmetricsconnector::NewFactory();
  spanmetricsconnector::Config typed = confmap::ConfigAs<spanmetricsconnector::Config>(*f->CreateDefaultConfig());
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*confmap::ParseYAML(yaml));
  if (conf.Unmarshal(typed)) return nullptr;
  connector::Settings set;
  set.ID = component::MustNewID("span_metrics");
  auto c = f->CreateTracesToMetrics(Context(), set, confmap::NewConfig(std::move(typed)),
                                    std::make_shared<NopMetrics>());
  return c.ok() ? *c : nullptr;
}

void Consume(benchmark::State& state, const std::string& yaml) {
  auto c = NewConnector(yaml);
  if (!c) {
    state.SkipWithError("create failed");
    return;
  }
  const ptrace::Traces td = benchdata::MakeTraces(kSpans);
  for (auto _ : state) {
    if (c->ConsumeTraces(Context(), td)) state.SkipWithError("consume failed");
  }
  state.SetItemsProcessed(state.iterations() * kSpans);
}

void BM_Consume_Default(benchmark::State& s) { Consume(s, "{}"); }
void BM_Consume_Dimensions(benchmark::State& s) {
  Consume(s, "dimensions: [{name: http.method}, {name: http.status_code}]");
}
void BM_Consume_Exponential(benchmark::State& s) { Consume(s, "histogram: {exponential: {}}"); }

void BM_DecodeTraces(benchmark::State& state) {
  const std::string bytes = *ptrace::ProtoMarshaler().MarshalTraces(benchdata::MakeTraces(kSpans));
  ptrace::ProtoUnmarshaler u;
  for (auto _ : state) {
    auto td = u.UnmarshalTraces(bytes);
    if (!td.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(td);
  }
  state.SetItemsProcessed(state.iterations() * kSpans);
}

BENCHMARK(BM_Consume_Default)->Name("SpanMetrics10k/consume")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Consume_Dimensions)->Name("SpanMetrics10k/consume_two_dimensions")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Consume_Exponential)->Name("SpanMetrics10k/consume_exponential")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTraces)->Name("SpanMetrics10k/decode_otlp_proto")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The span metrics connector's aggregation against decoding the same spans with our OTLP codec:
// spans per second through ConsumeTraces (series found by key, counts and histograms updated) next
// to spans per second of protobuf decoding, the step every span has already paid for on arrival;
// one caller and eight callers on one connector. The cardinality pair feeds 1 M and 10 M spans of
// distinct names through a connector with aggregation_cardinality_limit and reports the series
// its final flush holds and the resident memory after each run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override {
    // The points of the calls metric: one per series the store holds.
    int64_t points = 0;
    for (int64_t r = 0; r < md.ResourceMetrics().Len(); ++r) {
      auto sms = md.ResourceMetrics().At(r).ScopeMetrics();
      for (int64_t s = 0; s < sms.Len(); ++s) {
        auto ms = sms.At(s).Metrics();
        for (int64_t m = 0; m < ms.Len(); ++m) {
          if (ms.At(m).Name().ends_with(".calls")) points += ms.At(m).Sum().DataPoints().Len();
        }
      }
    }
    last_calls_points.store(points, std::memory_order_relaxed);
    return Error();
  }
  std::atomic<int64_t> last_calls_points{0};
};

std::shared_ptr<connector::Traces> NewConnector(const std::string& yaml,
                                                std::shared_ptr<NopMetrics> next = std::make_shared<NopMetrics>()) {
  auto f = spanmetricsconnector::NewFactory();
  spanmetricsconnector::Config typed = confmap::ConfigAs<spanmetricsconnector::Config>(*f->CreateDefaultConfig());
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*confmap::ParseYAML(yaml));
  if (conf.Unmarshal(typed)) return nullptr;
  connector::Settings set;
  set.ID = component::MustNewID("span_metrics");
  auto c = f->CreateTracesToMetrics(Context(), set, confmap::NewConfig(std::move(typed)),
                                    std::move(next));
  return c.ok() ? *c : nullptr;
}

// CPU seconds per million spans, from the benchmark's own CPU time.
void ReportCPUPerMillion(benchmark::State& state, int64_t spans) {
  state.SetItemsProcessed(spans);
  state.counters["cpu_s_per_M_spans"] =
      benchmark::Counter(static_cast<double>(spans) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One connector shared by every thread of a run; thread 0 makes it before the first iteration
// (the loop's start is a barrier for all threads) and drops it after the last.
std::shared_ptr<connector::Traces> g_shared;
const ptrace::Traces* g_traces = nullptr;

void Consume(benchmark::State& state, const std::string& yaml) {
  if (state.thread_index() == 0) {
    g_shared = NewConnector(yaml);
    static const ptrace::Traces td = benchdata::MakeTraces(kSpans);
    g_traces = &td;
  }
  for (auto _ : state) {
    if (!g_shared) {
      state.SkipWithError("create failed");
      break;
    }
    if (g_shared->ConsumeTraces(Context(), *g_traces)) state.SkipWithError("consume failed");
  }
  ReportCPUPerMillion(state, state.iterations() * kSpans);
  if (state.thread_index() == 0) g_shared.reset();
}

void BM_Consume_Default(benchmark::State& s) { Consume(s, "{}"); }
void BM_Consume_Dimensions(benchmark::State& s) {
  Consume(s, "dimensions: [{name: http.method}, {name: http.status_code}]");
}
void BM_Consume_Exponential(benchmark::State& s) { Consume(s, "histogram: {exponential: {}}"); }

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// range(0) spans of distinct names (so distinct series keys) in batches of 10,000, through a
// connector limited to 1,000 series; after Shutdown's final flush, the series it held and the
// resident memory. The store is bounded, so 10 M spans should leave about the memory 1 M leaves.
void BM_Cardinality(benchmark::State& state) {
  constexpr int64_t kLimit = 1000;
  const int64_t total = state.range(0);
  ptrace::Traces batch = benchdata::MakeTraces(kSpans);
  auto spans = batch.ResourceSpans().At(0).ScopeSpans().At(0).Spans();
  for (auto _ : state) {
    auto next = std::make_shared<NopMetrics>();
    auto c = NewConnector("aggregation_cardinality_limit: " + std::to_string(kLimit), next);
    if (!c || c->Start(Context(), nullptr)) {
      state.SkipWithError("create failed");
      break;
    }
    for (int64_t done = 0; done < total; done += kSpans) {
      for (int64_t i = 0; i < spans.Len(); ++i) spans.At(i).SetName("op-" + std::to_string(done + i));
      if (c->ConsumeTraces(Context(), batch)) state.SkipWithError("consume failed");
    }
    if (c->Shutdown(Context())) state.SkipWithError("shutdown failed");
    state.counters["series"] = static_cast<double>(next->last_calls_points.load());
    state.counters["series_limit"] = static_cast<double>(kLimit + 1);
    state.counters["rss_MiB"] = static_cast<double>(ResidentBytes()) / (1 << 20);
  }
  ReportCPUPerMillion(state, state.iterations() * total);
}

void BM_DecodeTraces(benchmark::State& state) {
  const std::string bytes = *ptrace::ProtoMarshaler().MarshalTraces(benchdata::MakeTraces(kSpans));
  ptrace::ProtoUnmarshaler u;
  for (auto _ : state) {
    auto td = u.UnmarshalTraces(bytes);
    if (!td.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(td);
  }
  ReportCPUPerMillion(state, state.iterations() * kSpans);
}

BENCHMARK(BM_Consume_Default)->Name("SpanMetrics10k/consume")->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Consume_Dimensions)->Name("SpanMetrics10k/consume_two_dimensions")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Consume_Exponential)->Name("SpanMetrics10k/consume_exponential")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTraces)->Name("SpanMetrics10k/decode_otlp_proto")->Unit(benchmark::kMillisecond);
// 1 M first, then 10 M in the same process: the second run's resident memory includes the first's
// high-water mark of the allocator, so equal figures mean the store did not grow.
BENCHMARK(BM_Cardinality)->Name("SpanMetricsCardinality/spans")->Arg(1000000)->Arg(10000000)->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

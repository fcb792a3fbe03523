// The cumulative-to-delta processor on 10k monotonic cumulative sum points (100 metrics of 100
// streams each, three point attributes) against a bare loop that builds the same stream keys and
// does one hash-table lookup per point: points per second of the conversion next to the least any
// keyed per-stream memory costs. Both walk a freshly built batch per iteration (the building is not
// timed: the processor rewrites its batch in place), so both start from the same cache state.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "collection/processor/cumulativetodeltaprocessor/config.h"
#include "collection/processor/cumulativetodeltaprocessor/cumulative_to_delta_processor.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/metadata/metadata.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/identity.h"
#include "core/base/clock.h"
#include "core/component/telemetry.h"
#include "core/log/logger.h"
#include "core/pdata/pmetric/metrics.h"

namespace {

using namespace kes;
namespace c2d = kes::cumulativetodeltaprocessor;

constexpr int kMetrics = 100;
constexpr int kStreams = 100;
constexpr int kPoints = kMetrics * kStreams;

pmetric::Metrics MakeSums(int64_t value) {
  auto md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("service.name", "checkout");
  rm.Resource().Attributes().PutStr("host.name", "node-1");
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("kescol/bench");
  for (int m = 0; m < kMetrics; ++m) {
    auto metric = sm.Metrics().AppendEmpty();
    metric.SetName("http.server.requests." + std::to_string(m));
    metric.SetUnit("{request}");
    auto sum = metric.SetEmptySum();
    sum.SetIsMonotonic(true);
    sum.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
    for (int s = 0; s < kStreams; ++s) {
      auto dp = sum.DataPoints().AppendEmpty();
      dp.SetStartTimestamp(pcommon::Timestamp(1'000'000'000));
      dp.SetTimestamp(pcommon::Timestamp(2'000'000'000 + value));
      dp.SetIntValue(value + s);
      dp.Attributes().PutStr("http.route", "/api/" + std::to_string(s));
      dp.Attributes().PutInt("http.status_code", 200 + s % 5);
      dp.Attributes().PutStr("http.method", s % 2 ? "GET" : "POST");
    }
  }
  return md;
}

void BM_Processor(benchmark::State& state) {
  c2d::Config cfg;
  cfg.InitialValue = c2d::tracking::InitialValue::kKeep;
  auto tb = c2d::metadata::NewTelemetryBuilder(component::TelemetrySettings{});
  auto p = c2d::CumulativeToDeltaProcessor::New(cfg, log::NewNop(), *tb, SystemClock());
  if (!p.ok()) {
    state.SkipWithError("create failed");
    return;
  }
  int64_t round = 0;
  (void)(*p)->ProcessMetrics(Context(), MakeSums(round));  // every stream known from here on
  for (auto _ : state) {
    state.PauseTiming();
    auto md = MakeSums(++round);
    state.ResumeTiming();
    auto out = (*p)->ProcessMetrics(Context(), md);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  (void)(*p)->Shutdown(Context());
}

// The same walk and the same keys, one lookup per point in a table that already holds them.
void BM_BareKeyLookup(benchmark::State& state) {
  auto md = MakeSums(0);
  std::unordered_map<std::string, int64_t> table;
  std::string key;
  auto walk = [&](auto&& per_key) {
    for (auto [i, rm] : md.ResourceMetrics().All()) {
      for (auto [j, sm] : rm.ScopeMetrics().All()) {
        for (auto [k, m] : sm.Metrics().All()) {
          c2d::tracking::MetricIdentity id{.Resource = rm.Resource(),
                                           .Scope = sm.Scope(),
                                           .Type = m.Type(),
                                           .Monotonic = true,
                                           .Name = m.Name(),
                                           .Unit = m.Unit()};
          for (auto [l, dp] : m.Sum().DataPoints().All()) {
            id.StartTime = dp.StartTimestamp().AsUint64();
            id.Attributes = dp.Attributes();
            id.ValueType = dp.ValueType();
            key.clear();
            id.Write(key);
            per_key(key, dp);
          }
        }
      }
    }
  };
  walk([&](const std::string& k, pmetric::NumberDataPoint dp) { table[k] = dp.IntValue(); });
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    md = MakeSums(++round);
    state.ResumeTiming();
    int64_t total = 0;
    walk([&](const std::string& k, pmetric::NumberDataPoint dp) { total += dp.IntValue() - table.find(k)->second; });
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}

BENCHMARK(BM_Processor)->Name("CumulativeToDelta10k/process")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareKeyLookup)->Name("CumulativeToDelta10k/bare_key_lookup")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The consistent-sampling hot path: one tracestate parse and serialisation per span, and the
// probabilistic sampler deciding 10k spans in each mode (every iteration samples a fresh, untimed
// copy, so kept spans are written back each time).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "collection/pkg/sampling/tracestate.h"
#include "collection/processor/probabilisticsamplerprocessor/config.h"
#include "collection/processor/probabilisticsamplerprocessor/probabilistic_sampler_processor.h"
#include "core/component/component.h"
#include "core/log/core.h"
#include "core/pdata/ptrace/traces.h"
#include "core/telemetryapi/inmemory.h"
#include "core/telemetryapi/trace.h"

namespace {

namespace sp = kes::sampling;
namespace pss = kes::probabilisticsamplerprocessor;

// One entry with sampling fields and two from other vendors, the last with a key in the
// tenant@system form, so parsing and serialising deal with both sorts.
const std::string kHeader = "ot=rv:0123456789abcd;th:8,vendor=abc123,other@sys=v-1";

void BM_ParseW3CTraceState(benchmark::State& state) {
  for (auto _ : state) {
    auto p = sp::NewW3CTraceState(kHeader);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseW3CTraceState);

void BM_ParseUpdateSerialize(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Parsed again each time because the update below changes the state.
    auto p = sp::NewW3CTraceState(kHeader);
    (void)p.state.KesValue().UpdateTValueWithSampling(sp::SampleNoneThreshold);
    // clear keeps the capacity, so after the first pass the string need not allocate again.
    out.clear();
    p.state.Serialize(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseUpdateSerialize);

// The fixed seed gives the same trace IDs on every run, so the sampler faces the same input each
// time.
kes::ptrace::Traces Spans(int n, bool with_tracestate) {
  std::mt19937_64 rng(7);
  auto td = kes::ptrace::NewTraces();
  auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  for (int i = 0; i < n; ++i) {
    auto s = spans.AppendEmpty();
    kes::pcommon::TraceID id;
    for (size_t b = 0; b < 16; b += 8) {
      const uint64_t v = rng();
      // Stores the low byte first whatever the host's byte order: 0x0102030405060708 becomes 08 07
      // 06 05 04 03 02 01. Two draws fill the 16 bytes.
      for (size_t k = 0; k < 8; ++k) id.bytes[b + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    s.SetTraceID(id);
    // A vendor entry only, with no sampling fields, unlike kHeader.
    if (with_tracestate) s.TraceState().FromRaw("vendor=abc123");
  }
  return td;
}

// Arguments: mode (0 hash_seed, 1 equalizing, 2 proportional); counters on an in-memory meter (1)
// or a no-op one (0).
void BM_ProcessTraces10k(benchmark::State& state) {
  pss::Config cfg;
  cfg.SamplingPercentage = 25;
  // The position is the benchmark's first argument, so the order must agree with the list in the
  // comment above.
  const char* modes[] = {"hash_seed", "equalizing", "proportional"};
  (void)cfg.Mode.UnmarshalText(modes[state.range(0)]);
  kes::processor::Settings set;
  set.Logger = kes::log::Logger(kes::log::NewNopCore());
  if (state.range(1) != 0) {
    set.MeterProvider = std::make_shared<kes::telemetry::InMemoryMeterProvider>();
  } else {
    set.MeterProvider = kes::telemetry::NewNoopMeterProvider();
  }
  set.TracerProvider = kes::telemetry::NewNoopTracerProvider();
  auto settings = pss::NewSamplerSettings(cfg, set);
  if (!settings.ok()) {
    state.SkipWithError("settings");
    // Needed because SkipWithError doesn't leave the function, and the value is taken from
    // settings just below.
    return;
  }
  pss::TracesProcessor p(std::move(settings).value());
  // Const, and only ever copied from, so each iteration starts from the same unsampled spans.
  const auto batch = Spans(10000, true);
  for (auto _ : state) {
    state.PauseTiming();
    auto td = kes::ptrace::NewTraces();
    batch.CopyTo(td);
    state.ResumeTiming();
    auto out = p.ProcessTraces(kes::Context(), td);
    benchmark::DoNotOptimize(out);
  }
  // Counts the spans offered, not those kept, and must match the size given to Spans.
  state.SetItemsProcessed(state.iterations() * 10000);
}
// Three modes by two meter kinds, six runs in all.
BENCHMARK(BM_ProcessTraces10k)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The copy each iteration of BM_ProcessTraces10k makes, alone (its floor).
void BM_CopyTraces10k(benchmark::State& state) {
  // Built with the same arguments as in BM_ProcessTraces10k, so the copy is of the same data; here
  // creating and destroying the target is timed too.
  const auto batch = Spans(10000, true);
  for (auto _ : state) {
    auto td = kes::ptrace::NewTraces();
    batch.CopyTo(td);
    benchmark::DoNotOptimize(td);
  }
}
BENCHMARK(BM_CopyTraces10k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

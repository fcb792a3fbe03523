// The tail sampling processor under 8 producers: 200k traces of 10 spans in flight at once,
// decided on fake-clock ticks, against the producers' grouping and copying alone; and the
// resident memory of a buffer held at num_traces for 10 decision waits, evicting and blocking.
//
// Counters: spans_per_second of each case (real time; BM_GroupAndCopyKept keeps the copies, as a
// buffer does); for the memory cases, otlp_bytes (the OTLP
// size of the traces a full buffer holds), rss_growth (peak resident growth over the run),
// growth_ratio (rss_growth / otlp_bytes) and drift (resident size after the last wait period
// minus after the first, in bytes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collection/processor/tailsamplingprocessor/config.h"
#include "collection/processor/tailsamplingprocessor/tail_sampling_processor.h"
#include "collection/processor/tailsamplingprocessor/work_item.h"
#include "core/base/clock.h"
#include "core/log/logger.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"

namespace kes::tailsamplingprocessor {
namespace {

using namespace std::chrono_literals;

constexpr int kProducers = 8;
constexpr int kTraces = 200'000;
constexpr int kSpansPerTrace = 10;
constexpr int kTracesPerRequest = 100;

// One request: kTracesPerRequest traces of 10 spans in one resource and scope, interleaved.
ptrace::Traces Request(uint64_t first_trace) {
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "checkout");
  rs.Resource().Attributes().PutStr("host.name", "node-17");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("io.kescol.bench");
  ss.Spans().EnsureCapacity(kTracesPerRequest * kSpansPerTrace);
  for (int s = 0; s < kSpansPerTrace; ++s) {
    for (int t = 0; t < kTracesPerRequest; ++t) {
      const uint64_t n = first_trace + static_cast<uint64_t>(t);
      auto sp = ss.Spans().AppendEmpty();
      pcommon::TraceID id;
      for (int i = 0; i < 8; ++i) {
        id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((n * 0x9E3779B97F4A7C15ull) >> (8 * i));
        id.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (8 * i));
      }
      sp.SetTraceID(id);
      pcommon::SpanID sid;
      sid.bytes[0] = static_cast<uint8_t>(s + 1);
      sp.SetSpanID(sid);
      if (s != 0) sp.SetParentSpanID(pcommon::SpanID{{1}});
      sp.SetName("GET /api/cart");
      sp.SetStartTimestamp(pcommon::Timestamp(1'700'000'000'000'000'000ull));
      sp.SetEndTimestamp(pcommon::Timestamp(1'700'000'000'050'000'000ull));
      sp.Attributes().PutStr("http.method", "GET");
      sp.Attributes().PutInt("http.status_code", 200);
    }
  }
  return td;
}

// The requests of every producer, made once: producer p sends traces [p*share, (p+1)*share).
const std::vector<std::vector<ptrace::Traces>>& Requests(uint64_t base) {
  static std::map<uint64_t, std::vector<std::vector<ptrace::Traces>>> cache;
  auto& out = cache[base];
  if (out.empty()) {
    out.resize(kProducers);
    const int share = kTraces / kProducers;
    for (int p = 0; p < kProducers; ++p) {
      for (int t = 0; t < share; t += kTracesPerRequest) out[p].push_back(Request(base + p * share + t));
    }
  }
  return out;
}

class CountingSink final : public consumer::Traces {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& td) override {
    // Every forwarded container holds one trace of kSpansPerTrace spans here.
    spans.fetch_add(td.ResourceSpans().Len() * kSpansPerTrace, std::memory_order_relaxed);
    if (keep) kept.push_back(td);
    return Error();
  }
  std::atomic<int64_t> spans{0};
  bool keep = false;
  std::vector<ptrace::Traces> kept;
};

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

void RunProducers(const std::function<void(const ptrace::Traces&)>& consume, uint64_t base) {
  const auto& reqs = Requests(base);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (const auto& r : reqs[static_cast<size_t>(p)]) consume(r);
    });
  }
  for (auto& t : threads) t.join();
}

processor::Settings NopSettings() {
  processor::Settings set;
  set.ID = component::MustNewID("tail_sampling");
  set.Logger = log::NewNop();
  set.MeterProvider = telemetry::NewNoopMeterProvider();
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  return set;
}

struct Running {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<TailSamplingProcessor> proc;

  explicit Running(Config cfg) {
    PolicyCfg p;
    p.Name = "all";
    p.Type = "always_sample";
    cfg.PolicyCfgs = {p};
    auto made = TailSamplingProcessor::New(WithClock(Context::Background(), clock), NopSettings(), sink, std::move(cfg));
    proc = std::move(made).value();
    (void)proc->Start(Context::Background(), nullptr);
    while (clock->TickerCount() == 0) std::this_thread::sleep_for(100us);
  }
  void Tick() {
    const int64_t before = proc->TicksCompleted();
    clock->Advance(1s);
    while (proc->TicksCompleted() <= before) std::this_thread::sleep_for(50us);
  }
};

// The producers' part alone: grouping and copying every request into work items, then freeing them.
void BM_GroupAndCopy(benchmark::State& state) {
  Requests(0);
  for (auto _ : state) {
    RunProducers(
        [](const ptrace::Traces& td) {
          for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
            WorkList list = GroupByTrace(td.ResourceSpans().At(i));
            benchmark::DoNotOptimize(list.data());
          }
        },
        0);
  }
  state.counters["spans_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces * kSpansPerTrace, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GroupAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same, keeping every work item (as a buffer of 200k traces must): the copies need fresh memory
// instead of reusing what the previous request freed. They are freed outside the timed part.
void BM_GroupAndCopyKept(benchmark::State& state) {
  Requests(0);
  for (auto _ : state) {
    std::vector<std::vector<WorkList>> kept(kProducers);
    std::atomic<int> slot{0};
    const auto& reqs = Requests(0);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&] {
        auto& mine = kept[static_cast<size_t>(slot.fetch_add(1))];
        for (const auto& r : reqs[&mine - kept.data()]) mine.push_back(GroupByTrace(r.ResourceSpans().At(0)));
      });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    kept.clear();
    state.ResumeTiming();
  }
  state.counters["spans_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces * kSpansPerTrace, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GroupAndCopyKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The processor: every span consumed and buffered (200k traces in flight), then decided and
// forwarded on the ticks of one decision wait. Arg 0: the next consumer frees each trace as it
// arrives (on the processor's thread); arg 1: it keeps them, as a queue that frees them on a
// thread of its own would (they are freed outside the timed part).
void BM_TailSampling(benchmark::State& state) {
  const bool keep = state.range(0) == 1;
  Requests(0);
  double consume_ms = 0;
  double buffer_ms = 0;
  double decide_ms = 0;
  for (auto _ : state) {
    Config cfg;
    cfg.NumTraces = kTraces;
    cfg.DecisionWait = 2s;
    cfg.ExpectedNewTracesPerSec = kTraces;
    Running r(std::move(cfg));
    r.sink->keep = keep;
    const auto t0 = std::chrono::steady_clock::now();
    RunProducers([&](const ptrace::Traces& td) { (void)r.proc->ConsumeTraces(Context::Background(), td); }, 0);
    const auto t1 = std::chrono::steady_clock::now();
    while (r.proc->WorkItemsProcessed() < kTraces) std::this_thread::sleep_for(50us);
    const auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) r.Tick();
    const auto t3 = std::chrono::steady_clock::now();
    consume_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    buffer_ms += std::chrono::duration<double, std::milli>(t2 - t0).count();
    decide_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    if (r.sink->spans != int64_t{kTraces} * kSpansPerTrace) state.SkipWithError("not every span was forwarded");
    state.PauseTiming();
    (void)r.proc->Shutdown(Context::Background());
    r.proc.reset();
    r.sink->kept.clear();
    state.ResumeTiming();
  }
  state.counters["spans_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces * kSpansPerTrace, benchmark::Counter::kIsRate);
  const double n = static_cast<double>(state.iterations());
  state.counters["consume_ms"] = consume_ms / n;
  state.counters["buffered_ms"] = buffer_ms / n;
  state.counters["decide_ms"] = decide_ms / n;
}
BENCHMARK(BM_TailSampling)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A buffer held at num_traces for 10 decision waits (10 s, one tick per 150 ms of real time):
// 8 producers send new traces without pause, so the buffer stays full of undecided traces.
// Arg 0: evicting (non-blocking); arg 1: blocking.
void BM_SteadyStateMemory(benchmark::State& state) {
  const bool blocking = state.range(0) == 1;
  constexpr int kWaitTicks = 10;
  // The OTLP size of the traces of one full buffer.
  int64_t otlp = 0;
  for (int t = 0; t < kTraces; t += kTracesPerRequest) {
    for (const auto& item : GroupByTrace(Request(static_cast<uint64_t>(t)).ResourceSpans().At(0))) {
      otlp += static_cast<int64_t>(item.size_bytes);
    }
  }
  for (auto _ : state) {
    const int64_t baseline = ResidentBytes();
    std::atomic<int64_t> peak{baseline};
    auto note = [&peak] {
      const int64_t now = ResidentBytes();
      int64_t seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      return now;
    };
    int64_t first = 0;
    int64_t last = 0;
    std::atomic<int64_t> sent{0};
    {
      Config cfg;
      cfg.NumTraces = kTraces;
      cfg.DecisionWait = std::chrono::seconds(kWaitTicks);
      cfg.BlockOnOverflow = blocking;
      cfg.ExpectedNewTracesPerSec = kTraces / kWaitTicks;
      Running r(std::move(cfg));
      std::atomic<bool> feeding{true};
      std::atomic<uint64_t> next{0};
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
          while (feeding) {
            const uint64_t first_trace = next.fetch_add(kTracesPerRequest);
            (void)r.proc->ConsumeTraces(Context::Background(), Request(first_trace));
            sent.fetch_add(int64_t{kTracesPerRequest} * kSpansPerTrace);
          }
        });
      }
      // One wait period to fill the buffer, then ten measured ones.
      for (int period = 0; period <= 10; ++period) {
        for (int t = 0; t < kWaitTicks; ++t) {
          std::this_thread::sleep_for(150ms);
          r.Tick();
          note();
        }
        const int64_t now = note();
        if (period == 1) first = now;
        last = now;
      }
      feeding = false;
      for (auto& t : producers) t.join();
      (void)r.proc->Shutdown(Context::Background());
    }
    state.counters["otlp_bytes"] = static_cast<double>(otlp);
    state.counters["rss_growth"] = static_cast<double>(peak - baseline);
    state.counters["growth_ratio"] = static_cast<double>(peak - baseline) / static_cast<double>(otlp);
    state.counters["drift"] = static_cast<double>(last - first);
    state.counters["spans_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_SteadyStateMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kes::tailsamplingprocessor

BENCHMARK_MAIN();

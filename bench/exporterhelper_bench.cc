// The exporter helper's engine: the sending queue's stores (memory and persistent) with their
// consumer threads, and the batcher's merge and split of signal requests.
//
// Queue figures are per request (items_per_second counts requests); merge figures are per
// MergeSplit call, with the inputs built outside the timed region.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_data.h"
#include "core/base/context.h"
#include "core/component/identifiable.h"
#include "core/exporter/exporterhelper/internal/queue/async_queue.h"
#include "core/exporter/exporterhelper/internal/queue/fake_storage.h"
#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"
#include "core/exporter/exporterhelper/internal/queue/persistent_queue.h"
#include "core/exporter/exporterhelper/internal/queue/testutil.h"
#include "core/exporter/exporterhelper/internal/queuebatch/batcher.h"
#include "core/exporter/exporterhelper/internal/queuebatch/metrics_request.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace {

using namespace kes;
using namespace kes::exporterhelper;

// ---------------------------------------------------------------------------------------------
// Data.

using benchdata::MakeTraces;

// One sum metric with `points` data points.
pmetric::Metrics MakeMetrics(int points) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("service.name", "checkout");
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("io.kescol.bench");
  auto m = sm.Metrics().AppendEmpty();
  m.SetName("http.server.requests");
  auto dps = m.SetEmptySum().DataPoints();
  for (int i = 0; i < points; ++i) {
    auto dp = dps.AppendEmpty();
    dp.SetTimestamp(pcommon::Timestamp(1700000000000000000ULL + i));
    dp.SetIntValue(i);
    dp.Attributes().PutInt("shard", i % 16);
  }
  return md;
}

// ---------------------------------------------------------------------------------------------
// Memory queue.

queue::Settings MemSettings(int64_t capacity, bool block) {
  queue::Settings s;
  s.SizerType = request::SizerTypeRequests;
  s.Capacity = capacity;
  s.NumConsumers = 1;
  s.BlockOnOverflow = block;
  return s;
}

// The store alone, on one thread: Offer, Read, OnDone per request.
void BM_MemoryQueue_OfferReadDone(benchmark::State& state) {
  auto q = std::make_shared<queue::MemoryQueue>(MemSettings(1000, false));
  auto req = queue::testutil::Items(1);
  const Context ctx;
  for (auto _ : state) {
    if (Error e = q->Offer(ctx, req)) state.SkipWithError(e.Message().c_str());
    queue::ReadResult r = q->Read(ctx);
    r.done->OnDone(Error());
  }
  state.SetItemsProcessed(state.iterations());
  q->Shutdown(ctx).IgnoreError();
}
BENCHMARK(BM_MemoryQueue_OfferReadDone);

// Producers offering to a blocking memory queue drained by consumer threads that complete each
// request at once. One iteration moves kPerIteration requests through; arguments: producer
// threads, consumer threads.
void BM_MemoryQueue_Throughput(benchmark::State& state) {
  constexpr int kPerIteration = 20000;
  const int producers = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  auto store = std::make_shared<queue::MemoryQueue>(MemSettings(1000, true));
  std::mutex mu;
  std::condition_variable cv;
  int64_t consumed = 0;
  queue::AsyncQueue q(store, consumers, nullptr,
                      [&](const Context&, const request::RequestPtr&, const queue::DonePtr& done) {
                        done->OnDone(Error());
                        std::lock_guard lk(mu);
                        if (++consumed % kPerIteration == 0) cv.notify_all();
                      });
  if (Error e = q.Start(Context(), nullptr)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  auto req = queue::testutil::Items(1);
  int64_t target = 0;
  for (auto _ : state) {
    target += kPerIteration;
    {
      std::vector<std::jthread> threads;
      threads.reserve(static_cast<size_t>(producers));
      for (int p = 0; p < producers; ++p) {
        const int n = kPerIteration / producers + (p < kPerIteration % producers ? 1 : 0);
        threads.emplace_back([&q, &req, n] {
          const Context ctx;
          for (int i = 0; i < n; ++i) (void)q.Offer(ctx, req);
        });
      }
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return consumed >= target; });
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  q.Shutdown(Context()).IgnoreError();
}
BENCHMARK(BM_MemoryQueue_Throughput)
    ->ArgNames({"producers", "consumers"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({16, 1})
    ->Args({16, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Persistent queue over the in-memory fake storage.

// "<items>|<id>", as the queue's own tests encode their fake requests.
class FakeEncoding final : public queue::Encoding {
 public:
  Result<std::string> Marshal(const Context&, const request::Request& req) const override {
    const auto& r = static_cast<const queue::testutil::FakeRequest&>(req);
    return std::to_string(r.items) + "|" + r.id;
  }
  Result<Decoded> Unmarshal(std::string_view b) const override {
    auto bar = b.find('|');
    if (bar == std::string_view::npos || bar == 0) return NewError("bad record");
    return Decoded{Context(), std::make_shared<queue::testutil::FakeRequest>(
                                  std::stoll(std::string(b.substr(0, bar))), std::string(b.substr(bar + 1)))};
  }
};

// One Offer, Read and OnDone per iteration. Argument: 0 for a request encoded as a few bytes,
// otherwise the spans of a traces request stored in its queue encoding.
void BM_PersistentQueue_OfferReadDone(benchmark::State& state) {
  const int spans = static_cast<int>(state.range(0));
  const component::ID storage_id = component::MustNewID("file_storage");
  queue::Settings s;
  s.SizerType = request::SizerTypeRequests;
  s.Capacity = 1000;
  s.NumConsumers = 1;
  s.Signal = spans == 0 ? pipeline::SignalLogs : pipeline::SignalTraces;
  s.StorageID = storage_id;
  s.ID = component::MustNewIDWithName("otlp", "bench");
  if (spans == 0) {
    s.Encoding = std::make_shared<FakeEncoding>();
  } else {
    s.Encoding = std::make_shared<queuebatch::TracesEncoding>();
  }
  auto st = std::make_shared<queue::testutil::StorageState>();
  auto q = std::make_shared<queue::PersistentQueue>(s);
  const Context ctx;
  if (Error e = q->Start(ctx, queue::testutil::HostWithStorage(storage_id, st))) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  request::RequestPtr req =
      spans == 0 ? queue::testutil::Items(1, "r") : queuebatch::NewTracesRequest(MakeTraces(spans));
  for (auto _ : state) {
    if (Error e = q->Offer(ctx, req)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    queue::ReadResult r = q->Read(ctx);
    if (!r.ok) {
      state.SkipWithError("read failed");
      break;
    }
    r.done->OnDone(Error());
  }
  state.SetItemsProcessed(state.iterations());
  q->Shutdown(ctx).IgnoreError();
}
BENCHMARK(BM_PersistentQueue_OfferReadDone)->ArgName("spans")->Arg(0)->Arg(10)->Arg(100);

// ---------------------------------------------------------------------------------------------
// Merge and split of signal requests (what the batcher does per request).

// Every MergeSplit consumes its two inputs, so fresh copies of a template are made with the clock
// stopped, kPool pairs at a time. Making them costs far more than merging them, so the iteration
// counts are fixed per input size rather than found from --benchmark_min_time.
template <class Maker>
void RunMergeSplit(benchmark::State& state, const typename Maker::Data& tmpl, request::SizerType sizer,
                   int64_t max_size) {
  constexpr int kPool = 64;
  std::vector<request::RequestPtr> dst, src;
  // The pieces made are kept until the clock is stopped, so that freeing them is not counted.
  std::vector<request::MergeSplitResult> results;
  results.reserve(kPool);
  size_t next = kPool;
  int64_t pieces = 0;
  auto clone = [&] {
    typename Maker::Data d = Maker::New();
    tmpl.CopyTo(d);
    return Maker::Wrap(std::move(d));
  };
  for (auto _ : state) {
    if (next == kPool) {
      state.PauseTiming();
      dst.clear();
      src.clear();
      results.clear();
      for (int i = 0; i < kPool; ++i) {
        dst.push_back(clone());
        src.push_back(clone());
      }
      next = 0;
      state.ResumeTiming();
    }
    results.push_back(dst[next]->MergeSplit(Context(), max_size, sizer, src[next]));
    pieces += static_cast<int64_t>(results.back().requests.size());
    ++next;
  }
  state.counters["pieces"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kAvgIterations);
}

// An empty container of the signal, and a request over a container.
struct TracesMaker {
  using Data = ptrace::Traces;
  static Data New() { return ptrace::NewTraces(); }
  static request::RequestPtr Wrap(Data td) { return queuebatch::NewTracesRequest(std::move(td)); }
};
struct MetricsMaker {
  using Data = pmetric::Metrics;
  static Data New() { return pmetric::NewMetrics(); }
  static request::RequestPtr Wrap(Data md) { return queuebatch::NewMetricsRequest(std::move(md)); }
};

// Registers one benchmark per input size n (10, 100, 1000), each with its fixed iteration count:
// args n and, with second, the second argument derived from n.
#define KES_MERGE_SIZES(fn, name2, second)                                                        \
  BENCHMARK(fn)->ArgNames({"n", name2})->Args({10, 0})->Args({10, (second)(10)})->Iterations(20000); \
  BENCHMARK(fn)->ArgNames({"n", name2})->Args({100, 0})->Args({100, (second)(100)})->Iterations(4000); \
  BENCHMARK(fn)->ArgNames({"n", name2})->Args({1000, 0})->Args({1000, (second)(1000)})->Iterations(400)

constexpr int64_t Same(int64_t n) { return n; }
constexpr int64_t One(int64_t) { return 1; }

// Merges a request of n spans into another of n spans, then (with a max) splits the 2n.
void BM_MergeSplit_Traces_Items(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RunMergeSplit<TracesMaker>(state, MakeTraces(n), request::SizerTypeItems, state.range(1));
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
// Args: n spans per input, max (0: merge only; n: split the 2n into two pieces).
KES_MERGE_SIZES(BM_MergeSplit_Traces_Items, "max", Same);

// As above with the bytes sizer; with split:1 the max is a little over one input's size, so the
// split cuts by bytes into two pieces.
void BM_MergeSplit_Traces_Bytes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t half = queuebatch::NewTracesRequest(MakeTraces(n))->BytesSize() + 64;
  RunMergeSplit<TracesMaker>(state, MakeTraces(n), request::SizerTypeBytes, state.range(1) == 0 ? 0 : half);
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
KES_MERGE_SIZES(BM_MergeSplit_Traces_Bytes, "split", One);

// n data points of one sum metric into another such request.
void BM_MergeSplit_Metrics_Items(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RunMergeSplit<MetricsMaker>(state, MakeMetrics(n), request::SizerTypeItems, state.range(1));
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
KES_MERGE_SIZES(BM_MergeSplit_Metrics_Items, "max", Same);

// ---------------------------------------------------------------------------------------------
// The batcher end to end: requests of n spans consumed on one thread into batches of min_size
// 8n (items), sent by two workers to a sink that drops them. Per consumed request.

class CountingDone final : public queue::Done {
 public:
  void OnDone(const Error&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> count{0};
};

void BM_Batcher_Consume_Traces(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  queuebatch::BatchConfig cfg;
  cfg.MinSize = 8 * n;
  cfg.MaxSize = state.range(1) ? 8 * n : 0;
  cfg.FlushTimeout = std::chrono::hours(1);
  cfg.Sizer = request::SizerTypeItems;
  queuebatch::BatcherSettings set;
  set.Next = [](const Context&, const request::RequestPtr& r) {
    benchmark::DoNotOptimize(r.get());
    return Error();
  };
  set.MaxWorkers = 2;
  set.Logger = log::NewNop();
  auto b = queuebatch::NewBatcher(configoptional::Some(cfg), std::move(set));
  if (!b.ok() || (*b)->Start(Context(), nullptr)) {
    state.SkipWithError("batcher did not start");
    return;
  }
  auto done = std::make_shared<CountingDone>();
  const ptrace::Traces tmpl = MakeTraces(n);
  constexpr int kPool = 64;
  std::vector<request::RequestPtr> pool;
  size_t next = kPool;
  for (auto _ : state) {
    if (next == kPool) {
      state.PauseTiming();
      pool.clear();
      for (int i = 0; i < kPool; ++i) {
        ptrace::Traces td = ptrace::NewTraces();
        tmpl.CopyTo(td);
        pool.push_back(queuebatch::NewTracesRequest(std::move(td)));
      }
      next = 0;
      state.ResumeTiming();
    }
    (*b)->Consume(Context(), pool[next++], done);
  }
  (*b)->Shutdown(Context()).IgnoreError();
  state.SetItemsProcessed(state.iterations() * n);
  if (done->count.load() != static_cast<int64_t>(state.iterations())) state.SkipWithError("requests lost");
}
BENCHMARK(BM_Batcher_Consume_Traces)->ArgNames({"n", "maxed"})->Args({10, 0})->Iterations(20000);
BENCHMARK(BM_Batcher_Consume_Traces)->ArgNames({"n", "maxed"})->Args({100, 0})->Args({100, 1})->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();

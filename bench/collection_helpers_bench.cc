// Per-item costs of the collection's shared helpers on pipeline threads: attribute-map hashing,
// grouping and merging of data points, strptime parsing with a remembered layout, CSV rows and
// UTF-8 decoding. Each benchmark also reports heap allocations per iteration ("allocs").
#include <benchmark/benchmark.h>
#include <cctz/time_zone.h>
#include <xxhash.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "collection/internal/coreinternal/aggregateutil/aggregateutil.h"
#include "collection/internal/coreinternal/parseutils/parser.h"
#include "collection/internal/coreinternal/textutils/encoding.h"
#include "collection/internal/coreinternal/timeutils/timeutils.h"
#include "collection/pkg/pdatautil/hash.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

// The replaced global allocation functions pair malloc with free themselves; GCC 12 also reports
// a known false -Wrestrict positive for std::string concatenation at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wrestrict"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kes {
namespace {

class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& st) : st_(st), start_(g_allocs.load()) {}
  ~AllocCounter() {
    st_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& st_;
  int64_t start_;
};

void BM_MapHash(benchmark::State& st) {
  auto m = pcommon::NewMap();
  for (int i = 0; i < st.range(0); ++i) m.PutStr("attribute.key." + std::to_string(i), "value-" + std::to_string(i));
  auto nested = m.PutEmptyMap("nested");
  nested.PutInt("a", 1);
  nested.PutDouble("b", 2.5);
  benchmark::DoNotOptimize(pdatautil::MapHash(m));  // warm the thread's writer
  AllocCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(pdatautil::MapHash(m));
}
BENCHMARK(BM_MapHash)->Arg(5)->Arg(20)->Arg(100);

// The floor for BM_MapHash: XXH64 alone over the encoding MapHash hashes (prepared once: the same
// bytes MapHash streams into its first hash), same maps. MapHash's target is within 2x of this.
void BM_MapHashXXH64OfEncoding(benchmark::State& st) {
  auto m = pcommon::NewMap();
  for (int i = 0; i < st.range(0); ++i) m.PutStr("attribute.key." + std::to_string(i), "value-" + std::to_string(i));
  auto nested = m.PutEmptyMap("nested");
  nested.PutInt("a", 1);
  nested.PutDouble("b", 2.5);
  std::vector<uint8_t> enc;
  pdatautil::internal::MapHashEncoding(m, enc);
  st.counters["bytes"] = static_cast<double>(enc.size());  // before counting: it allocates
  AllocCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(XXH64(enc.data(), enc.size(), 0));
}
BENCHMARK(BM_MapHashXXH64OfEncoding)->Arg(5)->Arg(20)->Arg(100);

void BM_AggregateGauge(benchmark::State& st) {
  const int64_t points = st.range(0);
  int64_t timed_allocs = 0;  // the set-up of each iteration is not counted
  for (auto _ : st) {
    st.PauseTiming();
    auto m = pmetric::NewMetric();
    auto g = m.SetEmptyGauge();
    for (int64_t i = 0; i < points; ++i) {
      auto dp = g.DataPoints().AppendEmpty();
      dp.Attributes().PutStr("host", "h" + std::to_string(i % 10));
      dp.Attributes().PutInt("cpu", i % 4);
      dp.SetTimestamp(pcommon::Timestamp(1000));
      dp.SetDoubleValue(static_cast<double>(i));
    }
    auto out = pmetric::NewMetric();
    const int64_t before = g_allocs.load();
    st.ResumeTiming();
    {
      aggregateutil::CopyMetricDetails(m, out);
      aggregateutil::DataPointGroups groups;
      aggregateutil::GroupDataPoints(m, groups);
      aggregateutil::MergeDataPoints(out, aggregateutil::AggregationType::Sum, groups);
      benchmark::DoNotOptimize(out.Gauge().DataPoints().Len());
    }
    timed_allocs += g_allocs.load() - before;
  }
  st.SetItemsProcessed(st.iterations() * points);
  st.counters["allocs_per_point"] = static_cast<double>(timed_allocs) / static_cast<double>(st.iterations() * points);
}
BENCHMARK(BM_AggregateGauge)->Arg(1000);

void BM_StrptimeRemembered(benchmark::State& st) {
  auto p = timeutils::NewStrptimeParser("%Y-%m-%d %H:%M:%S.%L %z").value();
  const pcommon::RawValue v("2024-03-05 07:08:09.123 +0100");
  (void)p->Parse(v, timeutils::Location::UTC());
  AllocCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(p->Parse(v, timeutils::Location::UTC()).ok());
}
BENCHMARK(BM_StrptimeRemembered);

// The floor for BM_StrptimeRemembered: cctz::parse of the same text with the equivalent format.
// The remembered parser's target is within 2x of this.
void BM_StrptimeCctzParse(benchmark::State& st) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  const std::string v = "2024-03-05 07:08:09.123 +0100";
  std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> tp;
  if (!cctz::parse("%Y-%m-%d %H:%M:%E3S %z", v, utc, &tp)) st.SkipWithError("cctz::parse failed");
  for (auto _ : st) benchmark::DoNotOptimize(cctz::parse("%Y-%m-%d %H:%M:%E3S %z", v, utc, &tp));
}
BENCHMARK(BM_StrptimeCctzParse);

void BM_StrptimeSearch(benchmark::State& st) {
  const std::string v = "2024-3- 5 7:08:09";
  for (auto _ : st) {
    auto r = timeutils::ctimefmt::Parse("%Y-%m-%d %H:%M:%S", [&](const std::string& layout) {
      return timeutils::ParseLayout(layout, v, timeutils::Location::UTC());
    });
    benchmark::DoNotOptimize(r.err);
  }
}
BENCHMARK(BM_StrptimeSearch);

void BM_ReadCSVRow(benchmark::State& st) {
  const std::string row = "2024-03-05,host-1,\"GET /index.html\",200,1532,\"Mozilla/5.0 (X11; Linux)\"";
  for (auto _ : st) benchmark::DoNotOptimize(parseutils::ReadCSVRow(row, ',', false).ok());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(row.size()));
}
BENCHMARK(BM_ReadCSVRow);

void BM_DecodeUTF8(benchmark::State& st) {
  std::string line;
  for (int i = 0; i < 20; ++i) line += "level=info msg=\"caf\xC3\xA9 request served\" ";
  auto dec = textutils::UTF8()->NewDecoder();
  for (auto _ : st) benchmark::DoNotOptimize(textutils::DecodeAsString(*dec, line).ok());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_DecodeUTF8);

}  // namespace
}  // namespace kes

BENCHMARK_MAIN();

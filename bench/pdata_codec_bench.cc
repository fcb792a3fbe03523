// Codec throughput of the data model against libprotobuf (arena allocation) on the same bytes.
// Pairs are named ".../ours" and ".../libprotobuf"; compare bytes_per_second in
// --benchmark_format=json.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <string>

#include "bench/bench_data.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "logs_service.pb.h"
#include "metrics_service.pb.h"
#include "profiles_service.pb.h"
#include "trace_service.pb.h"

namespace {

using namespace kes;

// Puts the spans under a single resource and scope, so the encoded size is nearly all span data.
// Ten attributes are put on each span, under the keys BM_MapPutGet uses.
ptrace::Traces MakeTraces(int spans) {
  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "checkout");
  rs.Resource().Attributes().PutStr("host.name", "node-17");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("io.kescol.bench");
  auto list = ss.Spans();
  // Reserves room up front so that the appends below don't have to grow the list step by step.
  list.EnsureCapacity(spans);
  for (int i = 0; i < spans; ++i) {
    ptrace::Span s = list.AppendEmpty();
    // Runs before the setters below, so the kind and status code they set are the final ones
    // whatever this call wrote.
    benchdata::FillSpan(s, i);
    s.SetKind(ptrace::SpanKindServer);
    auto attrs = s.Attributes();
    attrs.PutStr("http.method", "GET");
    attrs.PutStr("http.route", "/api/v1/items/{id}");
    attrs.PutInt("http.status_code", 200);
    attrs.PutStr("net.peer.name", "10.1.2.3");
    // Cycles through 51234 to 51333, values that all take three bytes as a varint.
    attrs.PutInt("net.peer.port", 51234 + i % 100);
    attrs.PutBool("error", false);
    attrs.PutDouble("sample.rate", 0.25);
    attrs.PutStr("user_agent.original", "Mozilla/5.0 (X11; Linux x86_64)");
    attrs.PutStr("thread.name", "worker-3");
    attrs.PutInt("thread.id", 42);
    s.Status().SetCode(ptrace::StatusCodeOk);
  }
  return td;
}

// The records differ only in their two timestamps; body, severity and attributes repeat, so the
// encoded records are of equal shape and about equal size.
plog::Logs MakeLogs(int records) {
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "checkout");
  auto list = rl.ScopeLogs().AppendEmpty().LogRecords();
  list.EnsureCapacity(records);
  for (int i = 0; i < records; ++i) {
    plog::LogRecord lr = list.AppendEmpty();
    lr.SetTimestamp(pcommon::Timestamp(1700000000000000000ULL + i));
    // Stays 100 above the record's own timestamp: record 5 has ...005 and ...105.
    lr.SetObservedTimestamp(pcommon::Timestamp(1700000000000000100ULL + i));
    lr.SetSeverityNumber(plog::SeverityNumberInfo);
    lr.SetSeverityText("INFO");
    lr.Body().SetStr("request served in 12ms for customer 4711 with 3 items");
    lr.Attributes().PutStr("logger", "http.access");
    lr.Attributes().PutInt("pid", 4242);
    lr.Attributes().PutStr("component", "frontend");
  }
  return ld;
}

// 10,000 points: a quarter each of gauges, sums, histograms and exponential histograms, in
// metrics of 50 points.
pmetric::Metrics MakeMetrics(int points) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("service.name", "checkout");
  auto metrics = rm.ScopeMetrics().AppendEmpty().Metrics();
  const int per_metric = 50;
  // Whole metrics only, so the point count rounds up to a multiple of 50: 10000 gives 200 metrics,
  // 120 would give 3 metrics and 150 points.
  for (int m = 0; m * per_metric < points; ++m) {
    pmetric::Metric metric = metrics.AppendEmpty();
    metric.SetName("metric." + std::to_string(m));
    metric.SetUnit("ms");
    for (int i = 0; i < per_metric; ++i) {
      auto attrs_of = [&](pcommon::Map a) {
        a.PutStr("route", "/api/v1/items");
        // Cycles through 200 to 204 within a metric, so neighbouring points differ in this
        // attribute.
        a.PutInt("status", 200 + i % 5);
      };
      // Chosen by the metric's index, not the point's, so the 50 points of one metric share a
      // kind: metrics 0, 4, 8 are gauges, 1, 5, 9 are sums.
      switch (m % 4) {
        case 0: {
          // The first point creates the gauge and later ones append to it; setting an empty one on
          // every pass would start over and lose the earlier points. The other three kinds follow
          // the same pattern.
          auto dp = (i == 0 ? metric.SetEmptyGauge() : metric.Gauge()).DataPoints().AppendEmpty();
          dp.SetDoubleValue(i * 1.5);
          dp.SetTimestamp(pcommon::Timestamp(1700000000000000000ULL + i));
          attrs_of(dp.Attributes());
          break;
        }
        case 1: {
          auto dp = (i == 0 ? metric.SetEmptySum() : metric.Sum()).DataPoints().AppendEmpty();
          // Sums carry integers where gauges carry doubles, so both number encodings are
          // exercised.
          dp.SetIntValue(i * 10);
          dp.SetTimestamp(pcommon::Timestamp(1700000000000000000ULL + i));
          attrs_of(dp.Attributes());
          break;
        }
        case 2: {
          auto dp = (i == 0 ? metric.SetEmptyHistogram() : metric.Histogram()).DataPoints().AppendEmpty();
          dp.SetCount(100);
          dp.SetSum(1234.5);
          for (int b = 0; b < 10; ++b) {
            dp.BucketCounts().Append(static_cast<uint64_t>(b * 3));
            dp.ExplicitBounds().Append(b * 10.0);
          }
          // Buckets outnumber bounds by one: the loop adds 10 bounds, 0 to 90, with 10 counts, and
          // this eleventh count is for values above the last bound.
          dp.BucketCounts().Append(uint64_t{1});
          attrs_of(dp.Attributes());
          break;
        }
        default: {
          auto dp = (i == 0 ? metric.SetEmptyExponentialHistogram() : metric.ExponentialHistogram())
                        .DataPoints()
                        .AppendEmpty();
          dp.SetCount(100);
          dp.SetSum(99.5);
          dp.SetScale(3);
          // Sixteen buckets on the positive side only, with counts 0 to 15.
          for (int b = 0; b < 16; ++b) dp.Positive().BucketCounts().Append(static_cast<uint64_t>(b));
          attrs_of(dp.Attributes());
          break;
        }
      }
    }
  }
  return md;
}

// 2,000 samples over a dictionary of 200 functions, locations and stacks.
pprofile::Profiles MakeProfiles(int samples) {
  // Samples refer to stacks, stacks to locations and functions to names by index into the shared
  // dictionary, so the order of the appends decides what an index means.
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto dict = pd.Dictionary();
  // Takes index 0, which moves the names up by one: function_0 is at 1 and function_199 at 200,
  // hence the i + 1 below.
  dict.StringTable().Append("");
  for (int i = 0; i < 200; ++i) {
    dict.StringTable().Append("function_" + std::to_string(i));
    auto f = dict.FunctionTable().AppendEmpty();
    f.SetNameStrindex(i + 1);
    dict.LocationTable().AppendEmpty();
    auto st = dict.StackTable().AppendEmpty();
    // Eight consecutive locations, wrapping at the table's end: stack 198 holds 198, 199, 0, 1, 2,
    // 3, 4, 5. Stack 0 already names locations 1 to 7, which are appended in later passes, so the
    // indices hold only once the loop has finished.
    for (int d = 0; d < 8; ++d) st.LocationIndices().Append((i + d) % 200);
  }
  auto profile = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  for (int i = 0; i < samples; ++i) {
    auto s = profile.Samples().AppendEmpty();
    // The stacks are used in turn, so 2000 samples visit each of the 200 stacks ten times. A table
    // size other than 200 would have to change here and in the loop above together.
    s.SetStackIndex(i % 200);
    s.Values().Append(int64_t{i});
  }
  return pd;
}

// The inputs are encoded on first use and then kept. The benchmarks pass them as arguments, so
// this work is done before a timed loop starts, and a filtered run builds just the inputs it
// needs.
const std::string& MetricBytes() {
  static const std::string b = *pmetric::ProtoMarshaler().MarshalMetrics(MakeMetrics(10000));
  return b;
}
const std::string& ProfileBytes() {
  static const std::string b = *pprofile::ProtoMarshaler().MarshalProfiles(MakeProfiles(2000));
  return b;
}

// Encoded by our marshaler, and the same bytes are then given to both decoders, so the two sides
// of a pair have the same input.
const std::string& TraceBytes() {
  static const std::string b = *ptrace::ProtoMarshaler().MarshalTraces(MakeTraces(10000));
  return b;
}
const std::string& LogBytes() {
  static const std::string b = *plog::ProtoMarshaler().MarshalLogs(MakeLogs(10000));
  return b;
}

// The record is constructed and destroyed inside the loop, so allocating and freeing its contents
// count as part of decoding.
template <typename Ours>
void DecodeOurs(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    Ours rec;
    kes::Error e = rec.UnmarshalProto(bytes);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(rec);
  }
  // Throughput is in encoded bytes. The encoding benchmarks use the same measure, which makes
  // figures of one signal comparable across both directions.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// A new arena per iteration puts allocation and release inside the timing, as with the record in
// DecodeOurs. An arena kept across iterations would grow with every message.
template <typename Theirs>
void DecodeLib(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    google::protobuf::Arena arena;
    // The arena owns the message and frees it when it goes out of scope, so there must be no
    // delete.
    auto* m = google::protobuf::Arena::CreateMessage<Theirs>(&arena);
    bool ok = m->ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// The record is decoded once before the loop, so the timing holds the encoding alone.
template <typename Ours>
void EncodeOurs(benchmark::State& state, const std::string& bytes) {
  Ours rec;
  // An Error tests true when it holds a failure.
  if (rec.UnmarshalProto(bytes)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    // MarshalProto writes into a buffer the caller provides, so the size has to be computed first.
    // That pass, the allocation and the zero fill are all timed.
    std::string out(rec.SizeProto(), '\0');
    rec.MarshalProto(reinterpret_cast<uint8_t*>(out.data()), out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// The counterpart of EncodeOurs: the message is parsed once from the same bytes and lives in an
// arena that outlasts the loop.
template <typename Theirs>
void EncodeLib(benchmark::State& state, const std::string& bytes) {
  google::protobuf::Arena arena;
  auto* m = google::protobuf::Arena::CreateMessage<Theirs>(&arena);
  if (!m->ParseFromString(bytes)) state.SkipWithError("parse failed");
  for (auto _ : state) {
    // Declared inside the loop so that it starts without capacity and allocates each time, as the
    // output string in EncodeOurs does.
    std::string out;
    m->SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

using OurTraces = kes::pdata::internal::ExportTraceServiceRequest;
using LibTraces = zuvudazeviziz::proto::collector::trace::v1::ExportTraceServiceRequest;
using OurLogs = kes::pdata::internal::ExportLogsServiceRequest;
using LibLogs = zuvudazeviziz::proto::collector::logs::v1::ExportLogsServiceRequest;

// The wrappers bind a record type and an input to the shared loops. Both sides of a pair must name
// the same input, or their throughputs can't be compared.
void BM_DecodeTraces_Ours(benchmark::State& s) { DecodeOurs<OurTraces>(s, TraceBytes()); }
void BM_DecodeTraces_Lib(benchmark::State& s) { DecodeLib<LibTraces>(s, TraceBytes()); }
void BM_EncodeTraces_Ours(benchmark::State& s) { EncodeOurs<OurTraces>(s, TraceBytes()); }
void BM_EncodeTraces_Lib(benchmark::State& s) { EncodeLib<LibTraces>(s, TraceBytes()); }
void BM_DecodeLogs_Ours(benchmark::State& s) { DecodeOurs<OurLogs>(s, LogBytes()); }
void BM_DecodeLogs_Lib(benchmark::State& s) { DecodeLib<LibLogs>(s, LogBytes()); }
void BM_EncodeLogs_Ours(benchmark::State& s) { EncodeOurs<OurLogs>(s, LogBytes()); }
void BM_EncodeLogs_Lib(benchmark::State& s) { EncodeLib<LibLogs>(s, LogBytes()); }

// The names before the slash pair the two sides and must match; the unit affects only how times
// are shown.
BENCHMARK(BM_DecodeTraces_Ours)->Name("DecodeTraces10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTraces_Lib)->Name("DecodeTraces10k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTraces_Ours)->Name("EncodeTraces10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTraces_Lib)->Name("EncodeTraces10k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLogs_Ours)->Name("DecodeLogs10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLogs_Lib)->Name("DecodeLogs10k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLogs_Ours)->Name("EncodeLogs10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLogs_Lib)->Name("EncodeLogs10k/libprotobuf")->Unit(benchmark::kMillisecond);

using OurMetrics = kes::pdata::internal::ExportMetricsServiceRequest;
using LibMetrics = zuvudazeviziz::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using OurProfiles = kes::pdata::internal::ExportProfilesServiceRequest;
using LibProfiles = zuvudazeviziz::proto::collector::profiles::v1development::ExportProfilesServiceRequest;

// These run the same loops over the metric and profile inputs, so a change to a loop affects all
// four signals.
void BM_DecodeMetrics_Ours(benchmark::State& s) { DecodeOurs<OurMetrics>(s, MetricBytes()); }
void BM_DecodeMetrics_Lib(benchmark::State& s) { DecodeLib<LibMetrics>(s, MetricBytes()); }
void BM_EncodeMetrics_Ours(benchmark::State& s) { EncodeOurs<OurMetrics>(s, MetricBytes()); }
void BM_EncodeMetrics_Lib(benchmark::State& s) { EncodeLib<LibMetrics>(s, MetricBytes()); }
void BM_DecodeProfiles_Ours(benchmark::State& s) { DecodeOurs<OurProfiles>(s, ProfileBytes()); }
void BM_DecodeProfiles_Lib(benchmark::State& s) { DecodeLib<LibProfiles>(s, ProfileBytes()); }
void BM_EncodeProfiles_Ours(benchmark::State& s) { EncodeOurs<OurProfiles>(s, ProfileBytes()); }
void BM_EncodeProfiles_Lib(benchmark::State& s) { EncodeLib<LibProfiles>(s, ProfileBytes()); }

// The 10k counts points, which MakeMetrics spreads over 200 metrics.
BENCHMARK(BM_DecodeMetrics_Ours)->Name("DecodeMetrics10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMetrics_Lib)->Name("DecodeMetrics10k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMetrics_Ours)->Name("EncodeMetrics10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMetrics_Lib)->Name("EncodeMetrics10k/libprotobuf")->Unit(benchmark::kMillisecond);
// The 2k counts samples; the dictionary of 200 functions, locations and stacks is decoded along
// with them.
BENCHMARK(BM_DecodeProfiles_Ours)->Name("DecodeProfiles2k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeProfiles_Lib)->Name("DecodeProfiles2k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProfiles_Ours)->Name("EncodeProfiles2k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProfiles_Lib)->Name("EncodeProfiles2k/libprotobuf")->Unit(benchmark::kMillisecond);

// Times the sizing pass by itself, the part of EncodeOurs that comes before the bytes are written.
// The traces are built directly, not decoded.
void BM_SizeProtoTraces(benchmark::State& state) {
  ptrace::Traces td = MakeTraces(10000);
  for (auto _ : state) benchmark::DoNotOptimize(td.orig()->SizeProto());
}
BENCHMARK(BM_SizeProtoTraces)->Name("SizeProtoTraces10k")->Unit(benchmark::kMicrosecond);

void BM_CopyToTraces(benchmark::State& state) {
  ptrace::Traces td = MakeTraces(10000);
  // Reused across iterations, so the first copy goes into empty traces and the later ones replace
  // contents of the same shape.
  ptrace::Traces dest = ptrace::NewTraces();
  for (auto _ : state) td.CopyTo(dest);
}
BENCHMARK(BM_CopyToTraces)->Name("CopyToTraces10k")->Unit(benchmark::kMillisecond);

// The map is new in each iteration and the keys are distinct, so the ten puts all insert and the
// ten gets all find their key.
void BM_MapPutGet(benchmark::State& state) {
  static const char* const kKeys[] = {"http.method", "http.route", "http.status_code", "net.peer.name",
                                      "net.peer.port", "error", "sample.rate", "user_agent.original",
                                      "thread.name", "thread.id"};
  for (auto _ : state) {
    auto m = pcommon::NewMap();
    for (const char* k : kKeys) m.PutStr(k, "value");
    for (const char* k : kKeys) benchmark::DoNotOptimize(m.Get(k));
  }
}
BENCHMARK(BM_MapPutGet)->Name("MapPutGet10");

}  // namespace

BENCHMARK_MAIN();

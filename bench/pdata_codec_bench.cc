// Codec throughput of the data model against libprotobuf (arena allocation) on the same bytes.
// Pairs are named ".../ours" and ".../libprotobuf"; compare bytes_per_second in
// --benchmark_format=json.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <string>

#include "core/pdata/internal/records.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"
#include "logs_service.pb.h"
#include "trace_service.pb.h"

namespace {

using namespace kes;

ptrace::Traces MakeTraces(int spans) {
  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "checkout");
  rs.Resource().Attributes().PutStr("host.name", "node-17");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("io.kescol.bench");
  auto list = ss.Spans();
  list.EnsureCapacity(spans);
  for (int i = 0; i < spans; ++i) {
    ptrace::Span s = list.AppendEmpty();
    pcommon::TraceID tid;
    for (int b = 0; b < 16; ++b) tid.bytes[b] = static_cast<uint8_t>(i * 31 + b);
    s.SetTraceID(tid);
    pcommon::SpanID sid;
    for (int b = 0; b < 8; ++b) sid.bytes[b] = static_cast<uint8_t>(i * 7 + b + 1);
    s.SetSpanID(sid);
    s.SetName("GET /api/v1/items/{id}");
    s.SetKind(ptrace::SpanKindServer);
    s.SetStartTimestamp(pcommon::Timestamp(1700000000000000000ULL + i));
    s.SetEndTimestamp(pcommon::Timestamp(1700000000000500000ULL + i));
    auto attrs = s.Attributes();
    attrs.PutStr("http.method", "GET");
    attrs.PutStr("http.route", "/api/v1/items/{id}");
    attrs.PutInt("http.status_code", 200);
    attrs.PutStr("net.peer.name", "10.1.2.3");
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

plog::Logs MakeLogs(int records) {
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "checkout");
  auto list = rl.ScopeLogs().AppendEmpty().LogRecords();
  list.EnsureCapacity(records);
  for (int i = 0; i < records; ++i) {
    plog::LogRecord lr = list.AppendEmpty();
    lr.SetTimestamp(pcommon::Timestamp(1700000000000000000ULL + i));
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

const std::string& TraceBytes() {
  static const std::string b = *ptrace::ProtoMarshaler().MarshalTraces(MakeTraces(10000));
  return b;
}
const std::string& LogBytes() {
  static const std::string b = *plog::ProtoMarshaler().MarshalLogs(MakeLogs(10000));
  return b;
}

template <typename Ours>
void DecodeOurs(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    Ours rec;
    kes::Error e = rec.UnmarshalProto(bytes);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

template <typename Theirs>
void DecodeLib(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::CreateMessage<Theirs>(&arena);
    bool ok = m->ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

template <typename Ours>
void EncodeOurs(benchmark::State& state, const std::string& bytes) {
  Ours rec;
  if (rec.UnmarshalProto(bytes)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    std::string out(rec.SizeProto(), '\0');
    rec.MarshalProto(reinterpret_cast<uint8_t*>(out.data()), out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

template <typename Theirs>
void EncodeLib(benchmark::State& state, const std::string& bytes) {
  google::protobuf::Arena arena;
  auto* m = google::protobuf::Arena::CreateMessage<Theirs>(&arena);
  if (!m->ParseFromString(bytes)) state.SkipWithError("parse failed");
  for (auto _ : state) {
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

void BM_DecodeTraces_Ours(benchmark::State& s) { DecodeOurs<OurTraces>(s, TraceBytes()); }
void BM_DecodeTraces_Lib(benchmark::State& s) { DecodeLib<LibTraces>(s, TraceBytes()); }
void BM_EncodeTraces_Ours(benchmark::State& s) { EncodeOurs<OurTraces>(s, TraceBytes()); }
void BM_EncodeTraces_Lib(benchmark::State& s) { EncodeLib<LibTraces>(s, TraceBytes()); }
void BM_DecodeLogs_Ours(benchmark::State& s) { DecodeOurs<OurLogs>(s, LogBytes()); }
void BM_DecodeLogs_Lib(benchmark::State& s) { DecodeLib<LibLogs>(s, LogBytes()); }
void BM_EncodeLogs_Ours(benchmark::State& s) { EncodeOurs<OurLogs>(s, LogBytes()); }
void BM_EncodeLogs_Lib(benchmark::State& s) { EncodeLib<LibLogs>(s, LogBytes()); }

BENCHMARK(BM_DecodeTraces_Ours)->Name("DecodeTraces10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTraces_Lib)->Name("DecodeTraces10k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTraces_Ours)->Name("EncodeTraces10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTraces_Lib)->Name("EncodeTraces10k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLogs_Ours)->Name("DecodeLogs10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLogs_Lib)->Name("DecodeLogs10k/libprotobuf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLogs_Ours)->Name("EncodeLogs10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLogs_Lib)->Name("EncodeLogs10k/libprotobuf")->Unit(benchmark::kMillisecond);

void BM_SizeProtoTraces(benchmark::State& state) {
  ptrace::Traces td = MakeTraces(10000);
  for (auto _ : state) benchmark::DoNotOptimize(td.orig()->SizeProto());
}
BENCHMARK(BM_SizeProtoTraces)->Name("SizeProtoTraces10k")->Unit(benchmark::kMicrosecond);

void BM_CopyToTraces(benchmark::State& state) {
  ptrace::Traces td = MakeTraces(10000);
  ptrace::Traces dest = ptrace::NewTraces();
  for (auto _ : state) td.CopyTo(dest);
}
BENCHMARK(BM_CopyToTraces)->Name("CopyToTraces10k")->Unit(benchmark::kMillisecond);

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

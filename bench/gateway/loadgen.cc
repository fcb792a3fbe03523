// kes_otlp_loadgen: sends OTLP trace (or log) export requests to an endpoint for a fixed time and
// reports what was acknowledged.
//
//   kes_otlp_loadgen --endpoint=127.0.0.1:4317 --protocol=grpc --spans=100 --concurrency=8 --duration=10s
//   kes_otlp_loadgen --endpoint=http://127.0.0.1:4318/v1/traces --protocol=http ...
//   kes_otlp_loadgen --signal=logs --spans=100 ...   (100 log records of about 250 bytes per request)
//
// One request body is built and encoded at start-up and sent again and again, so the generator
// spends its time on the transport, not on encoding. Each worker thread has a connection of its
// own (a gRPC channel with a private sub-channel pool, or a keep-alive curl handle) and keeps one
// request in flight. With --ids (gRPC) every request is built with a trace ID of its own, which is
// written to the file once the request is acknowledged (the durability check compares it with the
// sink's --ids file). The last line is the summary, as key=value pairs ("spans" counts the items
// of either signal):
//   protocol=grpc signal=traces requests=... spans=... errors=... seconds=... requests_per_s=... spans_per_s=...
#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/text.h"
#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/kesgrpc/signal_services.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/plog/plogotlp/request.h"
#include "core/pdata/ptrace/ptraceotlp/request.h"
#include "core/pdata/ptrace/traces.h"

namespace {

using namespace kes;
using Clock = std::chrono::steady_clock;

// An export request already in its wire form: the gRPC codec copies the bytes into its pooled
// buffer instead of encoding records again.
struct EncodedRequest {
  std::string_view bytes;
  size_t SizeProto() const { return bytes.size(); }
  size_t MarshalProto(uint8_t* buf, size_t len) const {
    std::memcpy(buf + (len - bytes.size()), bytes.data(), bytes.size());
    return bytes.size();
  }
  Error UnmarshalProto(std::string_view, int) { return NewError("an encoded request is never received"); }
};

// Signal's export method with requests sent as they are encoded.
template <typename Signal>
struct Encoded {
  using Request = EncodedRequest;
  using Response = typename Signal::Response;
  static constexpr const char* kFullMethod = Signal::kFullMethod;
};

struct Options {
  std::string endpoint;
  std::string protocol = "grpc";
  std::string signal = "traces";
  int spans = 100;
  int concurrency = 4;
  std::chrono::nanoseconds duration = std::chrono::seconds(10);
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // ID mode (gRPC): every request carries a trace ID of its own, written to this file (one hex
  // line) once the request was acknowledged.
  std::string ids;
};

// The acknowledged requests' trace IDs (ID mode).
class IDLog {
 public:
  bool Open(const std::string& path) {
    f_ = std::fopen(path.c_str(), "a");
    return f_ != nullptr;
  }
  ~IDLog() {
    if (f_ != nullptr) std::fclose(f_);
  }
  void Write(const std::string& hex) {
    std::lock_guard<std::mutex> lk(mu_);
    std::fprintf(f_, "%s\n", hex.c_str());
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

// What every worker adds up.
struct Totals {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> spans{0};
  std::atomic<uint64_t> errors{0};
  std::mutex mu;
  std::string first_error;

  void Fail(std::string_view what) {
    errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(mu);
    if (first_error.empty()) first_error.assign(what);
  }
};

// spans spans of a typical server workload under one resource and one scope, encoded.
std::string MakeTraceBody(int spans, const pcommon::TraceID* request_id = nullptr) {
  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "checkout");
  rs.Resource().Attributes().PutStr("host.name", "node-17");
  rs.Resource().Attributes().PutStr("deployment.environment", "bench");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("io.kescol.loadgen");
  ss.Scope().SetVersion("1.0.0");
  auto list = ss.Spans();
  list.EnsureCapacity(spans);
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < spans; ++i) {
    ptrace::Span s = list.AppendEmpty();
    pcommon::TraceID tid;
    for (int b = 0; b < 16; ++b) tid.bytes[b] = static_cast<uint8_t>(i * 31 + b + 1);
    s.SetTraceID(request_id != nullptr ? *request_id : tid);
    pcommon::SpanID sid;
    for (int b = 0; b < 8; ++b) sid.bytes[b] = static_cast<uint8_t>(i * 7 + b + 1);
    s.SetSpanID(sid);
    s.SetName("GET /api/v1/items/{id}");
    s.SetKind(ptrace::SpanKindServer);
    s.SetStartTimestamp(pcommon::Timestamp(now + static_cast<uint64_t>(i) * 1000));
    s.SetEndTimestamp(pcommon::Timestamp(now + static_cast<uint64_t>(i) * 1000 + 500000));
    auto attrs = s.Attributes();
    attrs.PutStr("http.request.method", "GET");
    attrs.PutStr("http.route", "/api/v1/items/{id}");
    attrs.PutInt("http.response.status_code", 200);
    attrs.PutStr("server.address", "items.internal");
    attrs.PutInt("server.port", 8080);
    attrs.PutStr("user_agent.original", "Mozilla/5.0 (X11; Linux x86_64)");
    attrs.PutInt("thread.id", 40 + i % 8);
    s.Status().SetCode(ptrace::StatusCodeOk);
  }
  auto body = ptraceotlp::NewExportRequestFromTraces(td).MarshalProto();
  return std::move(body).value();
}

// records access-log records of about 250 bytes each (a text body, a few attributes, the trace
// context) under one resource and one scope, encoded.
std::string MakeLogBody(int records) {
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "checkout");
  rl.Resource().Attributes().PutStr("host.name", "node-17");
  rl.Resource().Attributes().PutStr("deployment.environment", "bench");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("io.kescol.loadgen");
  sl.Scope().SetVersion("1.0.0");
  auto list = sl.LogRecords();
  list.EnsureCapacity(records);
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < records; ++i) {
    plog::LogRecord r = list.AppendEmpty();
    r.SetTimestamp(pcommon::Timestamp(now + static_cast<uint64_t>(i) * 1000));
    r.SetObservedTimestamp(pcommon::Timestamp(now + static_cast<uint64_t>(i) * 1000 + 200));
    r.SetSeverityNumber(plog::SeverityNumberInfo);
    r.SetSeverityText("INFO");
    r.Body().SetStr("10.1.2." + std::to_string(i % 250) +
                    " - - \"GET /api/v1/items/" + std::to_string(1000 + i) +
                    " HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"");
    pcommon::TraceID tid;
    for (int b = 0; b < 16; ++b) tid.bytes[b] = static_cast<uint8_t>(i * 31 + b + 1);
    r.SetTraceID(tid);
    pcommon::SpanID sid;
    for (int b = 0; b < 8; ++b) sid.bytes[b] = static_cast<uint8_t>(i * 7 + b + 1);
    r.SetSpanID(sid);
    auto attrs = r.Attributes();
    attrs.PutStr("http.request.method", "GET");
    attrs.PutInt("http.response.status_code", 200);
    attrs.PutStr("log.file.name", "access.log");
  }
  auto body = plogotlp::NewExportRequestFromLogs(ld).MarshalProto();
  return std::move(body).value();
}

std::string MakeBody(const Options& opt) {
  return opt.signal == "logs" ? MakeLogBody(opt.spans) : MakeTraceBody(opt.spans);
}

template <typename Signal>
void RunGRPC(const Options& opt, const std::string& body, Clock::time_point end, Totals& totals, int worker = 0,
             IDLog* ids = nullptr) {
  grpc::ChannelArguments args;
  // A connection per worker: channels with equal arguments would otherwise share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(opt.endpoint, grpc::InsecureChannelCredentials(), args);
  pdata::kesgrpc::ExportServiceClient<Encoded<Signal>> client(channel);
  EncodedRequest req{body};
  std::string id_body;
  // ID mode: a run-unique prefix (start time), the worker and a sequence number.
  const uint64_t run = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  uint64_t seq = 0;
  pcommon::TraceID id;
  while (Clock::now() < end) {
    if (ids != nullptr) {
      const uint64_t hi = run ^ (static_cast<uint64_t>(worker) << 48);
      ++seq;
      for (int b = 0; b < 8; ++b) {
        id.bytes[b] = static_cast<uint8_t>(hi >> (56 - 8 * b));
        id.bytes[8 + b] = static_cast<uint8_t>(seq >> (56 - 8 * b));
      }
      id_body = MakeTraceBody(opt.spans, &id);
      req = EncodedRequest{id_body};
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), opt.timeout);
    auto res = client.Export(ctx, req);
    cancel();
    if (!res.ok()) {
      totals.Fail(res.error().Message());
      // A collector that is down is waited for, not hammered.
      if (ids != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (ids != nullptr) ids->Write(id.Hex());
    totals.requests.fetch_add(1, std::memory_order_relaxed);
    totals.spans.fetch_add(static_cast<uint64_t>(opt.spans), std::memory_order_relaxed);
  }
}

size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

void RunHTTP(const Options& opt, const std::string& body, Clock::time_point end, Totals& totals) {
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    totals.Fail("curl_easy_init failed");
    return;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
  // No "Expect: 100-continue" round trip before each body.
  headers = curl_slist_append(headers, "Expect:");
  char errbuf[CURL_ERROR_SIZE];
  curl_easy_setopt(h, CURLOPT_URL, opt.endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opt.timeout).count()));
  while (Clock::now() < end) {
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      totals.Fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
      continue;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      totals.Fail("HTTP status " + std::to_string(status));
      continue;
    }
    totals.requests.fetch_add(1, std::memory_order_relaxed);
    totals.spans.fetch_add(static_cast<uint64_t>(opt.spans), std::memory_order_relaxed);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void Usage() {
  std::fprintf(stderr,
               "usage: kes_otlp_loadgen [--endpoint=ADDR] [--protocol=grpc|http] [--signal=traces|logs] [--spans=N]\n"
               "                        [--concurrency=N] [--duration=10s] [--timeout=10s] [--ids=FILE]\n"
               "  spans: items per request (spans, or log records with --signal=logs)\n"
               "  ids: (grpc, traces) one trace ID per request, written to FILE (hex lines) once acknowledged\n"
               "  endpoint: host:port for grpc (default 127.0.0.1:4317), a URL for http\n"
               "            (default http://127.0.0.1:4318/v1/traces, or /v1/logs)\n");
}

// Accepts "--name=value" and "--name value".
bool ParseArgs(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return false;
    if (!a.starts_with("--")) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return false;
    }
    a.remove_prefix(2);
    std::string name, value;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else {
      name = a;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag --%s needs a value\n", name.c_str());
        return false;
      }
      value = argv[++i];
    }
    auto positive = [&](int& out) {
      char* endp = nullptr;
      long v = std::strtol(value.c_str(), &endp, 10);
      if (endp == value.c_str() || *endp != '\0' || v <= 0 || v > 1000000) {
        std::fprintf(stderr, "flag --%s: %s is not a positive number\n", name.c_str(), value.c_str());
        return false;
      }
      out = static_cast<int>(v);
      return true;
    };
    auto duration = [&](std::chrono::nanoseconds& out) {
      std::chrono::nanoseconds d{};
      if (!text::ParseDuration(value, &d) || d <= std::chrono::nanoseconds::zero()) {
        std::fprintf(stderr, "flag --%s: %s is not a positive duration\n", name.c_str(), value.c_str());
        return false;
      }
      out = d;
      return true;
    };
    bool ok = true;
    if (name == "endpoint") {
      opt.endpoint = value;
    } else if (name == "protocol") {
      opt.protocol = value;
      if (value != "grpc" && value != "http") {
        std::fprintf(stderr, "flag --protocol: %s is neither grpc nor http\n", value.c_str());
        ok = false;
      }
    } else if (name == "signal") {
      opt.signal = value;
      if (value != "traces" && value != "logs") {
        std::fprintf(stderr, "flag --signal: %s is neither traces nor logs\n", value.c_str());
        ok = false;
      }
    } else if (name == "spans") {
      ok = positive(opt.spans);
    } else if (name == "concurrency") {
      ok = positive(opt.concurrency);
    } else if (name == "duration") {
      ok = duration(opt.duration);
    } else if (name == "timeout") {
      ok = duration(opt.timeout);
    } else if (name == "ids") {
      opt.ids = value;
    } else {
      std::fprintf(stderr, "unknown flag --%s\n", name.c_str());
      ok = false;
    }
    if (!ok) return false;
  }
  if (opt.endpoint.empty()) {
    opt.endpoint = opt.protocol == "grpc" ? "127.0.0.1:4317" : "http://127.0.0.1:4318/v1/" + opt.signal;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    Usage();
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed\n");
    return 1;
  }
  const std::string body = MakeBody(opt);
  std::fprintf(stderr, "loadgen: %s %s, %d %s per request (%zu bytes), %d workers, %s\n", opt.protocol.c_str(),
               opt.endpoint.c_str(), opt.spans, opt.signal == "logs" ? "log records" : "spans", body.size(),
               opt.concurrency,
               text::FormatDuration(opt.duration).c_str());

  IDLog ids;
  if (!opt.ids.empty()) {
    if (opt.protocol != "grpc" || opt.signal != "traces") {
      std::fprintf(stderr, "flag --ids needs --protocol=grpc and --signal=traces\n");
      return 2;
    }
    if (!ids.Open(opt.ids)) {
      std::fprintf(stderr, "cannot open %s\n", opt.ids.c_str());
      return 1;
    }
  }
  Totals totals;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + opt.duration;
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(opt.concurrency));
    for (int i = 0; i < opt.concurrency; ++i) {
      workers.emplace_back([&, i] {
        if (opt.protocol == "grpc" && opt.signal == "logs") {
          RunGRPC<pdata::kesgrpc::LogsSignal>(opt, body, end, totals);
        } else if (opt.protocol == "grpc") {
          RunGRPC<pdata::kesgrpc::TraceSignal>(opt, body, end, totals, i, opt.ids.empty() ? nullptr : &ids);
        } else {
          RunHTTP(opt, body, end, totals);
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_global_cleanup();

  const uint64_t requests = totals.requests.load();
  const uint64_t spans = totals.spans.load();
  const uint64_t errors = totals.errors.load();
  if (!totals.first_error.empty()) std::fprintf(stderr, "loadgen: first error: %s\n", totals.first_error.c_str());
  std::printf(
      "protocol=%s signal=%s requests=%llu spans=%llu errors=%llu seconds=%.3f requests_per_s=%.0f spans_per_s=%.0f\n",
      opt.protocol.c_str(), opt.signal.c_str(), static_cast<unsigned long long>(requests), static_cast<unsigned long long>(spans),
              static_cast<unsigned long long>(errors), seconds, requests / seconds, spans / seconds);
  return requests == 0 ? 1 : 0;
}

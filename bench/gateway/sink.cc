// kes_otlp_sink: an OTLP trace and log receiver that only decodes, counts and acknowledges.
//
//   kes_otlp_sink --grpc-endpoint=127.0.0.1:4317 --http-endpoint=127.0.0.1:4318 [--report-interval=250ms]
//
// gRPC requests arrive through the data model's export service (decoded into records, counted,
// released); HTTP requests POSTed to /v1/traces and /v1/logs (application/x-protobuf) through the
// collector's HTTP server. An empty endpoint switches that transport off. Every report interval the
// sink prints one cumulative line
//   t_ms=<unix ms> requests=<n> spans=<n> errors=<n> logs=<n>
// and a last one when SIGINT or SIGTERM stops it. --ids=FILE writes the trace ID of every span
// received (hex, one line each, duplicates included); --stall-file=PATH answers gRPC requests
// UNAVAILABLE (retryable) while PATH exists.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/base/context.h"
#include "core/base/text.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/compression.h"
#include "core/config/confighttp/handler.h"
#include "core/config/confighttp/server.h"
#include "core/pdata/kesgrpc/signal_services.h"
#include "core/pdata/internal/records.h"

namespace {

using namespace kes;
using pdata::kesgrpc::LogsSignal;
using pdata::kesgrpc::TraceSignal;

// One instance lives in main and is shared by the gRPC sinks, the HTTP handlers and the reporting
// loop. The members are updated separately with relaxed atomics and without a common lock, so a
// report can show a request's items before the request itself.
struct Counters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> spans{0};
  std::atomic<uint64_t> logs{0};
  std::atomic<uint64_t> errors{0};
};

// Adds up the sizes of the span lists without visiting the spans: two scopes with 3 and 4 spans
// give 7, and an empty request gives 0.
uint64_t CountItems(const pdata::internal::ExportTraceServiceRequest& req) {
  uint64_t n = 0;
  for (const auto& rs : req.ResourceSpans) {
    for (const auto& ss : rs->ScopeSpans) n += ss->Spans.size();
  }
  return n;
}

uint64_t CountItems(const pdata::internal::ExportLogsServiceRequest& req) {
  uint64_t n = 0;
  for (const auto& rl : req.ResourceLogs) {
    for (const auto& sl : rl->ScopeLogs) n += sl->LogRecords.size();
  }
  return n;
}

// The counter of Signal's items.
template <typename Signal>
std::atomic<uint64_t>& ItemCounter(Counters& c) {
  // Decided at compile time. A signal type other than LogsSignal falls through to the span
  // counter, so a further signal needs a branch here.
  if constexpr (std::is_same_v<Signal, LogsSignal>) {
    return c.logs;
  } else {
    return c.spans;
  }
}

// The gRPC receiver for one signal. It borrows the counters and the ID file, which must outlive
// the server. Export owns the request it is handed, so both of its exits release it exactly once.
template <typename Signal>
class Sink final : public pdata::kesgrpc::SignalServer<Signal> {
 public:
  using Request = typename Signal::Request;
  using Response = typename Signal::Response;

  Sink(Counters& c, std::FILE* ids, std::string stall_file) : c_(c), ids_(ids), stall_file_(std::move(stall_file)) {}
  Result<std::shared_ptr<const Response>> Export(const Context&, Request* owned_request) override {
    // Looked up for each request, so creating or removing the file takes effect while the sink
    // runs. An empty path skips the system call. A stalled request adds to errors only, not to
    // requests or items.
    if (!stall_file_.empty() && ::access(stall_file_.c_str(), F_OK) == 0) {
      pdata::internal::RecordOps<Request>::Delete(owned_request, true);
      c_.errors.fetch_add(1, std::memory_order_relaxed);
      return pdata::kesgrpc::NewStatusError(grpc::StatusCode::UNAVAILABLE, "sink stalled");
    }
    // The compile-time test is needed because WriteIDs reads ResourceSpans, which a log request
    // does not have; with a plain if the logs sink would not compile.
    if constexpr (std::is_same_v<Signal, TraceSignal>) {
      if (ids_ != nullptr) WriteIDs(*owned_request);
    }
    // Counting has to come before the Delete below, which gives the records up.
    ItemCounter<Signal>(c_).fetch_add(CountItems(*owned_request), std::memory_order_relaxed);
    c_.requests.fetch_add(1, std::memory_order_relaxed);
    pdata::internal::RecordOps<Request>::Delete(owned_request, true);
    return std::shared_ptr<const Response>();  // an empty response
  }

 private:
  void WriteIDs(const Request& req) {
    std::string lines;
    for (const auto& rs : req.ResourceSpans) {
      for (const auto& ss : rs->ScopeSpans) {
        for (const auto& sp : ss->Spans) lines += sp->TraceId.Hex() + "\n";
      }
    }
    // The text is built before the lock is taken, so calls on other threads wait only for the
    // write, and the lines of one request stay together. The flush lets a reader follow the file
    // during the run.
    std::lock_guard<std::mutex> lk(mu_);
    std::fwrite(lines.data(), 1, lines.size(), ids_);
    std::fflush(ids_);
  }

  Counters& c_;
  std::FILE* ids_;
  std::string stall_file_;
  std::mutex mu_;
};

// The whole request body. Reads land in a fixed buffer and are appended, so a body that arrives
// in many small pieces costs no more than its own size.
Error ReadBody(confighttp::Request& r, std::string& out) {
  // The announced length is only a hint for the reservation. The loop ends on a read of zero
  // bytes, so a body without a positive length is read in full too.
  if (r.content_length > 0) out.reserve(static_cast<size_t>(r.content_length));
  char buf[64 * 1024];
  while (true) {
    Result<size_t> n = r.body->Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error();
    out.append(buf, *n);
  }
}

// The handler does no more than this store, since little else is allowed inside a signal handler.
// The loop in main polls the flag and does the actual shutdown.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

struct Options {
  std::string grpc_endpoint = "127.0.0.1:4317";
  std::string http_endpoint = "127.0.0.1:4318";
  std::chrono::nanoseconds report_interval = std::chrono::milliseconds(250);
  std::string ids;
  std::string stall_file;
};

bool ParseArgs(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--")) return false;
    a.remove_prefix(2);
    std::string name, value;
    // Splits at the first equals sign, so a value may contain more of them: --ids=a=b gives the
    // name ids and the value a=b. Without one, the next argument is taken as the value, whatever
    // it looks like. When a flag is repeated, the last one wins.
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else {
      if (i + 1 >= argc) return false;
      name = a;
      value = argv[++i];
    }
    if (name == "grpc-endpoint") {
      opt.grpc_endpoint = value;
    } else if (name == "http-endpoint") {
      opt.http_endpoint = value;
    } else if (name == "ids") {
      opt.ids = value;
    } else if (name == "stall-file") {
      opt.stall_file = value;
    } else if (name == "report-interval") {
      // Zero has to be refused: the deadline in main would never move ahead of the clock, and the
      // loop would print without pausing.
      if (!text::ParseDuration(value, &opt.report_interval) || opt.report_interval <= std::chrono::nanoseconds::zero()) {
        std::fprintf(stderr, "flag --report-interval: %s is not a positive duration\n", value.c_str());
        return false;
      }
    } else {
      std::fprintf(stderr, "unknown flag --%s\n", name.c_str());
      return false;
    }
  }
  // At least one transport must stay on, otherwise main prints the usage and exits with 2.
  return !(opt.grpc_endpoint.empty() && opt.http_endpoint.empty());
}

// The figures are totals since start, so a rate comes from two lines: spans going from 1000 to
// 3000 while t_ms grows by 250 means 8000 spans per second.
void Report(const Counters& c) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::printf("t_ms=%lld requests=%llu spans=%llu errors=%llu logs=%llu\n", static_cast<long long>(now.count()),
              static_cast<unsigned long long>(c.requests.load()), static_cast<unsigned long long>(c.spans.load()),
              static_cast<unsigned long long>(c.errors.load()), static_cast<unsigned long long>(c.logs.load()));
  // Standard output is block-buffered when it goes to a pipe or file, so without the flush the
  // lines would arrive late and in bursts.
  std::fflush(stdout);
}

// The HTTP handler of Signal's export path: decodes the body, counts its items, answers 200.
template <typename Signal>
confighttp::HandlerFunc HTTPExport(Counters& counters) {
  using Request = typename Signal::Request;
  // The handler keeps a reference to the counters, so they must outlive the HTTP server.
  // Everything else it uses is local to the call.
  return [&counters](confighttp::ResponseWriter& w, confighttp::Request& r) {
    if (r.method != "POST") {
      confighttp::ReplyError(w, "405 method not allowed, supported: [POST]", 405);
      return;
    }
    std::string body;
    Error err = ReadBody(r, body);
    Request* rec = pdata::internal::RecordOps<Request>::New();
    // A failed read skips decoding, so read and decode errors share the one exit below, which
    // releases the record, counts an error and answers 400.
    if (!err) err = rec->UnmarshalProto(body);
    if (err) {
      pdata::internal::RecordOps<Request>::Delete(rec, false);
      counters.errors.fetch_add(1, std::memory_order_relaxed);
      confighttp::ReplyError(w, err.Message(), 400);
      return;
    }
    ItemCounter<Signal>(counters).fetch_add(CountItems(*rec), std::memory_order_relaxed);
    counters.requests.fetch_add(1, std::memory_order_relaxed);
    pdata::internal::RecordOps<Request>::Delete(rec, true);
    w.Headers().Set("Content-Type", "application/x-protobuf");
    // No body is written: an empty protobuf message encodes to zero bytes, so this is a complete,
    // empty export response.
    w.WriteHeader(200);
  };
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: kes_otlp_sink [--grpc-endpoint=HOST:PORT] [--http-endpoint=HOST:PORT] "
                 "[--report-interval=250ms] [--ids=FILE] [--stall-file=PATH]\n");
    return 2;
  }
  // Installed before anything listens, so a signal during start-up is remembered and ends the
  // reporting loop at its first check.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  Counters counters;
  std::FILE* ids = nullptr;
  // Append mode keeps the IDs of earlier runs when the sink is restarted on the same file.
  if (!opt.ids.empty() && (ids = std::fopen(opt.ids.c_str(), "a")) == nullptr) {
    std::fprintf(stderr, "sink: cannot open %s\n", opt.ids.c_str());
    return 1;
  }

  std::unique_ptr<grpc::Server> grpc_server;
  std::unique_ptr<grpc::Service> grpc_trace_service;
  std::unique_ptr<grpc::Service> grpc_logs_service;
  if (!opt.grpc_endpoint.empty()) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(opt.grpc_endpoint, grpc::InsecureServerCredentials());
    // 64 << 20 is 67108864 bytes, or 64 MiB. gRPC's default limit of 4 MiB would reject larger
    // batches. The HTTP side below uses the same figure.
    builder.SetMaxReceiveMessageSize(64 << 20);
    grpc_trace_service = pdata::kesgrpc::RegisterExportService<TraceSignal>(
        builder, std::make_shared<Sink<TraceSignal>>(counters, ids, opt.stall_file));
    // The logs sink gets no ID file, as only spans are recorded there, but it obeys the same stall
    // file.
    grpc_logs_service = pdata::kesgrpc::RegisterExportService<LogsSignal>(
        builder, std::make_shared<Sink<LogsSignal>>(counters, nullptr, opt.stall_file));
    grpc_server = builder.BuildAndStart();
    if (grpc_server == nullptr) {
      std::fprintf(stderr, "sink: cannot listen for gRPC on %s\n", opt.grpc_endpoint.c_str());
      return 1;
    }
  }

  std::unique_ptr<confighttp::Server> http_server;
  std::jthread http_thread;
  if (!opt.http_endpoint.empty()) {
    auto mux = std::make_shared<confighttp::ServeMux>();
    mux->HandleFunc("/v1/traces", HTTPExport<TraceSignal>(counters));
    mux->HandleFunc("/v1/logs", HTTPExport<LogsSignal>(counters));
    confighttp::ServerConfig cfg = confighttp::NewDefaultServerConfig();
    cfg.NetAddr.Endpoint = opt.http_endpoint;
    cfg.MaxRequestBodySize = 64 << 20;
    auto srv = cfg.ToServer(Context::Background(), nullptr, component::TelemetrySettings{}, mux);
    if (!srv.ok()) {
      std::fprintf(stderr, "sink: HTTP server: %s\n", srv.error().Message().c_str());
      return 1;
    }
    // Opened on the main thread, so an address that cannot be bound ends the program with 1 before
    // the serving thread exists.
    auto ln = cfg.ToListener(Context::Background());
    if (!ln.ok()) {
      std::fprintf(stderr, "sink: cannot listen for HTTP on %s: %s\n", opt.http_endpoint.c_str(),
                   ln.error().Message().c_str());
      return 1;
    }
    http_server = std::move(*srv);
    // The thread borrows the server, which main keeps in order to close it, and owns the listener.
    // The lambda is mutable so that the listener can be moved out of its capture.
    http_thread = std::jthread([srv = http_server.get(), l = std::move(*ln)]() mutable {
      Error err = srv->Serve(std::move(l));
      // ErrServerClosed is what the Close call at shutdown is expected to produce, so it is not
      // reported.
      if (err && !errors::Is(err, confighttp::ErrServerClosed())) {
        std::fprintf(stderr, "sink: HTTP server stopped: %s\n", err.Message().c_str());
      }
    });
  }

  std::fprintf(stderr, "sink: gRPC on %s, HTTP on %s\n", opt.grpc_endpoint.empty() ? "-" : opt.grpc_endpoint.c_str(),
               opt.http_endpoint.empty() ? "-" : opt.http_endpoint.c_str());
  auto next = std::chrono::steady_clock::now();
  while (!g_stop.load()) {
    // The deadline advances from the previous deadline, not from the current time, so delays do
    // not add up: with 250ms the reports are due at 250, 500 and 750 ms. The short sleeps let a
    // stop signal be noticed within about 10 ms, even with a long interval.
    next += opt.report_interval;
    while (!g_stop.load() && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Report(counters);
  }

  // Close comes first because it makes Serve return. Assigning an empty jthread then joins the old
  // thread, which would otherwise wait on a server that is still running. With HTTP off, both
  // steps do nothing.
  if (http_server) http_server->Close().IgnoreError();
  http_thread = std::jthread();
  // Calls in progress get two seconds to finish before they are cancelled. The last report
  // follows, so it includes what they counted.
  if (grpc_server) grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  Report(counters);
  return 0;
}

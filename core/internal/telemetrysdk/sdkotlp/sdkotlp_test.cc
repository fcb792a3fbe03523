/*
 * Checks how SDK telemetry becomes OTLP or Zipkin output, from the in-memory conversion up to real
 * requests over loopback. SampleMetrics supplies one fixed set of three metrics, and tests look
 * for that set again after conversion, after protobuf and gzip, after a gRPC call and after
 * console JSON. HTTPSink plays the HTTP receiver and Keeper the gRPC one; both store what arrives
 * on a server thread, so their data is guarded by a mutex. An export returns only once the answer
 * is in, which lets a test inspect the receiver right afterwards.
 */
#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <thread>

#include "core/internal/telemetrysdk/sdkmetric/provider.h"
#include "core/internal/telemetrysdk/sdkotlp/convert.h"
#include "core/internal/telemetrysdk/sdkotlp/exporters.h"
#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/pmetric/pmetricotlp/grpc.h"
#include "tools/testmain/status_matchers.h"

namespace kes::sdkotlp {
namespace {

namespace attribute = telemetry::attribute;
using namespace std::chrono_literals;

// Collects one counter, one gauge and one histogram from a private provider. The conversion test
// reads them back by position, so the creation order c, g, h fixes the indexes 0, 1 and 2, and
// other tests expect a metric count of 3; another instrument here means changing those numbers
// too.
sdkmetric::ResourceMetrics SampleMetrics() {
  auto reader = std::make_shared<sdkmetric::ManualReader>();
  auto mp = *sdkmetric::NewMeterProvider(
      sdkmetric::MeterProviderOptions{sdkresource::New({attribute::String("service.name", "kescol")}), {reader}, {}});
  auto meter = mp->Meter("kescol/service", {telemetry::WithInstrumentationVersion("1.0")});
  (*meter->Int64Counter("c", {telemetry::WithDescription("C."), telemetry::WithUnit("1")}))
      ->Add(Context(), 5, attribute::NewSet({attribute::StringSlice("list", {"a", "b"})}));
  (*meter->Float64Gauge("g"))->Record(Context(), 1.5);
  (*meter->Int64Histogram("h", {telemetry::WithExplicitBucketBoundaries({1, 10})}))->Record(Context(), 5);
  sdkmetric::ResourceMetrics rm;
  EXPECT_OK(reader->Collect(Context(), rm));
  return rm;
}

TEST(ConvertTest, Metrics) {
  pmetric::Metrics md = ToMetrics(SampleMetrics());
  ASSERT_EQ(md.ResourceMetrics().Len(), 1);
  auto rm = md.ResourceMetrics().At(0);
  EXPECT_EQ(rm.Resource().Attributes().Get("service.name").first.AsString(), "kescol");
  auto sm = rm.ScopeMetrics().At(0);
  EXPECT_EQ(sm.Scope().Name(), "kescol/service");
  EXPECT_EQ(sm.Scope().Version(), "1.0");
  ASSERT_EQ(sm.Metrics().Len(), 3);
  auto c = sm.Metrics().At(0);
  EXPECT_EQ(c.Name(), "c");
  EXPECT_EQ(c.Description(), "C.");
  ASSERT_EQ(c.Type(), pmetric::MetricTypeSum);
  EXPECT_TRUE(c.Sum().IsMonotonic());
  // No temporality is asked of the reader, so this pins cumulative as what a ManualReader yields
  // by default.
  EXPECT_EQ(c.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  EXPECT_EQ(c.Sum().DataPoints().At(0).IntValue(), 5);
  EXPECT_EQ(c.Sum().DataPoints().At(0).Attributes().Get("list").first.Slice().Len(), 2);
  ASSERT_EQ(sm.Metrics().At(1).Type(), pmetric::MetricTypeGauge);
  EXPECT_DOUBLE_EQ(sm.Metrics().At(1).Gauge().DataPoints().At(0).DoubleValue(), 1.5);
  // The single value 5 with bounds 1 and 10 gives three buckets: up to 1, above 1 up to 10, and
  // above 10. The 5 lands in the middle one, hence index 1.
  auto h = sm.Metrics().At(2).Histogram().DataPoints().At(0);
  EXPECT_EQ(h.Count(), 1u);
  EXPECT_EQ(h.ExplicitBounds().Len(), 2);
  EXPECT_EQ(h.BucketCounts().At(1), 1u);
  EXPECT_DOUBLE_EQ(h.Min(), 5);
}

// The scopes run a, b, a on purpose: spans are grouped by scope even when they are not adjacent.
// One shared resource gives one ResourceSpans, which holds two ScopeSpans, and the first of these
// keeps spans 0 and 2 in their input order.
TEST(ConvertTest, SpansAndLogs) {
  auto res = std::make_shared<const sdkresource::Resource>(sdkresource::New({attribute::String("service.name", "svc")}));
  auto scope_a = std::make_shared<const sdkresource::InstrumentationScope>(sdkresource::InstrumentationScope{"a", "", "", {}});
  auto scope_b = std::make_shared<const sdkresource::InstrumentationScope>(sdkresource::InstrumentationScope{"b", "", "", {}});
  std::vector<sdktrace::SpanData> spans(3);
  for (auto& s : spans) {
    s.resource = res;
    s.span_context.trace_id = sdktrace::NewTraceID();
    s.span_context.span_id = sdktrace::NewSpanID();
    s.span_context.trace_flags = 1;
  }
  spans[0].scope = scope_a;
  spans[1].scope = scope_b;
  spans[2].scope = scope_a;
  spans[2].parent = spans[0].span_context;
  spans[2].status = telemetry::StatusCode::kError;
  spans[2].status_description = "bad";
  spans[2].events.push_back(sdktrace::Event{"e", 7, {attribute::Int64("n", 1)}, 0});
  ptrace::Traces td = ToTraces(spans);
  ASSERT_EQ(td.ResourceSpans().Len(), 1);
  auto rs = td.ResourceSpans().At(0);
  ASSERT_EQ(rs.ScopeSpans().Len(), 2);
  EXPECT_EQ(rs.ScopeSpans().At(0).Scope().Name(), "a");
  ASSERT_EQ(rs.ScopeSpans().At(0).Spans().Len(), 2);
  // Index 1 within scope a is spans[2], the one with a parent, an error status and an event.
  auto child = rs.ScopeSpans().At(0).Spans().At(1);
  EXPECT_EQ(child.ParentSpanID().bytes, spans[0].span_context.span_id);
  EXPECT_EQ(child.Status().Code(), ptrace::StatusCodeError);
  EXPECT_EQ(child.Status().Message(), "bad");
  EXPECT_EQ(child.Events().At(0).Name(), "e");
  // Only the low byte of the OTLP flags holds the W3C trace flags; higher bits carry other
  // information, so they are masked off.
  EXPECT_EQ(child.Flags() & 0xff, 1u);

  sdklog::ExportRecord r;
  r.resource = res;
  r.scope = scope_a;
  r.record.severity = sdklog::Severity::kWarn;
  r.record.severity_text = "warn";
  r.record.body = log::Value("Message");
  // Two values with no direct scalar counterpart: a list inside a map, compared through its JSON
  // text, and the largest uint64_t, which does not fit a signed 64-bit integer and must keep all
  // its digits.
  r.record.attributes = {{"nested", log::Value(log::Value::Map{{"k", log::Value(log::Value::List{1, "x"})}})},
                         {"big", log::Value(uint64_t{18446744073709551615u})}};
  plog::Logs ld = ToLogs(std::span<const sdklog::ExportRecord>(&r, 1));
  auto lr = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  EXPECT_EQ(lr.SeverityNumber(), plog::SeverityNumberWarn);
  EXPECT_EQ(lr.SeverityText(), "warn");
  EXPECT_EQ(lr.Body().AsString(), "Message");
  EXPECT_EQ(lr.Attributes().Get("nested").first.AsString(), "{\"k\":[1,\"x\"]}");
  EXPECT_EQ(lr.Attributes().Get("big").first.AsString(), "18446744073709551615");
}

// Each case is valid up to the check it aims at, because NewSender tests compression, then the
// endpoint, then the files, and the protocol last. The "thrift" case therefore needs a well-formed
// URL to get as far as its own message. No host named here is contacted.
TEST(SenderTest, ConfigurationErrors) {
  struct Case {
    OTLPConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{"thrift", "http://x:1"}, "unsupported protocol \"thrift\""},
      {{"grpc", "x:1"}, "invalid endpoint \"x:1\": missing scheme"},
      {{"grpc", "ftp://x:1"}, "invalid endpoint \"ftp://x:1\": unsupported scheme \"ftp\""},
      {{"grpc", "http://x:1", {}, "", "", "", "zstd"}, "unsupported compression \"zstd\""},
      {{"grpc", "https://x:1", {}, "/no/such/ca.pem"}, "could not read certificate file \"/no/such/ca.pem\""},
  };
  for (const auto& c : cases) {
    // The signal has no influence on these errors; it only selects the default path of an HTTP
    // endpoint.
    auto s = NewSender(c.cfg, Signal::kMetrics);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

// A one-request-at-a-time HTTP server on loopback that keeps the requests and answers with status.
class HTTPSink {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
  // That way sinks can exist side by side, and tests build their URL from port.
  explicit HTTPSink(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 4);
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor returns, and waits in the backlog until Serve accepts it.
    thread_ = std::jthread([this] { Serve(); });
  }
  // Shutting the listening socket down makes the blocked accept fail, which ends Serve; thread_ is
  // then joined as it is destroyed.
  ~HTTPSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // Returns a copy made under the lock, since Serve may append at the same time. Each pair is the
  // header block, without its closing blank line, and the raw body.
  std::vector<std::pair<std::string, std::string>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  uint16_t port = 0;

 private:
  // Handles one connection after another until accept fails. A request can arrive in several
  // reads, so data grows until the header block and then the announced body are complete.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t header_end = std::string::npos;
      size_t want = 0;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
          header_end = data.find("\r\n\r\n");
          if (header_end == std::string::npos) continue;
          // The name is matched in exactly this spelling and is 16 characters long with its colon
          // and space; stoul stops at the line end after the digits. Without the header the body
          // counts as empty.
          size_t cl = data.find("Content-Length: ");
          want = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
        }
        // The 4 is the blank line "\r\n\r\n". With header_end at 100 and a length of 20, reading
        // stops once 124 bytes are there.
        if (data.size() >= header_end + 4 + want) break;
      }
      {
        // Stored before the answer is written, so a client that has seen the response is sure to
        // find its request in Requests().
        std::lock_guard lock(mu_);
        requests_.emplace_back(data.substr(0, header_end), data.substr(header_end + 4));
      }
      // Serve reads a single request per connection, so the reply tells the client not to reuse
      // it.
      std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int status_;
  int fd_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
  // Declared last and so destroyed first: the join happens while the mutex and the request list
  // that Serve uses still exist.
  std::jthread thread_;
};

// Unpacks a whole gzip body in one call. Adding 16 to the window bits makes zlib expect a gzip
// header rather than its own. The output buffer is fixed at 1 MiB, ample for these small payloads,
// and is cut to the bytes produced.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Sends metrics to an endpoint without a path, which gets the default "/v1/metrics", and then a
// span to one with a path, which is used as it stands.
TEST(OTLPExporterTest, HTTPProtobufWithHeadersAndGzip) {
  HTTPSink sink(200);
  OTLPConfig cfg;
  cfg.protocol = "http/protobuf";
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(sink.port);
  cfg.headers = {{"Authorization", "Bearer t"}};
  cfg.compression = "gzip";
  // The temporality is what the exporter answers when asked per instrument kind; SampleMetrics
  // collects through its own reader and is not affected by it.
  auto exp = NewOTLPMetricExporter(cfg, "delta");
  ASSERT_OK(exp) << exp.error().Message();
  EXPECT_EQ((*exp)->TemporalityFor(sdkmetric::InstrumentKind::kCounter), sdkmetric::Temporality::kDelta);
  ASSERT_OK((*exp)->Export(Context(), SampleMetrics()));
  auto reqs = sink.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // An rfind from position 0 that returns 0 means that the text starts with the given prefix.
  EXPECT_EQ(reqs[0].first.rfind("POST /v1/metrics HTTP/1.1", 0), 0u) << reqs[0].first;
  EXPECT_NE(reqs[0].first.find("Content-Type: application/x-protobuf"), std::string::npos);
  EXPECT_NE(reqs[0].first.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_NE(reqs[0].first.find("Authorization: Bearer t"), std::string::npos);
  auto md = pmetric::ProtoUnmarshaler().UnmarshalMetrics(Gunzip(reqs[0].second));
  ASSERT_OK(md);
  EXPECT_EQ(md->MetricCount(), 3);

  cfg.endpoint += "/custom/path";
  cfg.compression = "none";
  auto spans = NewOTLPSpanExporter(cfg);
  ASSERT_OK(spans);
  sdktrace::SpanData s;
  s.name = "x";
  ASSERT_OK((*spans)->Export(Context(), std::span<const sdktrace::SpanData>(&s, 1)));
  // Both exporters post to the same sink, so the span request is the second entry.
  EXPECT_EQ(sink.Requests().at(1).first.rfind("POST /custom/path HTTP/1.1", 0), 0u);
}

// A status outside 2xx has to come back as an error that names the full URL, default path
// included. After Shutdown the text has neither URL nor status, which shows that the exporter
// itself refuses the call.
TEST(OTLPExporterTest, HTTPFailuresAreReported) {
  HTTPSink sink(503);
  OTLPConfig cfg{"http/protobuf", "http://127.0.0.1:" + std::to_string(sink.port)};
  auto exp = NewOTLPLogExporter(cfg);
  ASSERT_OK(exp);
  sdklog::ExportRecord r;
  Error e = (*exp)->Export(Context(), std::span<const sdklog::ExportRecord>(&r, 1));
  EXPECT_EQ(e.Message(), "failed to send to " + cfg.endpoint + "/v1/logs: 503");
  EXPECT_OK((*exp)->Shutdown(Context()));
  EXPECT_EQ((*exp)->Export(Context(), std::span<const sdklog::ExportRecord>(&r, 1)).Message(), "exporter is shutdown");
}

// The receiving gRPC service: it adds up the metrics of each request and remembers the tenant
// header. Export runs on a server thread, so the test takes mu as well before it reads the fields.
class Keeper : public pmetricotlp::UnimplementedGRPCServer {
 public:
  Result<pmetricotlp::ExportResponse> Export(const Context& ctx, const pmetricotlp::ExportRequest& req) override {
    std::lock_guard lock(mu);
    count += req.Metrics().MetricCount();
    if (auto* sc = pdata::kesgrpc::ServerContextFrom(ctx)) {
      // Looked up in lower case although the test configures "X-Tenant", because the sender lowers
      // its metadata keys.
      auto it = sc->client_metadata().find("x-tenant");
      // Metadata values are views with a length and need not end in a zero byte, so the string is
      // built from both.
      if (it != sc->client_metadata().end()) tenant = std::string(it->second.data(), it->second.size());
    }
    return pmetricotlp::NewExportResponse();
  }
  std::mutex mu;
  int64_t count = 0;
  std::string tenant;
};

TEST(OTLPExporterTest, GRPC) {
  auto keeper = std::make_shared<Keeper>();
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 asks for a free port; the number is written to port by BuildAndStart, so the endpoint
  // can only be composed after that call.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto service = pmetricotlp::RegisterGRPCServer(b, keeper);
  auto server = b.BuildAndStart();
  OTLPConfig cfg{"grpc", "http://127.0.0.1:" + std::to_string(port), {{"X-Tenant", "blue"}}};
  cfg.compression = "gzip";
  auto exp = NewOTLPMetricExporter(cfg);
  ASSERT_OK(exp);
  EXPECT_OK((*exp)->Export(Context(), SampleMetrics()));
  {
    std::lock_guard lock(keeper->mu);
    EXPECT_EQ(keeper->count, 3);
    EXPECT_EQ(keeper->tenant, "blue");
  }
  // Calls still running get up to five seconds before they are cancelled; Wait returns when the
  // server has finished.
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();
}

// The buffer stands in for standard output. Parsing the one line back proves that the document is
// complete and contains no line break of its own.
TEST(ConsoleExporterTest, WritesOneJSONDocumentPerExport) {
  auto out = std::make_shared<log::BufferSyncer>();
  auto exp = NewConsoleMetricExporter(out);
  ASSERT_OK(exp->Export(Context(), SampleMetrics()));
  ASSERT_EQ(out->Lines().size(), 1u);
  auto back = pmetric::JSONUnmarshaler().UnmarshalMetrics(out->Lines()[0]);
  ASSERT_OK(back) << out->String();
  EXPECT_EQ(back->MetricCount(), 3);
}

// The times are nanoseconds while Zipkin counts microseconds: a start of 2'000'000 becomes 2000,
// and the difference of 3'500'000 a duration of 3500. The service name moves from the resource to
// localEndpoint, the integer attribute turns into a string tag, and the error status yields two
// tags.
TEST(ZipkinTest, JSON) {
  sdktrace::SpanData s;
  s.name = "send";
  s.kind = telemetry::SpanKind::kClient;
  s.span_context.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  s.span_context.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  s.start_time = 2'000'000;
  s.end_time = 5'500'000;
  s.attributes = {attribute::Int64("n", 3)};
  s.status = telemetry::StatusCode::kError;
  s.status_description = "bad";
  s.resource = std::make_shared<const sdkresource::Resource>(sdkresource::New({attribute::String("service.name", "kescol")}));
  EXPECT_EQ(ZipkinJSON(std::span<const sdktrace::SpanData>(&s, 1)),
            "[{\"duration\":3500,\"id\":\"0102030405060708\",\"kind\":\"CLIENT\",\"localEndpoint\":{\"serviceName\":"
            "\"kescol\"},\"name\":\"send\",\"tags\":{\"error\":\"bad\",\"kescol.status_code\":\"ERROR\",\"n\":\"3\"},"
            "\"timestamp\":2000,\"traceId\":\"0102030405060708090a0b0c0d0e0f10\"}]");
  EXPECT_FALSE(NewZipkinSpanExporter("zipkin:9411", 1s).ok());
}

// Any 2xx status counts as success, so 202 does too. The body must equal ZipkinJSON exactly, and
// unlike the OTLP exporters this one adds no default path, as the error for the bare host shows.
TEST(ZipkinTest, PostsJSONAndReportsFailures) {
  sdktrace::SpanData s;
  s.name = "send";
  const std::span<const sdktrace::SpanData> spans(&s, 1);
  HTTPSink ok(202);
  const std::string url = "http://127.0.0.1:" + std::to_string(ok.port) + "/api/v2/spans";
  auto exp = NewZipkinSpanExporter(url, 5s);
  ASSERT_OK(exp);
  ASSERT_OK((*exp)->Export(Context(), spans));
  auto reqs = ok.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].first.rfind("POST /api/v2/spans HTTP/1.1", 0), 0u) << reqs[0].first;
  EXPECT_NE(reqs[0].first.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].second, ZipkinJSON(spans));

  HTTPSink refusing(500);
  const std::string bad = "http://127.0.0.1:" + std::to_string(refusing.port);
  auto failing = NewZipkinSpanExporter(bad, 5s);
  ASSERT_OK(failing);
  EXPECT_EQ((*failing)->Export(Context(), spans).Message(), "failed to send spans to zipkin server " + bad + ": 500");
  EXPECT_OK((*failing)->Shutdown(Context()));
  EXPECT_EQ((*failing)->Export(Context(), spans).Message(), "exporter is shutdown");
}

}  // namespace
}  // namespace kes::sdkotlp

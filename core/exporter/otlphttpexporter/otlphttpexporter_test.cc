#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/retry_sender.h"
#include "core/pdata/rpcstatus/rpcstatus.h"
#include "core/exporter/otlphttpexporter/config.h"
#include "core/exporter/otlphttpexporter/factory.h"
#include "core/exporter/otlphttpexporter/otlp_http_exporter.h"
#include "core/exporter/otlphttpexporter/url.h"
#include "core/log/observer.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/ptrace/ptraceotlp/request.h"
#include "core/pdata/ptrace/ptraceotlp/response.h"
#include "tools/testmain/status_matchers.h"

namespace kes::otlphttpexporter {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rpcstatus = pdata::rpcstatus;
using pdata::kesgrpc::StatusError;

Context Bounded() { return WithTimeout(Context(), 10s).first; }

// ---------------------------------------------------------------------------------------------
// Configuration, URLs and attributes

TEST(ConfigTest, Defaults) {
  auto cfg = CreateDefaultConfig();
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  EXPECT_EQ(c.ClientConfig.Timeout, 30s);
  EXPECT_EQ(c.ClientConfig.Compression, configcompression::TypeGzip);
  EXPECT_EQ(c.ClientConfig.WriteBufferSize, 524288);
  EXPECT_EQ(c.ClientConfig.MaxIdleConns, 100);
  EXPECT_EQ(c.ClientConfig.IdleConnTimeout, 90s);
  EXPECT_TRUE(c.ClientConfig.ForceAttemptHTTP2);
  EXPECT_TRUE(c.ClientConfig.Endpoint.empty());
  ASSERT_TRUE(c.QueueConfig.HasValue());
  EXPECT_EQ(c.QueueConfig.Get()->NumConsumers, 10);
  EXPECT_TRUE(c.RetryConfig.Enabled);
  EXPECT_EQ(c.Encoding, EncodingType::Proto());
  Error err = c.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "at least one endpoint must be specified");
}

TEST(ConfigTest, Decoding) {
  struct Case {
    std::string encoding;
    std::string err;  // part of the decoding error, empty for success
  };
  const Case cases[] = {{"json", ""}, {"proto", ""}, {"JSON", "invalid encoding type: JSON"}, {"text", "invalid encoding type: text"}};
  for (const auto& c : cases) {
    auto cfg = CreateDefaultConfig();
    auto conf = confmap::Conf::NewFromStringMap(confmap::Map{
        {"logs_endpoint", confmap::Value(std::string("http://collector:4318/logs"))},
        {"encoding", confmap::Value(c.encoding)},
        {"timeout", confmap::Value(std::string("3s"))},
    });
    Error err = cfg->UnmarshalConfig(conf, {});
    if (c.err.empty()) {
      ASSERT_OK(err) << err.Message();
      const Config& got = confmap::ConfigAs<Config>(*cfg);
      EXPECT_EQ(got.Encoding.value(), c.encoding);
      EXPECT_EQ(got.ClientConfig.Timeout, 3s);
      EXPECT_EQ(got.LogsEndpoint, "http://collector:4318/logs");
      EXPECT_OK(confmap::Validate(got));
    } else {
      ASSERT_TRUE(err) << c.encoding;
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
  }
}

TEST(URLTest, ComposeSignalURL) {
  struct Case {
    std::string endpoint, override_;
    std::string signal, version;
    std::string want;  // URL text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"http://collector:4318", "", "traces", "v1", "http://collector:4318/v1/traces", true},
      {"http://collector:4318/", "", "traces", "v1", "http://collector:4318/v1/traces", true},
      {"http://collector:4318/prefix", "", "logs", "v1", "http://collector:4318/prefix/v1/logs", true},
      {"http://collector:4318", "", "profiles", "v1development", "http://collector:4318/v1development/profiles", true},
      {"http://collector:4318", "http://collector:4318/custom", "traces", "v1", "http://collector:4318/custom", true},
      {"", "", "metrics", "v1", "either endpoint or metrics_endpoint must be specified", false},
      {"http://collector:4318", "http://bad host/", "traces", "v1", "traces_endpoint must be a valid URL", false},
      {"http://collector:4318", ":nope", "logs", "v1", "logs_endpoint must be a valid URL", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ClientConfig.Endpoint = c.endpoint;
    auto u = ComposeSignalURL(cfg, c.override_, c.signal, c.version);
    ASSERT_EQ(u.ok(), c.ok) << c.endpoint << " " << c.override_;
    EXPECT_EQ(u.ok() ? u->String() : u.error().Message(), c.want);
  }
}

TEST(URLTest, ParseAndRedact) {
  auto u = ParseURL("HTTP://user:pa55@[::1]:4318/v1/traces?x=1");
  ASSERT_OK(u);
  EXPECT_EQ(u->String(), "http://user:pa55@[::1]:4318/v1/traces?x=1");
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@[::1]:4318/v1/traces?x=1");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "4318");
  for (std::string bad : {"http://host:port/", "http://[::1/", "http://a b/", "http://h/%zz", "::", "a\nb"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  // Lenient forms parse: a host and port reads as a scheme and an opaque part.
  EXPECT_OK(ParseURL("collector:4318"));
}

TEST(URLTest, EndpointAttributes) {
  using telemetry::attribute::Int64;
  using telemetry::attribute::KeyValue;
  using telemetry::attribute::String;
  struct Case {
    std::string url;
    std::vector<KeyValue> want;
  };
  const Case cases[] = {
      {"http://collector:4318/v1/traces",
       {String("server.address", "collector"), String("url.path", "/v1/traces"), Int64("server.port", 4318)}},
      {"https://collector/v1/logs", {String("server.address", "collector"), String("url.path", "/v1/logs")}},
      {"http://[::1]:4318/v1/traces",
       {String("server.address", "::1"), String("url.path", "/v1/traces"), Int64("server.port", 4318)}},
      {"http://collector:4318", {String("server.address", "collector"), Int64("server.port", 4318)}},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(EndpointAttributes(*u), c.want) << c.url;
  }
}

TEST(FactoryTest, TypesAndCreationErrors) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("otlp_http"));
  EXPECT_EQ(f->DeprecatedAlias(), component::MustNewType("otlphttp"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelStable);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelAlpha);

  exporter::Settings set;
  set.ID = component::MustNewID("otlp_http");
  set.Logger = log::Logger(log::NewNopCore());
  auto cfg = f->CreateDefaultConfig();
  Config& c = confmap::ConfigAs<Config>(*cfg);
  c.LogsEndpoint = "http://collector:4318/logs";
  EXPECT_OK(confmap::Validate(c));
  EXPECT_OK(f->CreateLogs(Context(), set, cfg));
  auto m = f->CreateMetrics(Context(), set, cfg);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "either endpoint or metrics_endpoint must be specified");

  c.ClientConfig.Endpoint = "http://bad host:4318";
  auto t = f->CreateTraces(Context(), set, cfg);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "endpoint must be a valid URL");
}

// ---------------------------------------------------------------------------------------------
// Response reading

confighttp::ClientResponse Resp(int status, std::string body, extensionauth::Headers headers = {}) {
  confighttp::ClientResponse r;
  r.status_code = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(ResponseTest, ReadResponseBodyIsBounded) {
  std::string big(1 << 20, 'x');
  EXPECT_EQ(ReadResponseBody(Resp(200, big)).size(), 65536u);
  EXPECT_EQ(ReadResponseBody(Resp(200, big, {{"Content-Length", {"10"}}})).size(), 10u);
  EXPECT_EQ(ReadResponseBody(Resp(200, "abc", {{"Content-Length", {"0"}}})).size(), 0u);
  EXPECT_EQ(ReadResponseBody(Resp(200, "abc", {{"Content-Length", {"100"}}})), "abc");
}

TEST(ResponseTest, RetryAfter) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::vector<std::string> values;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {{"10"}, 10s},
      {{"+7"}, 7s},
      {{"-5"}, -5s},
      {{"0"}, 0s},
      {{"soon"}, std::nullopt},
      {{}, std::nullopt},
      {{"Tue, 14 Nov 2023 22:13:50 GMT"}, 30s},
      {{"Tue, 14 Nov 2023 22:13:10 GMT"}, -10s},
      {{"Tue, 14 Nov 2023 22:13:50 UTC"}, 30s},
      {{"Tuesday, 14-Nov-23 22:13:50 GMT"}, std::nullopt},
      {{"2023-11-14T22:13:50Z"}, std::nullopt},
      {{"3", "9"}, 3s},
  };
  for (const auto& c : cases) {
    auto r = Resp(429, "", {{"Retry-After", c.values}});
    EXPECT_EQ(RetryAfterDelay(r, now), c.want) << (c.values.empty() ? "(none)" : c.values[0]);
  }
  EXPECT_EQ(RetryAfterDelay(Resp(503, ""), now), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Against a loopback HTTP server

struct Seen {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // decoded when gzip
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

// Answers every request with the current reply and records what it got. One thread accepts and
// serves one connection at a time; the destructor stops it.
class TestServer {
 public:
  using Reply = http::response<http::string_body>;

  TestServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~TestServer() {
    stop_ = true;
    // Wake the accept with a connection of our own.
    beast::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }

  void SetReply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  void Run(std::stop_token) {
    while (!stop_) {
      asio::ip::tcp::socket sock(io_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) break;
      beast::flat_buffer buf;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 << 20);
        http::read(sock, buf, parser, ec);
        if (ec) break;
        auto& req = parser.get();
        Seen s;
        s.method = std::string(req.method_string());
        s.target = std::string(req.target());
        for (const auto& f : req) {
          std::string name(f.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          s.headers[name] = std::string(f.value());
        }
        s.body = s.headers["content-encoding"] == "gzip" ? Gunzip(req.body()) : req.body();
        Reply res;
        {
          std::lock_guard<std::mutex> lk(mu_);
          seen_.push_back(std::move(s));
          res.result(status_);
          res.body() = body_;
          for (const auto& [k, v] : headers_) res.set(k, v);
        }
        res.version(11);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(sock, res, ec);
        if (ec || !req.keep_alive()) break;
      }
      sock.close(ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Seen> seen_;
  std::jthread thread_;
};

ptrace::Traces MakeTraces(int spans) {
  ptrace::Traces td = ptrace::NewTraces();
  auto ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  for (int i = 0; i < spans; ++i) ss.Spans().AppendEmpty().SetName("span-" + std::to_string(i));
  return td;
}

struct Fixture {
  Config cfg;
  exporter::Settings set;
  std::shared_ptr<log::ObservedLogs> observed;

  explicit Fixture(const std::string& endpoint) {
    cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
    cfg.ClientConfig.Endpoint = endpoint;
    auto [core, obs] = log::NewObserver(log::Level::kDebug);
    observed = obs;
    set.ID = component::MustNewID("otlp_http");
    set.Logger = log::Logger(core);
    set.BuildInfo = component::BuildInfo{"kescol", "kescol-test", "1.2.3"};
  }
  std::unique_ptr<BaseExporter> Started() {
    auto signal = NewSignalSettings(cfg, cfg.TracesEndpoint, "traces", "v1");
    EXPECT_TRUE(signal.ok());
    if (!signal.ok()) return nullptr;
    auto exp = std::make_unique<BaseExporter>(nullptr, &cfg, std::move(*signal), set);
    EXPECT_FALSE(exp->Start(Bounded(), nullptr));
    return exp;
  }
  std::vector<log::LoggedEntry> Warnings() { return observed->FilterLevelExact(log::Level::kWarn); }
};

std::string TracesResponseProto(const std::string& msg, int64_t rejected) {
  auto r = ptraceotlp::NewExportResponse();
  r.PartialSuccess().SetErrorMessage(msg);
  r.PartialSuccess().SetRejectedSpans(rejected);
  return *r.MarshalProto();
}

std::string TracesResponseJSON(const std::string& msg, int64_t rejected) {
  auto r = ptraceotlp::NewExportResponse();
  r.PartialSuccess().SetErrorMessage(msg);
  r.PartialSuccess().SetRejectedSpans(rejected);
  std::string out;
  EXPECT_OK(r.MarshalJSON(&out));
  return out;
}

TEST(ExportTest, EncodingsReachThePeer) {
  TestServer srv;
  for (const char* enc : {"proto", "json"}) {
    for (const char* compression : {"gzip", "none"}) {
      SCOPED_TRACE(std::string(enc) + "/" + compression);
      Fixture fx(srv.URL());
      ASSERT_OK(fx.cfg.Encoding.UnmarshalText(enc));
      fx.cfg.ClientConfig.Compression = configcompression::Type(compression);
      auto exp = fx.Started();
      srv.SetReply(200);
      size_t before = srv.Requests().size();
      ASSERT_FALSE(exp->PushTraces(Bounded(), MakeTraces(3)));
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), before + 1);
      const Seen& s = reqs.back();
      EXPECT_EQ(s.method, "POST");
      EXPECT_EQ(s.target, "/v1/traces");
      EXPECT_EQ(s.headers.at("content-type"), std::string(enc) == "json" ? "application/json" : "application/x-protobuf");
      EXPECT_EQ(s.headers.at("user-agent"), "kescol-test/1.2.3 (linux/amd64)");
      EXPECT_EQ(s.headers.count("content-encoding") ? s.headers.at("content-encoding") : "",
                std::string(compression) == "gzip" ? "gzip" : "");
      auto got = ptraceotlp::NewExportRequest();
      ASSERT_FALSE(std::string(enc) == "json" ? got.UnmarshalJSON(s.body) : got.UnmarshalProto(s.body));
      EXPECT_EQ(got.Traces().SpanCount(), 3);
      // The debug line names the URL.
      auto dbg = fx.observed->FilterMessage("Preparing to make HTTP request");
      ASSERT_FALSE(dbg.empty());
      EXPECT_EQ(dbg.back().ContextMap(), (log::Value::Map{{"url", log::Value(srv.URL() + "/v1/traces")}}));
    }
  }
}

TEST(ExportTest, ResponsesAndTheirClassification) {
  enum Want { kOK, kRetry, kThrottle, kPermanent };
  const std::string status_body = rpcstatus::MarshalProto(
      rpcstatus::Status{3, "bad spans", {rpcstatus::Any{"type.googleapis.com/x.Y", "ab"}}}).value();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Want want;
    std::string text;  // substring of the error text, when set
    std::chrono::nanoseconds delay{};
    int64_t dropped = -1;  // the warning's dropped_spans, -1 for no warning
  };
  const std::string url = "URL";
  const Case cases[] = {
      {"200 empty", 200, "", {}, kOK},
      {"200 proto partial", 200, TracesResponseProto("5 bad", 5), {{"Content-Type", "application/x-protobuf"}}, kOK, "", {}, 5},
      {"200 json partial", 200, TracesResponseJSON("msg only", 0), {{"Content-Type", "application/json"}}, kOK, "", {}, 0},
      {"200 json empty partial", 200, TracesResponseJSON("", 0), {{"Content-Type", "application/json"}}, kOK},
      {"200 json with charset ignored", 200, "{not json", {{"Content-Type", "application/json; charset=utf-8"}}, kOK},
      {"200 bad proto", 200, "\xff\xff\xff", {{"Content-Type", "application/x-protobuf"}}, kPermanent,
       "error parsing protobuf response: "},
      {"200 bad json", 200, "{not json", {{"Content-Type", "application/json"}}, kPermanent,
       "error parsing json response: "},
      {"429 retry-after 10", 429, "", {{"Retry-After", "10"}}, kThrottle, "code = ResourceExhausted", 10s},
      {"503 retry-after 2", 503, "", {{"Retry-After", "2"}}, kThrottle, "code = Unavailable", 2s},
      {"429 retry-after soon", 429, "", {{"Retry-After", "soon"}}, kRetry, "code = ResourceExhausted"},
      {"503 no retry-after", 503, "", {}, kRetry, "code = Unavailable"},
      {"502", 502, "", {}, kRetry, "code = Unavailable"},
      {"504", 504, "", {}, kRetry, "code = Unavailable"},
      {"500", 500, "", {}, kPermanent, "code = Unknown"},
      {"401", 401, "", {}, kPermanent, "code = Unauthenticated"},
      {"403", 403, "", {}, kPermanent, "code = PermissionDenied"},
      {"404", 404, "", {}, kPermanent, "code = NotFound"},
      {"413", 413, "", {}, kPermanent, "code = Unknown"},
      {"400 with status", 400, status_body, {{"Content-Type", "application/x-protobuf"}}, kPermanent,
       "rpc error: code = InvalidArgument desc = error exporting items, request to URL/v1/traces responded with "
       "HTTP Status Code 400, Message=bad spans, Details=[type_url:\"type.googleapis.com/x.Y\" value:\"ab\"]"},
      {"400 with json body", 400, "{\"code\":3}", {{"Content-Type", "application/json"}}, kPermanent,
       "error exporting items, request to URL/v1/traces responded with HTTP Status Code 400"},
      {"400 without body", 400, "", {}, kPermanent,
       "responded with HTTP Status Code 400, Message=, Details=[]"},
  };
  TestServer srv;
  Fixture fx(srv.URL());
  auto exp = fx.Started();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.SetReply(c.status, c.body, c.headers);
    fx.observed->TakeAll();
    Error err = exp->PushTraces(Bounded(), MakeTraces(1));
    auto warnings = fx.Warnings();
    if (c.dropped >= 0) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].entry.message, "Partial success response");
      EXPECT_EQ(warnings[0].ContextMap().back().first, "dropped_spans");
      EXPECT_EQ(warnings[0].ContextMap().back().second, log::Value(c.dropped));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    if (c.want == kOK) {
      EXPECT_OK(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    std::string text = c.text;
    if (size_t p = text.find("URL"); p != std::string::npos) text.replace(p, 3, srv.URL());
    EXPECT_NE(err.Message().find(text), std::string::npos) << err.Message();
    EXPECT_EQ(consumererror::IsPermanent(err), c.want == kPermanent) << err.Message();
    const auto* th = errors::As<exporterhelper::internal::ThrottleRetry>(err);
    EXPECT_EQ(th != nullptr, c.want == kThrottle) << err.Message();
    if (th != nullptr) {
      EXPECT_EQ(th->delay(), c.delay);
    }
    if (c.status >= 300) {
      const auto* st = errors::As<StatusError>(err);
      ASSERT_NE(st, nullptr);
    }
  }
  // The short form is exact when the body is not a status.
  srv.SetReply(400, "{\"code\":3}", {{"Content-Type", "application/json"}});
  Error err = exp->PushTraces(Bounded(), MakeTraces(1));
  EXPECT_EQ(err.Message(), "Permanent error: rpc error: code = InvalidArgument desc = error exporting items, request to " +
                               srv.URL() + "/v1/traces responded with HTTP Status Code 400");
}

TEST(ExportTest, RetryAfterDateIsHonoured) {
  TestServer srv;
  Fixture fx(srv.URL());
  auto exp = fx.Started();
  // An HTTP date well ahead: the delay is positive and at most that far.
  time_t ahead = std::time(nullptr) + 3600;
  char date[64];
  std::tm tm{};
  gmtime_r(&ahead, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  srv.SetReply(503, "", {{"Retry-After", date}});
  Error err = exp->PushTraces(Bounded(), MakeTraces(1));
  const auto* th = errors::As<exporterhelper::internal::ThrottleRetry>(err);
  ASSERT_NE(th, nullptr) << err.Message();
  EXPECT_GT(th->delay(), 0s);
  EXPECT_LE(th->delay(), 3600s);
}

TEST(ExportTest, ConnectionRefusedIsRetryable) {
  uint16_t port;
  {
    TestServer srv;  // a port that was free a moment ago and is closed now
    port = srv.Port();
  }
  Fixture fx("http://127.0.0.1:" + std::to_string(port));
  auto exp = fx.Started();
  Error err = exp->PushTraces(Bounded(), MakeTraces(1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to make an HTTP request: ")) << err.Message();
  EXPECT_FALSE(consumererror::IsPermanent(err));
}

TEST(ExportTest, PasswordsAreMaskedInLogsAndErrors) {
  TestServer srv;
  Fixture fx("http://user:s3cret@127.0.0.1:" + std::to_string(srv.Port()));
  auto exp = fx.Started();
  srv.SetReply(500);
  Error err = exp->PushTraces(Bounded(), MakeTraces(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("user:xxxxx@127.0.0.1"), std::string::npos) << err.Message();
  for (const auto& e : fx.observed->All()) {
    for (const auto& [k, v] : e.ContextMap()) {
      const std::string* str = std::get_if<std::string>(&v.storage());
      if (str != nullptr) {
        EXPECT_EQ(str->find("s3cret"), std::string::npos) << k;
      }
    }
  }
  // The request itself carried the credentials.
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic dXNlcjpzM2NyZXQ=");
}

TEST(ExportTest, RedirectToAnotherHostCarriesNoCredentials) {
  TestServer target;
  TestServer origin;
  origin.SetReply(307, "", {{"Location", target.URL() + "/v1/traces"}});
  target.SetReply(200);
  Fixture fx(origin.URL());
  fx.cfg.ClientConfig.Headers.push_back({"Authorization", configopaque::String("Bearer secret-token")});
  fx.cfg.ClientConfig.Headers.push_back({"X-Tenant", configopaque::String("t1")});
  auto exp = fx.Started();
  ASSERT_FALSE(exp->PushTraces(Bounded(), MakeTraces(2)));
  auto first = origin.Requests();
  auto second = target.Requests();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].headers["authorization"], "Bearer secret-token");
  EXPECT_EQ(second[0].headers.count("authorization"), 0u);
  EXPECT_EQ(second[0].headers.count("x-tenant"), 0u);
  auto got = ptraceotlp::NewExportRequest();
  ASSERT_OK(got.UnmarshalProto(second[0].body));
  EXPECT_EQ(got.Traces().SpanCount(), 2);
}

TEST(ExportTest, ThroughTheFactoryAndHelper) {
  TestServer srv;
  srv.SetReply(200);
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  Config& c = confmap::ConfigAs<Config>(*cfg);
  c.ClientConfig.Endpoint = srv.URL() + "/";
  c.QueueConfig.Get()->WaitForResult = true;
  Fixture fx(srv.URL());
  auto t = f->CreateTraces(Context(), fx.set, cfg);
  ASSERT_OK(t) << t.error().Message();
  EXPECT_FALSE((*t)->Capabilities().MutatesData);
  ASSERT_OK((*t)->Start(Bounded(), nullptr));
  EXPECT_OK((*t)->ConsumeTraces(Bounded(), MakeTraces(4)));
  EXPECT_OK((*t)->Shutdown(Bounded()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/traces");
}

}  // namespace
}  // namespace kes::otlphttpexporter

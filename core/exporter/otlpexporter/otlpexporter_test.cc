/*
 * Tests the OTLP/gRPC exporter from its configuration up to real calls over loopback sockets. The
 * first tests need no network: they check defaults, key decoding, endpoint validation and
 * attributes, and how a failed call is classified. The peer tests start an in-process gRPC server
 * whose four services share one Behaviour. A test sets the answer there, pushes data through an
 * exporter built by Fixture, then reads back the peer's counters, the returned error and the
 * captured log. CountingRelay sits between the two when the size on the wire matters. The last
 * tests go through the factory, so the timeout and queue settings of the exporter helper take part
 * as well.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/client/client.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/otlpexporter/config.h"
#include "core/exporter/otlpexporter/factory.h"
#include "core/exporter/exporterhelper/internal/retry_sender.h"
#include "core/exporter/otlpexporter/otlp_grpc_exporter.h"
#include "core/log/observer.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/rpcstatus/rpcstatus.h"
#include "tools/testmain/status_matchers.h"

namespace kes::otlpexporter {
namespace {

namespace rpcstatus = pdata::rpcstatus;

using namespace std::chrono_literals;
using pdata::kesgrpc::NewStatusError;
using pdata::kesgrpc::StatusError;

// Gives a call a 10 s deadline, so a call that honours its context ends with an error instead of
// hanging the test run. The cancel function is dropped, as the deadline alone ends the context.
Context Bounded() { return WithTimeout(Context(), 10s).first; }

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(ConfigTest, DefaultConfig) {
  auto cfg = CreateDefaultConfig();
  // c refers into the object cfg holds, so cfg has to stay in scope while c is read.
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  EXPECT_EQ(c.TimeoutConfig.Timeout, 5s);
  ASSERT_TRUE(c.QueueConfig.HasValue());
  EXPECT_EQ(c.QueueConfig.Get()->QueueSize, 1000);
  EXPECT_EQ(c.QueueConfig.Get()->NumConsumers, 10);
  EXPECT_TRUE(c.RetryConfig.Enabled);
  EXPECT_EQ(c.RetryConfig.InitialInterval, 5s);
  EXPECT_EQ(c.RetryConfig.MaxInterval, 30s);
  EXPECT_EQ(c.RetryConfig.MaxElapsedTime, 300s);
  EXPECT_FALSE(c.ClientConfig.Keepalive.HasValue());
  EXPECT_EQ(c.ClientConfig.Compression, configcompression::TypeGzip);
  EXPECT_EQ(c.ClientConfig.WriteBufferSize, 524288);
  EXPECT_EQ(c.ClientConfig.ReadBufferSize, 0);
  EXPECT_EQ(c.ClientConfig.BalancerName, "round_robin");
  EXPECT_FALSE(c.ClientConfig.WaitForReady);
  EXPECT_TRUE(c.ClientConfig.Endpoint.empty());
  // Without an endpoint the configuration does not validate.
  EXPECT_TRUE(confmap::Validate(c));
}

TEST(ConfigTest, DecodesFlatKeys) {
  auto cfg = CreateDefaultConfig();
  // Decoding starts from the defaults, so each key here has a value that differs from its default.
  // That way an ignored key shows up as a failed check.
  auto conf = confmap::Conf::NewFromStringMap(confmap::Map{
      {"endpoint", confmap::Value(std::string("collector:4317"))},
      {"timeout", confmap::Value(std::string("2s"))},
      {"wait_for_ready", confmap::Value(true)},
      {"sending_queue", confmap::Value(confmap::Map{{"enabled", confmap::Value(false)}})},
      {"retry_on_failure", confmap::Value(confmap::Map{{"enabled", confmap::Value(false)}})},
      {"keepalive", confmap::Value(confmap::Map{{"time", confmap::Value(std::string("20s"))}})},
  });
  ASSERT_OK(cfg->UnmarshalConfig(conf, {}));
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  EXPECT_EQ(c.ClientConfig.Endpoint, "collector:4317");
  EXPECT_EQ(c.TimeoutConfig.Timeout, 2s);
  EXPECT_TRUE(c.ClientConfig.WaitForReady);
  // The enabled: false key empties the optional queue altogether, whereas for retries it only
  // clears a flag in a struct that stays present. Keepalive goes the other way: absent by default,
  // it comes into being because its key is given.
  EXPECT_FALSE(c.QueueConfig.HasValue());
  EXPECT_FALSE(c.RetryConfig.Enabled);
  ASSERT_TRUE(c.ClientConfig.Keepalive.HasValue());
  EXPECT_EQ(c.ClientConfig.Keepalive.Get()->Time, 20s);
  EXPECT_OK(confmap::Validate(c));
}

TEST(ConfigTest, ValidateEndpoint) {
  struct Case {
    std::string endpoint;
    bool ok;
  };
  const Case cases[] = {
      {"", false},           {"http://", false},           {"https://", false},
      {"dns://", false},     {"dns:///", false},           {"dns:///collector:4317", true},
      {"collector:4317", true}, {"https://collector:4317", true}, {"unix:///tmp/s", true},
  };
  for (const auto& c : cases) {
    Config cfg;
    // Only the endpoint is set on a bare Config, and its own Validate is called directly, so the
    // outcome turns on the endpoint and not on the factory's defaults.
    cfg.ClientConfig.Endpoint = c.endpoint;
    Error err = cfg.Validate();
    EXPECT_EQ(!err, c.ok) << c.endpoint;
    if (err) {
      EXPECT_EQ(err.Message(), "requires a non-empty \"endpoint\"");
    }
  }
}

TEST(ConfigTest, EndpointAttributes) {
  using telemetry::attribute::Int64;
  using telemetry::attribute::KeyValue;
  using telemetry::attribute::String;
  struct Case {
    std::string endpoint;
    std::vector<KeyValue> want;
  };
  // The endpoint is split only when it ends in a decimal port: "[::1]:4317" loses its brackets and
  // yields port 4317, but "[::1]" has no port and stays as written. A named port such as "otlp" is
  // dropped while the host is kept. With a scheme the whole string becomes the address, and
  // ":4317" still yields an address attribute, with an empty value.
  const Case cases[] = {
      {"collector:4317", {String("server.address", "collector"), Int64("server.port", 4317)}},
      {"[::1]:4317", {String("server.address", "::1"), Int64("server.port", 4317)}},
      {"collector:otlp", {String("server.address", "collector")}},
      {"collector", {String("server.address", "collector")}},
      {"https://collector:4317", {String("server.address", "https://collector:4317")}},
      {"dns:///collector:4317", {String("server.address", "dns:///collector:4317")}},
      {"[::1]", {String("server.address", "[::1]")}},
      {":4317", {String("server.address", ""), Int64("server.port", 4317)}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ClientConfig.Endpoint = c.endpoint;
    EXPECT_EQ(EndpointAttributes(cfg), c.want) << c.endpoint;
  }
}

TEST(FactoryTest, TypeAliasAndStability) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("otlp_grpc"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelStable);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelStable);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelStable);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->DeprecatedAlias(), component::MustNewType("otlp"));
}

TEST(UserAgentTest, Format) {
  // The agent is built from the second BuildInfo field, the description, and the version; the
  // command name "kescol" must not appear. The expected text fixes the platform as linux/amd64.
  EXPECT_EQ(UserAgent(component::BuildInfo{"kescol", "Kes collector", "1.2.3"}), "Kes collector/1.2.3 (linux/amd64)");
}

// ---------------------------------------------------------------------------------------------
// Classification of failed calls

std::string DetailsWith(std::vector<rpcstatus::Any> details) {
  // Builds the serialized status that NewStatusError takes as its third argument. The code 0 and
  // the message in it are fillers: the tests take the real code from the gRPC status around it.
  return rpcstatus::MarshalProto(rpcstatus::Status{0, "", std::move(details)}).value();
}

TEST(ProcessErrorTest, Classification) {
  enum Want { kNone, kRetry, kThrottle, kPermanent };
  const std::string with3s = DetailsWith({rpcstatus::NewRetryInfo(3s)});
  // Separates the presence of RetryInfo from the delay it asks for. For RESOURCE_EXHAUSTED
  // presence alone turns a permanent error into a retryable one, while throttling needs a delay.
  const std::string with_no_delay = DetailsWith({rpcstatus::Any{std::string(rpcstatus::kRetryInfoTypeURL), ""}});
  struct Case {
    const char* name;
    Error err;
    Want want;
    std::chrono::nanoseconds delay{};
  };
  using C = grpc::StatusCode;
  // The code is judged before the details: PERMISSION_DENIED stays permanent even with a 3 s
  // RetryInfo. Details that cannot be decoded count as absent, so UNAVAILABLE stays retryable. An
  // error without any gRPC status is permanent, and a status below a Wrap is still found.
  const Case cases[] = {
      {"no error", Error(), kNone},
      {"canceled", NewStatusError(C::CANCELLED, "x"), kRetry},
      {"deadline", NewStatusError(C::DEADLINE_EXCEEDED, "x"), kRetry},
      {"aborted", NewStatusError(C::ABORTED, "x"), kRetry},
      {"out of range", NewStatusError(C::OUT_OF_RANGE, "x"), kRetry},
      {"unavailable", NewStatusError(C::UNAVAILABLE, "x"), kRetry},
      {"data loss", NewStatusError(C::DATA_LOSS, "x"), kRetry},
      {"unavailable with 3s", NewStatusError(C::UNAVAILABLE, "x", with3s), kThrottle, 3s},
      {"unavailable retry info without delay", NewStatusError(C::UNAVAILABLE, "x", with_no_delay), kRetry},
      {"unavailable undecodable details", NewStatusError(C::UNAVAILABLE, "x", "\xff\xff"), kRetry},
      {"exhausted without retry info", NewStatusError(C::RESOURCE_EXHAUSTED, "x"), kPermanent},
      {"exhausted retry info without delay", NewStatusError(C::RESOURCE_EXHAUSTED, "x", with_no_delay), kRetry},
      {"exhausted with 3s", NewStatusError(C::RESOURCE_EXHAUSTED, "x", with3s), kThrottle, 3s},
      {"unknown", NewStatusError(C::UNKNOWN, "x"), kPermanent},
      {"invalid argument", NewStatusError(C::INVALID_ARGUMENT, "x"), kPermanent},
      {"not found", NewStatusError(C::NOT_FOUND, "x"), kPermanent},
      {"already exists", NewStatusError(C::ALREADY_EXISTS, "x"), kPermanent},
      {"permission denied", NewStatusError(C::PERMISSION_DENIED, "x", with3s), kPermanent},
      {"failed precondition", NewStatusError(C::FAILED_PRECONDITION, "x"), kPermanent},
      {"unimplemented", NewStatusError(C::UNIMPLEMENTED, "x"), kPermanent},
      {"internal", NewStatusError(C::INTERNAL, "x"), kPermanent},
      {"unauthenticated", NewStatusError(C::UNAUTHENTICATED, "x"), kPermanent},
      {"no status", NewError("boom"), kPermanent},
      {"wrapped status", Wrap(NewStatusError(C::UNAVAILABLE, "x"), "context"), kRetry},
  };
  for (const auto& c : cases) {
    Error got = ProcessError(c.err);
    switch (c.want) {
      case kNone:
        EXPECT_OK(got) << c.name;
        break;
      case kRetry:
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got, c.err) << c.name << ": returned unchanged";
        break;
      case kThrottle: {
        ASSERT_TRUE(got) << c.name;
        // A throttling error must not also be permanent, or the two classes would contradict each
        // other; the delay then has to match the one put into RetryInfo.
        EXPECT_FALSE(consumererror::IsPermanent(got)) << c.name;
        const auto* th = errors::As<exporterhelper::internal::ThrottleRetry>(got);
        ASSERT_NE(th, nullptr) << c.name << ": " << got.Message();
        EXPECT_EQ(th->delay(), c.delay) << c.name;
        break;
      }
      case kPermanent:
        ASSERT_TRUE(got) << c.name;
        EXPECT_TRUE(consumererror::IsPermanent(got)) << c.name;
        // Marking an error as permanent wraps it, so the original must remain reachable through
        // the chain for callers that inspect it.
        EXPECT_TRUE(errors::Is(got, c.err)) << c.name;
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against a real peer on 127.0.0.1

// What the peer answers, shared by its four services.
struct Behaviour {
  // Peer::Export runs on the server's threads while the test changes the answer through Set; both
  // take this lock.
  std::mutex mu;
  Error err;                       // returned instead of a response when set
  std::string ps_message;           // partial success of the response
  int64_t ps_rejected = 0;
  bool block = false;              // hold calls until release is cancelled (or 5 s)
  // The test calls the second element to let held calls go. A cancelled context stays cancelled,
  // so calls that arrive later no longer wait either.
  std::pair<Context, CancelFunc> release = WithCancel(Context());
  int64_t items = 0;               // items received over all calls
  int calls = 0;
  std::string user_agent;           // of the last call

  // Replaces the whole answer at once. The default arguments also clear the partial success of the
  // preceding case, so Set(Error()) means a plain success. The counters and block are left alone.
  void Set(Error e, std::string msg = {}, int64_t rejected = 0) {
    std::lock_guard<std::mutex> lk(mu);
    err = std::move(e);
    ps_message = std::move(msg);
    ps_rejected = rejected;
  }
};

// One signal's service: records the call, then answers as the behaviour says.
template <class Unimpl, class Req, class Resp>
class Peer final : public Unimpl {
 public:
  using CountFn = std::function<int64_t(const Req&)>;
  using RespondFn = std::function<Resp(const std::string&, int64_t)>;
  // count and respond hold what differs between the signals: how many items a request has, and
  // which rejected-items setter its response uses.
  Peer(std::shared_ptr<Behaviour> b, CountFn count, RespondFn respond)
      : b_(std::move(b)), count_(std::move(count)), respond_(std::move(respond)) {}

  // Takes the lock twice, with the optional wait between. Waiting under the lock would stall Set
  // and the other services. Because the answer is read after the wait, a Set made while a call is
  // held decides what that call returns. The call is counted before the wait, so even one the
  // client gave up on is recorded.
  Result<Resp> Export(const Context& ctx, const Req& req) override {
    bool block = false;
    {
      std::lock_guard<std::mutex> lk(b_->mu);
      b_->calls++;
      b_->items += count_(req);
      // The header reaches the handler through the client metadata, which PeerServer turns on with
      // IncludeMetadata. The first value is kept, or an empty string if there is none.
      auto ua = client::FromContext(ctx).Metadata.Get("user-agent");
      b_->user_agent = ua.empty() ? "" : ua[0];
      block = b_->block;
    }
    // The 5 s limit lets the handler finish even if a test ends early without releasing it.
    if (block) b_->release.first.WaitFor(5s);
    std::lock_guard<std::mutex> lk(b_->mu);
    if (b_->err) return b_->err;
    return respond_(b_->ps_message, b_->ps_rejected);
  }

 private:
  std::shared_ptr<Behaviour> b_;
  CountFn count_;
  RespondFn respond_;
};

// Owns the server and the Behaviour its services share. The server is null if it could not be
// created; Addr then returns an empty string and the destructor has nothing to stop.
struct PeerServer {
  std::shared_ptr<Behaviour> b = std::make_shared<Behaviour>();
  std::unique_ptr<configgrpc::Server> server;

  // Uses EXPECT rather than ASSERT, since the fatal googletest macros return from the enclosing
  // function with a value, which a constructor cannot do. Hence the explicit return when there is
  // no server.
  PeerServer() {
    configgrpc::ServerConfig cfg = configgrpc::NewDefaultServerConfig();
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    // Clients get the real one from Addr.
    cfg.NetAddr.Endpoint = "127.0.0.1:0";
    cfg.IncludeMetadata = true;
    auto srv = cfg.ToServer(Bounded(), nullptr, component::TelemetrySettings{});
    EXPECT_OK(srv) << srv.error().Message();
    if (!srv.ok()) return;
    server = std::move(*srv);
    // Each service is the same template with two lambdas, and all of them hold the same b, so
    // items and calls add up across signals.
    auto traces = std::make_shared<Peer<ptraceotlp::UnimplementedGRPCServer, ptraceotlp::ExportRequest,
                                        ptraceotlp::ExportResponse>>(
        b, [](const ptraceotlp::ExportRequest& r) { return r.Traces().SpanCount(); },
        [](const std::string& m, int64_t n) {
          auto resp = ptraceotlp::NewExportResponse();
          resp.PartialSuccess().SetErrorMessage(m);
          resp.PartialSuccess().SetRejectedSpans(n);
          return resp;
        });
    auto metrics = std::make_shared<Peer<pmetricotlp::UnimplementedGRPCServer, pmetricotlp::ExportRequest,
                                         pmetricotlp::ExportResponse>>(
        b, [](const pmetricotlp::ExportRequest& r) { return r.Metrics().DataPointCount(); },
        [](const std::string& m, int64_t n) {
          auto resp = pmetricotlp::NewExportResponse();
          resp.PartialSuccess().SetErrorMessage(m);
          resp.PartialSuccess().SetRejectedDataPoints(n);
          return resp;
        });
    auto logs = std::make_shared<Peer<plogotlp::UnimplementedGRPCServer, plogotlp::ExportRequest,
                                      plogotlp::ExportResponse>>(
        b, [](const plogotlp::ExportRequest& r) { return r.Logs().LogRecordCount(); },
        [](const std::string& m, int64_t n) {
          auto resp = plogotlp::NewExportResponse();
          resp.PartialSuccess().SetErrorMessage(m);
          resp.PartialSuccess().SetRejectedLogRecords(n);
          return resp;
        });
    auto profiles = std::make_shared<Peer<pprofileotlp::UnimplementedGRPCServer, pprofileotlp::ExportRequest,
                                          pprofileotlp::ExportResponse>>(
        b, [](const pprofileotlp::ExportRequest& r) { return r.Profiles().SampleCount(); },
        [](const std::string& m, int64_t n) {
          auto resp = pprofileotlp::NewExportResponse();
          resp.PartialSuccess().SetErrorMessage(m);
          resp.PartialSuccess().SetRejectedProfiles(n);
          return resp;
        });
    using I = configgrpc::UnaryServerInterceptor;
    // Register returns an error, so false means success. The services must be in the builder
    // before Start, because gRPC builds the server from what is registered by then.
    EXPECT_FALSE(server->Register([&](grpc::ServerBuilder& sb, const I& i) { return ptraceotlp::RegisterGRPCServer(sb, traces, i); }));
    EXPECT_FALSE(server->Register([&](grpc::ServerBuilder& sb, const I& i) { return pmetricotlp::RegisterGRPCServer(sb, metrics, i); }));
    EXPECT_FALSE(server->Register([&](grpc::ServerBuilder& sb, const I& i) { return plogotlp::RegisterGRPCServer(sb, logs, i); }));
    EXPECT_FALSE(server->Register([&](grpc::ServerBuilder& sb, const I& i) { return pprofileotlp::RegisterGRPCServer(sb, profiles, i); }));
    EXPECT_OK(server->Start(Bounded()));
  }
  ~PeerServer() {
    if (server) server->Shutdown(WithTimeout(Context(), 2s).first);
  }
  std::string Addr() const { return server ? server->Addr() : ""; }
};

// Puts all spans under one resource and one scope. attr_bytes is per span and the value is one
// repeated letter, so a large payload compresses very well, which the gzip test relies on.
ptrace::Traces MakeTraces(int spans, size_t attr_bytes = 0) {
  ptrace::Traces td = ptrace::NewTraces();
  auto ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  for (int i = 0; i < spans; ++i) {
    auto sp = ss.Spans().AppendEmpty();
    sp.SetName("span-" + std::to_string(i));
    if (attr_bytes > 0) sp.Attributes().PutStr("payload", std::string(attr_bytes, 'x'));
  }
  return td;
}

pmetric::Metrics MakeMetrics(int points) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto g = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  g.SetName("g");
  auto gauge = g.SetEmptyGauge();
  for (int i = 0; i < points; ++i) gauge.DataPoints().AppendEmpty().SetIntValue(i);
  return md;
}

plog::Logs MakeLogs(int records) {
  plog::Logs ld = plog::NewLogs();
  auto lrs = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < records; ++i) lrs.AppendEmpty().Body().SetStr("hello");
  return ld;
}

// All samples go into a single profile. The peer counts samples, not profiles, so MakeProfiles(5)
// adds 5 to its items.
pprofile::Profiles MakeProfiles(int samples) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto p = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  for (int i = 0; i < samples; ++i) p.Samples().AppendEmpty().Values().Append(i);
  return pd;
}

// Holds what an exporter borrows. BaseExporter keeps a pointer to cfg, so the fixture must outlive
// it, and changes to cfg have to be made before Started, where Start builds the channel from them.
struct Fixture {
  Config cfg;
  exporter::Settings set;
  std::shared_ptr<log::ObservedLogs> observed;

  explicit Fixture(const std::string& endpoint) {
    // The default configuration is a temporary that lives to the end of this statement; the
    // assignment copies it, so no reference into it remains.
    cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
    cfg.ClientConfig.Endpoint = endpoint;
    // The peer is set up without TLS, so the client has to use plaintext too.
    cfg.ClientConfig.TLS.Insecure = true;
    // Observing from debug level upwards lets the tests read an empty log as proof that the
    // exporter logged nothing, not just no warning.
    auto [core, obs] = log::NewObserver(log::Level::kDebug);
    observed = obs;
    set.ID = component::MustNewID("otlp_grpc");
    set.Logger = log::Logger(core);
    set.BuildInfo = component::BuildInfo{"kescol", "kescol-test", "1.2.3"};
  }
  std::unique_ptr<BaseExporter> Started() {
    // The owner may be null here because the fixture, not a shared handle, keeps cfg alive.
    auto exp = std::make_unique<BaseExporter>(nullptr, &cfg, set);
    EXPECT_FALSE(exp->Start(Bounded(), nullptr));
    return exp;
  }
};

// The complete field set expected on a partial-success warning. Maps are compared whole, so an
// extra field on the log entry fails the test.
log::Value::Map PartialFields(const std::string& msg, const std::string& key, int64_t n) {
  return {{"message", log::Value(msg)}, {key, log::Value(n)}};
}

TEST(PeerTest, AllSignalsWithPartialSuccess) {
  PeerServer peer;
  Fixture fx(peer.Addr());
  auto exp = fx.Started();

  struct Case {
    const char* name;
    std::function<Error()> push;
    int64_t items;
    std::string field;
  };
  const Case cases[] = {
      {"traces", [&] { return exp->PushTraces(Bounded(), MakeTraces(3)); }, 3, "dropped_spans"},
      {"metrics", [&] { return exp->PushMetrics(Bounded(), MakeMetrics(4)); }, 4, "dropped_data_points"},
      {"logs", [&] { return exp->PushLogs(Bounded(), MakeLogs(2)); }, 2, "dropped_log_records"},
      {"profiles", [&] { return exp->PushProfiles(Bounded(), MakeProfiles(5)); }, 5, "dropped_profiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // items runs on over all calls and signals, so the check uses the difference: the second
    // signal starts at 9, after three pushes of 3 spans.
    int64_t before = peer.b->items;
    // A plain success logs nothing.
    peer.b->Set(Error());
    ASSERT_FALSE(c.push());
    EXPECT_EQ(peer.b->items - before, c.items);
    EXPECT_EQ(fx.observed->Len(), 0u);
    // A partial success is a success with a warning.
    peer.b->Set(Error(), "some were bad", 2);
    ASSERT_FALSE(c.push());
    // TakeAll also empties the log, which is why the next step again expects exactly one entry and
    // the next signal starts from zero.
    auto logged = fx.observed->TakeAll();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].entry.level, log::Level::kWarn);
    EXPECT_EQ(logged[0].entry.message, "Partial success response");
    EXPECT_EQ(logged[0].ContextMap(), PartialFields("some were bad", c.field, 2));
    // A message with no rejected items is logged with the count 0.
    peer.b->Set(Error(), "note", 0);
    ASSERT_FALSE(c.push());
    logged = fx.observed->TakeAll();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].ContextMap(), PartialFields("note", c.field, 0));
  }
  // Only the start is compared, because gRPC appends its own library name and version to the
  // configured agent.
  EXPECT_TRUE(peer.b->user_agent.starts_with("kescol-test/1.2.3 (linux/amd64)")) << peer.b->user_agent;
  EXPECT_FALSE(exp->Shutdown(Bounded()));
  // After shutdown the exporter no longer has its clients.
  EXPECT_EQ(exp->PushTraces(Bounded(), MakeTraces(1)).Message(), "otlp exporter not started");
}

TEST(PeerTest, StatusesFromThePeer) {
  PeerServer peer;
  Fixture fx(peer.Addr());
  auto exp = fx.Started();
  using C = grpc::StatusCode;
  struct Case {
    const char* name;
    Error answer;
    bool permanent;
    // Zero stands for no throttling: the error must then not contain a ThrottleRetry at all.
    std::chrono::nanoseconds throttle{};
  };
  // Here the status details cross the wire instead of being handed to ProcessError directly. The
  // 1500 ms case shows that the fraction of a second survives the encoding. An error without a
  // status reaches the client as UNKNOWN, which is permanent.
  const Case cases[] = {
      {"unavailable", NewStatusError(C::UNAVAILABLE, "later"), false},
      {"unavailable with retry info",
       NewStatusError(C::UNAVAILABLE, "later", DetailsWith({rpcstatus::NewRetryInfo(3s)})), false, 3s},
      {"exhausted", NewStatusError(C::RESOURCE_EXHAUSTED, "full"), true},
      {"exhausted with retry info",
       NewStatusError(C::RESOURCE_EXHAUSTED, "full", DetailsWith({rpcstatus::NewRetryInfo(1500ms)})), false, 1500ms},
      {"invalid argument", NewStatusError(C::INVALID_ARGUMENT, "bad"), true},
      {"plain error (unknown)", NewError("it broke"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.b->Set(c.answer);
    Error err = exp->PushLogs(Bounded(), MakeLogs(1));
    ASSERT_TRUE(err);
    EXPECT_EQ(consumererror::IsPermanent(err), c.permanent) << err.Message();
    const auto* th = errors::As<exporterhelper::internal::ThrottleRetry>(err);
    EXPECT_EQ(th != nullptr, c.throttle != 0ns) << err.Message();
    if (th != nullptr) {
      EXPECT_EQ(th->delay(), c.throttle);
    }
    // Whatever wrapper the classification added, the peer's gRPC status must still be found in the
    // chain.
    EXPECT_NE(errors::As<StatusError>(err), nullptr) << err.Message();
  }
  EXPECT_FALSE(exp->Shutdown(Bounded()));
}

// Runs one exporter through push before Start, Shutdown before Start, and then a normal Start.
// Neither early call may break the later one, and the not-started error is not permanent, so the
// data may be sent again.
TEST(PeerTest, NotStartedAndUnreachable) {
  Fixture fx("127.0.0.1:1");
  BaseExporter exp(nullptr, &fx.cfg, fx.set);
  Error err = exp.PushMetrics(Bounded(), MakeMetrics(1));
  EXPECT_EQ(err.Message(), "otlp exporter not started");
  EXPECT_FALSE(consumererror::IsPermanent(err));
  EXPECT_FALSE(exp.Shutdown(Bounded()));

  // Nothing listens: without wait_for_ready the call fails at once, retryable.
  ASSERT_FALSE(exp.Start(Bounded(), nullptr));
  // Start succeeded although no peer exists, so the connection failure first shows up here, as
  // UNAVAILABLE from the call.
  err = exp.PushMetrics(Bounded(), MakeMetrics(1));
  ASSERT_TRUE(err);
  ASSERT_NE(errors::As<StatusError>(err), nullptr) << err.Message();
  EXPECT_EQ(errors::As<StatusError>(err)->code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(consumererror::IsPermanent(err));
  EXPECT_FALSE(exp.Shutdown(Bounded()));
}

// A compression the client settings refuse makes Start return an error. The export clients must
// then stay unset, so that a later push reports the missing start instead of using a half-built
// exporter.
TEST(PeerTest, StartFailsWithTheClientSettingsError) {
  Fixture fx("127.0.0.1:1");
  fx.cfg.ClientConfig.Compression = configcompression::Type("zstd");
  BaseExporter exp(nullptr, &fx.cfg, fx.set);
  EXPECT_TRUE(exp.Start(Bounded(), nullptr));
  EXPECT_EQ(exp.PushTraces(Bounded(), MakeTraces(1)).Message(), "otlp exporter not started");
}

TEST(PeerTest, ConfiguredUserAgentReplacesTheDefault) {
  PeerServer peer;
  Fixture fx(peer.Addr());
  fx.cfg.ClientConfig.UserAgent = "custom-agent/9";
  auto exp = fx.Started();
  ASSERT_FALSE(exp->PushTraces(Bounded(), MakeTraces(1)));
  EXPECT_TRUE(peer.b->user_agent.starts_with("custom-agent/9")) << peer.b->user_agent;
  // Rules out that the configured agent was merely put in front of the default one.
  EXPECT_EQ(peer.b->user_agent.find("kescol-test"), std::string::npos) << peer.b->user_agent;
  EXPECT_FALSE(exp->Shutdown(Bounded()));
}

// Counts the bytes a client sends to the peer: a TCP relay on 127.0.0.1 in front of it.
class CountingRelay {
 public:
  // Binds to port 0 on loopback and reads the chosen port back. The socket listens before the
  // constructor returns, so a client may connect at once and waits in the backlog until Run
  // accepts it. The thread starts last because Run reads the listening socket and the target port.
  explicit CountingRelay(const std::string& target_addr) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    target_port_ = static_cast<uint16_t>(std::stoi(target_addr.substr(target_addr.rfind(':') + 1)));
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~CountingRelay() {
    // Run polls listen_fd_, so it must have ended before the socket is closed. The join is
    // explicit because jthread's own would come only after this body, and so after the close.
    thread_.request_stop();
    thread_.join();
    ::close(listen_fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts raw TCP bytes from the client, HTTP/2 framing and headers included, not just message
  // bodies.
  int64_t Upstream() const { return upstream_.load(); }

 private:
  // Serves all connections from one thread with blocking reads and writes. Each round rebuilds the
  // poll list, accepts at most one client, and forwards at most one buffer per direction of each
  // pair.
  void Run(std::stop_token st) {
    std::vector<std::pair<int, int>> pairs;  // client, server
    while (!st.stop_requested()) {
      // Slot 0 is the listener; pair i follows with its client at 1 + 2i and its server at 2 + 2i.
      // The forwarding loop below depends on this order.
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto& [c, s] : pairs) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({s, POLLIN, 0});
      }
      // The 50 ms timeout bounds how long a stop request goes unnoticed while the sockets are
      // idle.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      const size_t polled = pairs.size();  // a connection accepted below is polled next round
      if (fds[0].revents & POLLIN) {
        int c = ::accept(listen_fd_, nullptr, nullptr);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_port_);
        if (c >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(c, s);
        } else {
          if (c >= 0) ::close(c);
          ::close(s);
        }
      }
      for (size_t i = 0; i < polled; ++i) {
        auto [c, s] = pairs[i];
        bool closed = false;
        for (int dir = 0; dir < 2; ++dir) {
          // For the second pair (i = 1) and the server side (dir = 1) this is slot 1 + 2 + 1 = 4.
          const pollfd& p = fds[1 + 2 * i + dir];
          // Hang-up and error are handled by reading too: the read then returns any remaining
          // data, or zero or an error, which ends the pair.
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n <= 0) {
            closed = true;
            break;
          }
          // Counted before forwarding, so by the time the peer can answer a message its bytes are
          // already in the total.
          if (dir == 0) upstream_ += n;
          int to = dir == 0 ? s : c;
          // A write may take only part of the buffer, so off advances until all n bytes are passed
          // on.
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(to, buf + off, n - off);
            if (w <= 0) {
              closed = true;
              break;
            }
            off += w;
          }
        }
        if (closed) {
          ::close(c);
          ::close(s);
          // Marked rather than erased, since erasing here would shift later pairs away from their
          // slots in fds. The marked ones are removed after the loop.
          pairs[i] = {-1, -1};
        }
      }
      std::erase_if(pairs, [](const auto& p) { return p.first < 0; });
    }
    for (auto& [c, s] : pairs) {
      ::close(c);
      ::close(s);
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t target_port_ = 0;
  // Atomic because the test reads it from its own thread while Run may still be adding.
  std::atomic<int64_t> upstream_{0};
  std::jthread thread_;
};

TEST(PeerTest, GzipCompressesMessages) {
  PeerServer peer;
  // 1 MiB of one repeated letter. With gzip fewer than 104857 bytes, a tenth of it, may pass the
  // relay; without compression more than the full 1048576 must, as framing comes on top.
  constexpr size_t kPayload = 1 << 20;
  for (const char* compression : {"gzip", "none"}) {
    SCOPED_TRACE(compression);
    CountingRelay relay(peer.Addr());
    Fixture fx(relay.Addr());
    fx.cfg.ClientConfig.Compression = configcompression::Type(compression);
    auto exp = fx.Started();
    ASSERT_FALSE(exp->PushTraces(Bounded(), MakeTraces(1, kPayload)));
    EXPECT_FALSE(exp->Shutdown(Bounded()));
    if (std::string(compression) == "gzip") {
      EXPECT_LT(relay.Upstream(), static_cast<int64_t>(kPayload / 10));
    } else {
      EXPECT_GT(relay.Upstream(), static_cast<int64_t>(kPayload));
    }
  }
}

// Through the factory and the exporter helper: the timeout cuts a slow call off with
// DeadlineExceeded, which is not permanent; with the queue and retries off the error comes back.
TEST(FactoryTest, TimeoutGivesRetryableDeadlineExceeded) {
  PeerServer peer;
  peer.b->block = true;
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  Config& c = confmap::ConfigAs<Config>(*cfg);
  c.ClientConfig.Endpoint = peer.Addr();
  c.ClientConfig.TLS.Insecure = true;
  c.TimeoutConfig.Timeout = 200ms;
  // Without a queue ConsumeTraces makes the call itself and can return its error. With retries
  // also off, the first failure is final.
  c.QueueConfig = configoptional::None<exporterhelper::QueueBatchConfig>();
  c.RetryConfig.Enabled = false;
  ASSERT_OK(confmap::Validate(c));
  Fixture fx(peer.Addr());
  auto exp = f->CreateTraces(Context(), fx.set, cfg);
  ASSERT_OK(exp) << exp.error().Message();
  EXPECT_FALSE((*exp)->Capabilities().MutatesData);
  ASSERT_OK((*exp)->Start(Bounded(), nullptr));
  // Three limits are in play: the 200 ms timeout ends the call well before the 10 s context and
  // the peer's 5 s hold, so the deadline seen is the exporter's own.
  Error err = (*exp)->ConsumeTraces(Bounded(), MakeTraces(2));
  // Lets the held handler finish now, so shutting down the peer need not wait out the hold.
  peer.b->release.second();
  ASSERT_TRUE(err);
  const auto* st = errors::As<StatusError>(err);
  ASSERT_NE(st, nullptr) << err.Message();
  EXPECT_EQ(st->code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_FALSE(consumererror::IsPermanent(err));
  EXPECT_OK((*exp)->Shutdown(Bounded()));
}

TEST(FactoryTest, EverySignalThroughTheHelper) {
  PeerServer peer;
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  Config& c = confmap::ConfigAs<Config>(*cfg);
  c.ClientConfig.Endpoint = peer.Addr();
  c.ClientConfig.TLS.Insecure = true;
  // Makes each Consume call return only once its batch has been exported, so the peer's totals are
  // complete when they are checked and a failed export would show in the result.
  c.QueueConfig.Get()->WaitForResult = true;
  Fixture fx(peer.Addr());
  auto t = f->CreateTraces(Context(), fx.set, cfg);
  auto m = f->CreateMetrics(Context(), fx.set, cfg);
  auto l = f->CreateLogs(Context(), fx.set, cfg);
  auto p = f->CreateProfiles(Context(), fx.set, cfg);
  ASSERT_TRUE(t.ok() && m.ok() && l.ok() && p.ok());
  // Plain pointers for starting and stopping the four exporters alike; t, m, l and p keep
  // ownership and outlive the list.
  std::vector<component::Component*> all{t->get(), m->get(), l->get(), p->get()};
  for (auto* comp : all) ASSERT_OK(comp->Start(Bounded(), nullptr));
  EXPECT_OK((*t)->ConsumeTraces(Bounded(), MakeTraces(1)));
  EXPECT_OK((*m)->ConsumeMetrics(Bounded(), MakeMetrics(2)));
  EXPECT_OK((*l)->ConsumeLogs(Bounded(), MakeLogs(3)));
  EXPECT_OK((*p)->ConsumeProfiles(Bounded(), MakeProfiles(4)));
  for (auto* comp : all) EXPECT_OK(comp->Shutdown(Bounded()));
  std::lock_guard<std::mutex> lk(peer.b->mu);
  // 1 span, 2 data points, 3 log records and 4 samples make 10 items. Four calls for four batches
  // show that the queue neither split nor repeated one.
  EXPECT_EQ(peer.b->items, 10);
  EXPECT_EQ(peer.b->calls, 4);
}

}  // namespace
}  // namespace kes::otlpexporter

// The health check's component-status implementation: configuration decoding and checks, the JSON
// answers and status codes of the HTTP service (against libcurl), the gRPC health service (against
// a generated gRPC client), and the recording order of the extension.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "collection/internal/healthcheck/config.h"
#include "collection/internal/healthcheck/grpc_server.h"
#include "collection/internal/healthcheck/health_check_extension.h"
#include "collection/internal/healthcheck/http_server.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"
#include "tools/testmain/http_fetch.h"

namespace kes::healthcheck {
namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using ::testing::HasSubstr;
using componentstatus::Status;

// ---- helpers -------------------------------------------------------------------------------------

using Reply = kes::testing::HTTPReply;
Reply Get(const std::string& url) { return kes::testing::HTTPFetch(url, "GET", 30); }

// Decodes over NewDefaultConfig, so keys that the YAML leaves out keep their defaults. Validate is
// not called here, which lets tests decode settings that it would refuse.
Config Decode(const std::string& yaml) {
  Config cfg = NewDefaultConfig();
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v) << yaml;
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  EXPECT_OK(conf.Unmarshal(cfg)) << yaml;
  return cfg;
}

// Logs, traces and metrics go nowhere unless a test passes its own logger.
component::TelemetrySettings Telemetry(log::Logger logger = log::Logger(log::NewNopCore())) {
  component::TelemetrySettings t;
  t.Logger = std::move(logger);
  t.TracerProvider = telemetry::NewNoopTracerProvider();
  t.MeterProvider = telemetry::NewNoopMeterProvider();
  return t;
}

// The instance belongs to one pipeline, "traces" or "logs". Another string, such as the "" used
// for extensions, leaves the pipeline list empty, so the instance belongs to no pipeline.
componentstatus::InstanceIDPtr Instance(component::Kind kind, std::string_view type, std::string_view pipeline = "traces") {
  std::vector<pipeline::ID> pipes;
  if (pipeline == "traces") pipes.emplace_back(pipeline::SignalTraces);
  if (pipeline == "logs") pipes.emplace_back(pipeline::SignalLogs);
  return componentstatus::NewInstanceID(component::MustNewID(type), kind, pipes);
}

// Error statuses carry a text with <, & and >, so the tests that read the HTTP body also see how
// those characters are escaped. The event takes its time at creation, which the recovery tests
// depend on.
componentstatus::EventPtr Event(Status s) {
  if (componentstatus::StatusIsError(s)) return componentstatus::NewEvent(s, {componentstatus::WithError(NewError("boom <&>"))});
  return componentstatus::NewEvent(s);
}

// ---- configuration -------------------------------------------------------------------------------

TEST(ConfigTest, SectionsExistExactlyWhenWritten) {
  // Nothing is written, so the three optional sections hold no value, while the legacy settings,
  // which are not optional, already carry their defaults.
  Config def = Decode("{}");
  EXPECT_FALSE(def.HTTP.HasValue());
  EXPECT_FALSE(def.GRPC.HasValue());
  EXPECT_FALSE(def.ComponentHealth.HasValue());
  EXPECT_EQ(def.Legacy.ServerConfig.NetAddr.Endpoint, "localhost:13133");
  EXPECT_FALSE(def.Legacy.ServerConfig.KeepAlivesEnabled);
  EXPECT_EQ(def.Legacy.Path, "/");

  // A key with nothing after it is enough to create a section. Both http and grpc must then show
  // their prepared defaults, including the keep-alives that differ from the legacy server's.
  Config c = Decode("http:\ngrpc:\ncomponent_health: {include_permanent_errors: true}");
  ASSERT_TRUE(c.HTTP.HasValue());
  EXPECT_EQ(c.HTTP.Get()->ServerConfig.NetAddr.Endpoint, "localhost:13133");
  EXPECT_TRUE(c.HTTP.Get()->ServerConfig.KeepAlivesEnabled);
  EXPECT_EQ(c.HTTP.Get()->ServerConfig.WriteTimeout.count(), 0);
  EXPECT_TRUE(c.HTTP.Get()->Status.Enabled);
  EXPECT_EQ(c.HTTP.Get()->Status.Path, "/status");
  EXPECT_FALSE(c.HTTP.Get()->Config.Enabled);
  EXPECT_EQ(c.HTTP.Get()->Config.Path, "/config");
  ASSERT_TRUE(c.GRPC.HasValue());
  EXPECT_EQ(c.GRPC.Get()->ServerConfig.NetAddr.Endpoint, "localhost:13132");
  // The gRPC keepalive section must be present without being written in the YAML.
  EXPECT_TRUE(c.GRPC.Get()->ServerConfig.Keepalive.HasValue());
  EXPECT_TRUE(c.ComponentHealth.Get()->IncludePermanent);
  EXPECT_TRUE(c.ComponentHealth.Get()->Enabled());

  // Writing one key of a nested record must leave its neighbours alone: path changes to "/health"
  // while enabled keeps its default of true.
  Config partial = Decode("http: {status: {path: /health}}");
  EXPECT_TRUE(partial.HTTP.Get()->Status.Enabled);
  EXPECT_EQ(partial.HTTP.Get()->Status.Path, "/health");
}

// Runs Validate over pairs of YAML and expected message, where an empty message means valid. The
// cases without use_v2 take the legacy branch and the rest the component-status branch. The last
// two http cases differ only in enabled: the path "config" is refused when it is true and ignored
// when it is false.
TEST(ConfigTest, Validation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {"path: \"\"", "path must start with /"},
      {"path: health", "path must start with /"},
      {"endpoint: \"\"", "http endpoint required"},
      {"use_v2: true", "must specify at least one protocol"},
      {"use_v2: true\nhttp:", ""},
      {"use_v2: true\ngrpc:", ""},
      {"use_v2: true\nhttp: {endpoint: \"\"}", "http endpoint required"},
      {"use_v2: true\nhttp: {status: {path: status}}", "path must start with /"},
      {"use_v2: true\nhttp: {config: {enabled: true, path: config}}", "path must start with /"},
      {"use_v2: true\nhttp: {config: {enabled: false, path: config}}", ""},
      {"use_v2: true\ngrpc: {endpoint: \"\"}", "grpc endpoint required"},
  };
  for (const auto& [yaml, want] : cases) {
    // The messages are compared whole, so a change of wording in Validate fails here.
    Error err = Decode(yaml).Validate();
    if (want.empty()) {
      EXPECT_OK(err) << yaml;
    } else {
      EXPECT_EQ(err.Message(), want) << yaml;
    }
  }
}

// ---- serialization -------------------------------------------------------------------------------

TEST(SerializeTest, TimesAndEscaping) {
  using namespace std::chrono;
  // The expected strings end in Z, so the process zone is pinned to UTC; tzset makes the C library
  // read the changed variable. Without this the result could depend on the machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = sys_days{year{2024} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  // A whole second has no fraction. Below, 120000000 ns is printed as .12 with its trailing zeros
  // dropped, and 1 ns needs all nine digits.
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(120000000)), "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(1)), "2024-01-02T03:04:05.000000001Z");
  EXPECT_EQ(EncodeJSON(nlohmann::ordered_json{{"b", "<a&b>"}, {"a", 1}}), R"({"b":"\u003ca\u0026b\u003e","a":1})");
  // The plain mapping from status to HTTP code, with no component-health settings involved:
  // recoverable and permanent errors still give 200, a fatal error gives 500, and the states in
  // which nothing is running yet or any more give 503.
  for (auto [s, code] : std::vector<std::pair<Status, int>>{{Status::StatusNone, 503},
                                                            {Status::StatusStarting, 503},
                                                            {Status::StatusOK, 200},
                                                            {Status::StatusRecoverableError, 200},
                                                            {Status::StatusPermanentError, 200},
                                                            {Status::StatusFatalError, 500},
                                                            {Status::StatusStopping, 503},
                                                            {Status::StatusStopped, 503}}) {
    EXPECT_EQ(HTTPStatusCode(s), code) << componentstatus::StatusString(s);
  }
}

TEST(SerializeTest, AttributesOnlyWhenAsked) {
  auto ev = componentstatus::NewEvent(Status::StatusOK);
  // The attribute is set on the event before the conversion, so it is there to be shown or held
  // back in both halves of the test.
  ev->Attributes().PutStr("k", "v");
  collection::status::AggregateStatus st;
  st.Event = collection::status::FromComponentEvent(ev);
  // The last field asks for the attributes. With false the key is still written but holds an empty
  // object; with true, further down, it holds the recorded pair.
  SerializeOptions opts{true, std::chrono::system_clock::now(), nullptr, false};
  auto j = ToSerializableStatus(st, opts);
  EXPECT_EQ(EncodeJSON(j["attributes"]), "{}");
  EXPECT_FALSE(j.contains("components"));
  EXPECT_FALSE(j.contains("error"));
  // Collects the keys in output order, because the answer promises an order as well as a set of
  // keys. An OK event without children must have neither "components" nor "error" among them.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"start_time", "healthy", "status", "status_time", "attributes"}));
  opts = SerializeOptions{true, std::chrono::system_clock::now(), nullptr, true};
  EXPECT_EQ(EncodeJSON(ToSerializableStatus(st, opts)["attributes"]), R"({"k":"v"})");
}

// ---- HTTP service --------------------------------------------------------------------------------

class HTTPServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the base address can be built only after Start,
  // from Addr. The yaml argument is appended as further top-level keys, such as component_health.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void StartServer(const std::string& yaml) {
    Config cfg = Decode("use_v2: true\nhttp: {endpoint: 127.0.0.1:0, config: {enabled: true}}\n" + yaml);
    aggregator_ = std::make_shared<collection::status::Aggregator>(collection::status::ErrorPriority::kPermanent);
    auto srv = HTTPServer::New(*cfg.HTTP.Get(), cfg.Legacy, cfg.ComponentHealth.Get(), Telemetry(), aggregator_);
    ASSERT_OK(srv);
    server_ = std::move(srv).value();
    ASSERT_OK(server_->Start(Context(), nullptr));
    base_ = "http://" + server_->Addr();
  }
  void TearDown() override {
    // server_ is still null when creation failed in StartServer, and there is then nothing to
    // stop.
    if (server_) {
      EXPECT_OK(server_->Shutdown(Context()));
    }
  }

  std::shared_ptr<collection::status::Aggregator> aggregator_;
  std::unique_ptr<HTTPServer> server_;
  std::string base_;
};

TEST_F(HTTPServerTest, StatusAnswers) {
  StartServer("");
  // Nothing recorded: the root is None.
  EXPECT_EQ(Get(base_ + "/status").code, 503);
  // A pipeline that no component has reported for is not found, and the answer has no body. The
  // root, in contrast, exists from the start.
  EXPECT_EQ(Get(base_ + "/status?pipeline=traces").code, 404);
  EXPECT_EQ(Get(base_ + "/status?pipeline=traces").body, "");

  struct Case {
    Status exporter;
    int code;
  };
  // The receiver stays OK in every round, so the exporter decides the aggregate. Recording the
  // same exporter again replaces its earlier status. No component_health section is set, hence the
  // 200 for recoverable and permanent errors, both at the root and for the pipeline.
  for (const Case& c : std::vector<Case>{{Status::StatusOK, 200},
                                         {Status::StatusRecoverableError, 200},
                                         {Status::StatusPermanentError, 200},
                                         {Status::StatusFatalError, 500}}) {
    aggregator_->RecordStatus(Instance(component::KindReceiver, "otlp"), Event(Status::StatusOK));
    aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(c.exporter));
    EXPECT_EQ(Get(base_ + "/status").code, c.code) << componentstatus::StatusString(c.exporter);
    EXPECT_EQ(Get(base_ + "/status?pipeline=traces").code, c.code);
  }
  // Clears the fatal error left by the last round. The extension recorded next belongs to no
  // pipeline, so it appears under "extensions" in the verbose answer.
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusOK));
  aggregator_->RecordStatus(Instance(component::KindExtension, "health_check", ""), Event(Status::StatusOK));

  // Without the verbose parameter the answer describes only the selected node and leaves out its
  // children.
  auto concise = nlohmann::json::parse(Get(base_ + "/status").body);
  EXPECT_TRUE(concise.contains("start_time"));
  EXPECT_EQ(concise["status"], "StatusOK");
  EXPECT_TRUE(concise["healthy"].get<bool>());
  EXPECT_FALSE(concise.contains("components"));

  // The bare parameter, "true" and even "0" all switch the detail on, while the check after the
  // loop shows that "false" leaves it off.
  for (const char* q : {"?verbose", "?verbose=true", "?verbose=0"}) {
    auto verbose = nlohmann::json::parse(Get(base_ + "/status" + std::string(q)).body);
    ASSERT_TRUE(verbose.contains("components")) << q;
    EXPECT_TRUE(verbose["components"].contains("extensions"));
    EXPECT_TRUE(verbose["components"]["pipeline:traces"]["components"].contains("exporter:debug"));
    // start_time belongs to the top of the answer and is not repeated in nested nodes.
    EXPECT_FALSE(verbose["components"]["pipeline:traces"].contains("start_time"));
  }
  EXPECT_FALSE(nlohmann::json::parse(Get(base_ + "/status?verbose=false").body).contains("components"));

  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusFatalError));
  auto failed = Get(base_ + "/status?pipeline=traces");
  EXPECT_EQ(failed.code, 500);
  // The event's error text "boom <&>" reaches the body, with its special characters escaped.
  EXPECT_THAT(failed.body, HasSubstr(R"("error":"boom \u003c\u0026\u003e")"));
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusStarting));
  EXPECT_EQ(Get(base_ + "/status").code, 503);
}

// With a component_health section the response code follows the "healthy" flag. The error is
// fetched at once, inside its 200 ms of recovery time, and gives 200; after a sleep of 300 ms the
// same recorded event gives 500. Nothing new is recorded in between, so the change comes from the
// clock alone.
TEST_F(HTTPServerTest, ComponentHealthDecidesHealthy) {
  StartServer("component_health: {include_recoverable_errors: true, recovery_duration: 200ms}");
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusRecoverableError));
  auto fresh = Get(base_ + "/status?pipeline=traces");
  EXPECT_EQ(fresh.code, 200);
  EXPECT_TRUE(nlohmann::json::parse(fresh.body)["healthy"].get<bool>());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto old = Get(base_ + "/status?pipeline=traces");
  EXPECT_EQ(old.code, 500);
  EXPECT_FALSE(nlohmann::json::parse(old.body)["healthy"].get<bool>());
  // A permanent error does not count unless asked for.
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusPermanentError));
  EXPECT_EQ(Get(base_ + "/status").code, 200);
}

TEST_F(HTTPServerTest, PermanentErrorsCountWhenAsked) {
  // The same permanent error answers 200 in StatusAnswers, where this section is absent; the flag
  // alone turns it into 500.
  StartServer("component_health: {include_permanent_errors: true}");
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusPermanentError));
  EXPECT_EQ(Get(base_ + "/status").code, 500);
}

TEST_F(HTTPServerTest, ConfigPath) {
  StartServer("");
  // Until NotifyConfig delivers a configuration, the path exists but has nothing to show: 503 with
  // an empty body.
  auto before = Get(base_ + "/config");
  EXPECT_EQ(before.code, 503);
  EXPECT_EQ(before.body, "");
  auto v = confmap::ParseYAML("receivers: {otlp: {protocols: {grpc: {endpoint: \"a<b\"}}}}");
  ASSERT_OK(v);
  ASSERT_OK(server_->NotifyConfig(Context(), confmap::Conf::NewFromStringMap(*v)));
  auto after = Get(base_ + "/config");
  EXPECT_EQ(after.code, 200);
  // The delivered configuration comes back as compact JSON, and the < in the endpoint is escaped
  // as in the status answers.
  EXPECT_EQ(after.body, R"({"receivers":{"otlp":{"protocols":{"grpc":{"endpoint":"a\u003cb"}}}}})");
}

TEST(HTTPServerCreateTest, Failures) {
  // The config path is enabled and set to "/status", the default of the status path, so the two
  // collide. Each path is valid by itself; the clash is found when the server is created.
  Config cfg = Decode("use_v2: true\nhttp: {endpoint: 127.0.0.1:0, config: {enabled: true, path: /status}}");
  auto agg = std::make_shared<collection::status::Aggregator>(collection::status::ErrorPriority::kPermanent);
  auto same = HTTPServer::New(*cfg.HTTP.Get(), cfg.Legacy, nullptr, Telemetry(), agg);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Message(), "status and config cannot be served on the same path \"/status\"");
  // The extension's creation fails with it.
  extension::Settings set;
  set.ID = component::MustNewID("health_check");
  // Assigns only the telemetry part of the settings, through its base class, and leaves the ID set
  // above untouched.
  static_cast<component::TelemetrySettings&>(set) = Telemetry();
  // This configuration has an HTTP section but no gRPC section, so the HTTP server's error is what
  // New must pass on unchanged.
  auto ext = HealthCheckExtension::New(Context(), cfg, set);
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().Message(), same.error().Message());
  // A disabled config path may share the status path.
  Config off = Decode("use_v2: true\nhttp: {endpoint: 127.0.0.1:0, config: {enabled: false, path: /status}}");
  EXPECT_OK(HTTPServer::New(*off.HTTP.Get(), off.Legacy, nullptr, Telemetry(), agg));

  // A taken port fails Start with the bind message.
  Config a = Decode("use_v2: true\nhttp: {endpoint: 127.0.0.1:0}");
  auto first = HTTPServer::New(*a.HTTP.Get(), a.Legacy, nullptr, Telemetry(), agg);
  ASSERT_OK(first);
  ASSERT_OK((*first)->Start(Context(), nullptr));
  // Reads the port that the system gave the first server and asks for the same one. Creating the
  // second server still succeeds, since only Start binds.
  Config b = Decode("use_v2: true\nhttp: {endpoint: \"" + (*first)->Addr() + "\"}");
  auto second = HTTPServer::New(*b.HTTP.Get(), b.Legacy, nullptr, Telemetry(), agg);
  ASSERT_OK(second);
  Error err = (*second)->Start(Context(), nullptr);
  EXPECT_THAT(err.Message(), HasSubstr("failed to bind to address " + (*first)->Addr() + ": "));
  // Shutdown must also succeed on a server whose Start failed.
  EXPECT_OK((*second)->Shutdown(Context()));
  EXPECT_OK((*first)->Shutdown(Context()));
}

// ---- gRPC service --------------------------------------------------------------------------------

class GRPCServerTest : public ::testing::Test {
 protected:
  // Port 0 again lets the system choose, so the channel is created after Start with the address
  // from Addr. The fixture's aggregator always gives permanent errors priority, whatever ch says.
  void StartServer(const ComponentHealthConfig& ch) {
    GRPCConfig cfg = NewDefaultGRPCConfig();
    cfg.ServerConfig.NetAddr.Endpoint = "127.0.0.1:0";
    aggregator_ = std::make_shared<collection::status::Aggregator>(collection::status::ErrorPriority::kPermanent);
    server_ = std::make_unique<GRPCServer>(cfg, ch, Telemetry(), aggregator_);
    ASSERT_OK(server_->Start(Context(), nullptr));
    stub_ = ::grpc::health::v1::Health::NewStub(
        grpc::CreateChannel(server_->Addr(), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (!server_) return;
    // Closed before the server: this ends the open watches, so that Shutdown does not have to wait
    // for them up to its five seconds.
    aggregator_->Close();
    EXPECT_OK(server_->Shutdown(WithTimeout(Context(), std::chrono::seconds(5)).first));
  }
  grpc::Status Check(const std::string& service, HealthCheckResponse* rsp,
                     grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
    grpc::ClientContext ctx;
    // Applies to the request message of this call; the default sends it uncompressed.
    ctx.set_compression_algorithm(compression);
    HealthCheckRequest req;
    req.set_service(service);
    return stub_->Check(&ctx, req, rsp);
  }

  std::shared_ptr<collection::status::Aggregator> aggregator_;
  std::unique_ptr<GRPCServer> server_;
  std::unique_ptr<::grpc::health::v1::Health::Stub> stub_;
};

// Walks one exporter through its statuses and asks by pipeline name or with "" for the whole
// collector. The settings are all default, so a permanent error is still SERVING and only the
// fatal error turns the answer to NOT_SERVING.
TEST_F(GRPCServerTest, Check) {
  StartServer({});
  HealthCheckResponse rsp;
  // Nothing has been recorded yet, so the pipeline has no node and the call fails instead of
  // answering SERVICE_UNKNOWN, as Watch does in the same state.
  grpc::Status st = Check("traces", &rsp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Service not found.");

  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusOK));
  ASSERT_TRUE(Check("", &rsp).ok());
  EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusPermanentError));
  ASSERT_TRUE(Check("traces", &rsp).ok());
  EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusFatalError));
  ASSERT_TRUE(Check("", &rsp).ok());
  EXPECT_EQ(rsp.status(), HealthCheckResponse::NOT_SERVING);

  // Compressed requests are read too (the server's export services inflate their own messages;
  // gRPC decompresses the health service's).
  // (gRPC sends a message uncompressed when compressing would not shrink it: the name is long.)
  for (auto compression : {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE}) {
    // No node has this name, so NOT_FOUND is the right result: it shows that the request was
    // decompressed and parsed and that the lookup ran. A failure to read the message would give
    // another code.
    st = Check(std::string(300, 'a'), &rsp, compression);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << compression << ": " << st.error_message();
  }

  grpc::ClientContext ctx;
  ::grpc::health::v1::HealthListResponse list;
  st = stub_->List(&ctx, {}, &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method List not implemented");
}

TEST(ServingStatusTest, ComponentHealth) {
  const auto now = std::chrono::system_clock::now();
  auto ev = [](Status s) { return collection::status::FromComponentEvent(Event(s)); };
  // The braces give IncludePermanent, IncludeRecoverable and RecoveryDuration in that order. The
  // same permanent error is NOT_SERVING here and SERVING on the next line, where the flag is off.
  EXPECT_EQ(ToServingStatus({true, false, {}}, *ev(Status::StatusPermanentError), now), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(ToServingStatus({false, false, {}}, *ev(Status::StatusPermanentError), now), HealthCheckResponse::SERVING);
  // now is read before the event is created, so the event's time can be slightly later. With a
  // duration of 0 the deadline is the event's time itself, and the added millisecond moves the
  // asked moment beyond it.
  EXPECT_EQ(ToServingStatus({false, true, {}}, *ev(Status::StatusRecoverableError), now + std::chrono::milliseconds(1)),
            HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(ToServingStatus({false, true, std::chrono::minutes(1)}, *ev(Status::StatusRecoverableError), now),
            HealthCheckResponse::SERVING);
  EXPECT_EQ(ToServingStatus({}, *ev(Status::StatusStarting), now), HealthCheckResponse::NOT_SERVING);
}

// One rule for the HTTP answers, Check and Watch: a recoverable error is unhealthy from its event
// time + recovery_duration on, that very moment included.
TEST(ServingStatusTest, RecoveryDeadlineIsUnhealthy) {
  const auto rec = collection::status::FromComponentEvent(Event(Status::StatusRecoverableError));
  // Runs the rule with no recovery time and with five minutes. The moments are computed from the
  // event's own timestamp, so the test needs no sleep and does not depend on the machine's speed.
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::minutes(5))}) {
    const ComponentHealthConfig cfg{false, true, d};
    // Works out the deadline here instead of calling RecoveryDeadline, so that an error in that
    // method would show.
    const auto deadline = rec->Timestamp() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    const auto before = deadline - std::chrono::microseconds(1);
    EXPECT_EQ(ToServingStatus(cfg, *rec, deadline), HealthCheckResponse::NOT_SERVING);
    EXPECT_FALSE(Healthy(cfg, *rec, deadline));
    // With a duration of 0 there is no healthy period after the event, so the moment before the
    // deadline is checked only for a positive duration.
    if (d.count() > 0) {
      EXPECT_EQ(ToServingStatus(cfg, *rec, before), HealthCheckResponse::SERVING);
      EXPECT_TRUE(Healthy(cfg, *rec, before));
    }
  }
}

TEST_F(GRPCServerTest, WatchFollowsChangesOncePerStatus) {
  // Recoverable errors count, after 300 ms. The sleeps below are chosen around this value.
  StartServer({false, true, std::chrono::milliseconds(300)});
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("traces");
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse rsp;
  // A watch on an unknown name is not refused: it first reports SERVICE_UNKNOWN and stays open
  // until the node appears.
  ASSERT_TRUE(reader->Read(&rsp));
  EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  const auto id = Instance(component::KindExporter, "debug");
  aggregator_->RecordStatus(id, Event(Status::StatusOK));
  ASSERT_TRUE(reader->Read(&rsp));
  EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);
  // Same serving status again: nothing sent. A recoverable error that recovers in time: nothing.
  aggregator_->RecordStatus(id, Event(Status::StatusOK));
  aggregator_->RecordStatus(id, Event(Status::StatusRecoverableError));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Recovers about 100 ms after the error, inside the 300 ms. The sleep that follows goes on past
  // the old deadline, to about 500 ms, so a timer left running would have sent a NOT_SERVING by
  // then.
  aggregator_->RecordStatus(id, Event(Status::StatusOK));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // A recoverable error that lasts: NOT_SERVING after the recovery duration.
  const auto before = std::chrono::steady_clock::now();
  aggregator_->RecordStatus(id, Event(Status::StatusRecoverableError));
  ASSERT_TRUE(reader->Read(&rsp));
  EXPECT_EQ(rsp.status(), HealthCheckResponse::NOT_SERVING);
  // Guards the quiet stretch above as well: a message wrongly sent there would be waiting in the
  // stream and the Read would return at once. The bound of 250 ms leaves a margin of 50 ms below
  // the real duration.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  aggregator_->RecordStatus(id, Event(Status::StatusOK));
  ASSERT_TRUE(reader->Read(&rsp));
  EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);

  // Closing the aggregator ends the watch.
  aggregator_->Close();
  // Read returning false means that the stream has ended; only then does Finish give the final
  // status.
  EXPECT_FALSE(reader->Read(&rsp));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "Server shutting down.");
}

// The recovery time runs from the event's time, not from when the watch saw it: an error already
// older than the recovery duration turns the watch NOT_SERVING at once.
TEST_F(GRPCServerTest, WatchRecoveryRunsFromTheEventTime) {
  StartServer({false, true, std::chrono::seconds(2)});
  const auto id = Instance(component::KindExporter, "debug");
  // Recorded before the watch opens, so its first message is already SERVING and not
  // SERVICE_UNKNOWN.
  aggregator_->RecordStatus(id, Event(Status::StatusOK));
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("traces");
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse rsp;
  ASSERT_TRUE(reader->Read(&rsp));
  EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);
  // The event gets its time here but is recorded only after 2100 ms, when its two seconds of
  // recovery time are over.
  auto old_error = Event(Status::StatusRecoverableError);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto recorded = std::chrono::steady_clock::now();
  aggregator_->RecordStatus(id, old_error);
  ASSERT_TRUE(reader->Read(&rsp));
  EXPECT_EQ(rsp.status(), HealthCheckResponse::NOT_SERVING);
  // A timer started when the watch saw the error would need two seconds, so an answer within 1500
  // ms shows that the event's time was used.
  EXPECT_LT(std::chrono::steady_clock::now() - recorded, std::chrono::milliseconds(1500));
  aggregator_->Close();
  EXPECT_FALSE(reader->Read(&rsp));
}

// Watches wait on no server thread: with more watches open than the server has threads, Check
// still answers and every watch still gets its changes.
TEST_F(GRPCServerTest, CheckAnswersWithMoreWatchesThanServerThreads) {
  StartServer({});
  // The number of watches exceeds the thread limit by 16. If each watch held a server thread, the
  // later ones would get no first message and the loop of reads below would hang.
  const int watches = configgrpc::MaxServerThreads() + 16;
  HealthCheckRequest req;
  req.set_service("traces");
  // Each call needs its own context, which must live as long as the call. It is declared before
  // the readers, so it is destroyed after them.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<HealthCheckResponse>>> readers;
  HealthCheckResponse rsp;
  for (int i = 0; i < watches; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub_->Watch(contexts.back().get(), req));
  }
  // Waiting for every first message proves that all the watches are open at the same time before
  // anything is recorded.
  for (auto& r : readers) {
    ASSERT_TRUE(r->Read(&rsp));
    EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  }
  aggregator_->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusOK));
  // Sent while every watch is still open, so it needs a server thread that they have left free.
  ASSERT_TRUE(Check("traces", &rsp).ok());
  EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);
  for (auto& r : readers) {
    ASSERT_TRUE(r->Read(&rsp));
    EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);
  }
  // A caller going away ends its watch; the others end with the aggregator.
  contexts.front()->TryCancel();
  EXPECT_EQ(readers.front()->Finish().error_code(), grpc::StatusCode::CANCELLED);
  aggregator_->Close();
  // Starts at 1 because the first reader was cancelled and finished above; Finish may be called
  // only once on a reader.
  for (size_t i = 1; i < readers.size(); ++i) {
    EXPECT_FALSE(readers[i]->Read(&rsp));
    grpc::Status st = readers[i]->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(st.error_message(), "Server shutting down.");
  }
}

// An authenticator that admits the bearer token "good".
class TokenAuth final : public extension::Extension, public extensionauth::Server {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<Context> Authenticate(const Context& ctx, const extensionauth::Headers& headers) override {
    auto it = headers.find("authorization");
    // The order of the tests matters: the list of values is looked at only when the header exists,
    // and its first value only when the list is not empty. Only the first value counts.
    if (it == headers.end() || it->second.empty() || it->second.front() != "Bearer good") {
      return NewError("missing or wrong token");
    }
    return ctx;
  }
};

class AuthHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override {
    // Makes a new authenticator on each call, which is enough because TokenAuth keeps no state.
    // The ID must match the AuthenticatorID in the server's configuration.
    return {{component::MustNewID("tokenauth"), std::make_shared<TokenAuth>()}};
  }
};

TEST(GRPCAuthTest, CallsPassTheAuthenticator) {
  GRPCConfig cfg = NewDefaultGRPCConfig();
  cfg.ServerConfig.NetAddr.Endpoint = "127.0.0.1:0";
  configauth::Config auth;
  auth.AuthenticatorID = component::MustNewID("tokenauth");
  cfg.ServerConfig.Auth = configoptional::Optional<configauth::Config>::Some(auth);
  auto agg = std::make_shared<collection::status::Aggregator>(collection::status::ErrorPriority::kPermanent);
  // Gives the root an OK status, so an admitted call with the empty service name is answered
  // SERVING. The test can then tell a real answer from a mere lack of refusal.
  agg->RecordStatus(Instance(component::KindExporter, "debug"), Event(Status::StatusOK));
  GRPCServer server(cfg, {}, Telemetry(), agg);
  ASSERT_OK(server.Start(Context(), std::make_shared<AuthHost>()));
  auto stub = ::grpc::health::v1::Health::NewStub(grpc::CreateChannel(server.Addr(), grpc::InsecureChannelCredentials()));
  HealthCheckRequest req;
  HealthCheckResponse rsp;
  // Tries no token, a wrong one and the right one. For the empty string the header is left out
  // entirely. Each round needs a new context, since a ClientContext serves one call.
  for (const char* token : {"", "Bearer bad", "Bearer good"}) {
    grpc::ClientContext ctx;
    if (*token != '\0') ctx.AddMetadata("authorization", token);
    grpc::Status st = stub->Check(&ctx, req, &rsp);
    if (std::string(token) == "Bearer good") {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(rsp.status(), HealthCheckResponse::SERVING);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << token;
    }
  }
  grpc::ClientContext wctx;
  auto reader = stub->Watch(&wctx, req);
  // A refused watch ends without a first message, not even SERVICE_UNKNOWN; the refusal shows up
  // in the final status. No token is added to this context.
  EXPECT_FALSE(reader->Read(&rsp));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  agg->Close();
  EXPECT_OK(server.Shutdown(WithTimeout(Context(), std::chrono::seconds(5)).first));
}

// ---- the extension -------------------------------------------------------------------------------

TEST(HealthCheckExtensionTest, EventsWaitForReady) {
  Config cfg = Decode("use_v2: true\nhttp: {endpoint: 127.0.0.1:0}\ngrpc: {endpoint: 127.0.0.1:0}");
  extension::Settings set;
  static_cast<component::TelemetrySettings&>(set) = Telemetry();
  set.ID = component::MustNewID("health_check");
  auto ext = HealthCheckExtension::New(Context(), cfg, set);
  ASSERT_OK(ext);
  ASSERT_OK((*ext)->Start(Context(), nullptr));
  // Built after Start, because the address is empty until then.
  const std::string url = "http://" + (*ext)->HTTPAddr() + "/status?pipeline=traces";

  const auto id = Instance(component::KindExporter, "debug");
  (*ext)->ComponentStatusChanged(id, Event(Status::StatusStarting));
  (*ext)->ComponentStatusChanged(id, Event(Status::StatusOK));
  // Starting is recorded at once; OK waits for Ready.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // ComponentStatusChanged returns when the recording thread has taken the event, which can be
  // before it is recorded. The test therefore polls until the pipeline's node exists, for at most
  // five seconds.
  while (Get(url).code == 404 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The OK event has been handed over already, yet the answer must still show Starting, because OK
  // is held until Ready.
  EXPECT_THAT(Get(url).body, HasSubstr("StatusStarting"));
  ASSERT_OK((*ext)->Ready());
  // Shares the deadline set above, so both waits together get five seconds. Starting answers 503,
  // so the code 200 marks the moment when the held OK was recorded.
  while (Get(url).code != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(Get(url).body, HasSubstr("StatusOK"));
  EXPECT_FALSE((*ext)->GRPCAddr().empty());

  ASSERT_OK((*ext)->Shutdown(Context()));
  // A second Shutdown does nothing and succeeds.
  EXPECT_OK((*ext)->Shutdown(Context()));
  // After shutdown events are dropped without blocking.
  (*ext)->ComponentStatusChanged(id, Event(Status::StatusStopped));
}

}  // namespace
}  // namespace kes::healthcheck

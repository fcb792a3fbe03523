/*
 * Checks the extension from the outside in: factory defaults and the warning, config validation,
 * the JSON form of a strategy, then extensions that listen on loopback. The live cases go through
 * Start, which turns YAML into a running extension and returns it with its logs and start error;
 * HTTPFetch and Ask then act as the HTTP and gRPC clients. Expected answers come from the
 * strategies document at kStrategies, except in the reload case, which writes its own. Cases that
 * depend on time pass a FakeClock, so cache expiry and reloads happen when the test moves the
 * clock.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collection/extension/jaegerremotesampling/config.h"
#include "collection/extension/jaegerremotesampling/extension.h"
#include "collection/extension/jaegerremotesampling/factory.h"
#include "collection/extension/jaegerremotesampling/http_server.h"
#include "collection/extension/jaegerremotesampling/internal/metadata/metadata.h"
#include "collection/extension/jaegerremotesampling/internal/reflection/reflection.grpc.pb.h"
#include "collection/extension/jaegerremotesampling/internal/samplingproto/sampling.grpc.pb.h"
#include "collection/internal/healthcheck/proto/health.grpc.pb.h"
#include "core/log/observer.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/http_fetch.h"
#include "tools/testmain/status_matchers.h"

namespace kes::jaegerremotesampling {
namespace {

namespace pb = jaeger::api_v2;
using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;

// gRPC's Debian libraries are not built with ThreadSanitizer, which then takes their own event
// engine and lock bookkeeping for races: under it, the cases that run gRPC are skipped (they run
// under AddressSanitizer).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr const char* kNoGRPCUnderTSan = "gRPC's libraries are not built with ThreadSanitizer";

// KES_SOURCE_DIR must be defined by the build. The cases rely on this document holding the
// services "ratelimited" and "perop" and a default strategy with rate 0.5 for unknown names.
const std::string kStrategies =
    std::string(KES_SOURCE_DIR) + "/collection/extension/jaegerremotesampling/testdata/strategies.json";

// Keeps just the first part of what WithTimeout returns, the context. It ends by itself after 10
// seconds, so a stuck Start or Shutdown that honours its context fails the test instead of hanging
// it.
Context Bounded() { return WithTimeout(Context(), std::chrono::seconds(10)).first; }

// Lays the YAML over the defaults: a key left out keeps its default, while an explicit null clears
// an optional protocol. "{http: null}" thus leaves gRPC on localhost:14250.
Result<Config> Decode(std::string_view yaml) { return processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml); }

TEST(Factory, TypeStabilityAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "jaegerremotesampling");
  EXPECT_EQ(f->Stability(), component::StabilityLevelAlpha);
  const component::ConfigPtr defaults = CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*defaults);
  ASSERT_TRUE(cfg.HTTP && cfg.GRPC);
  EXPECT_EQ(cfg.HTTP->NetAddr.Endpoint, "localhost:5778");
  EXPECT_EQ(cfg.HTTP->NetAddr.Transport, confignet::TransportTypeTCP);
  EXPECT_FALSE(cfg.HTTP->KeepAlivesEnabled);
  EXPECT_EQ(cfg.HTTP->ReadHeaderTimeout.count(), 0);
  EXPECT_EQ(cfg.HTTP->WriteTimeout.count(), 0);
  EXPECT_EQ(cfg.HTTP->IdleTimeout.count(), 0);
  EXPECT_EQ(cfg.GRPC->NetAddr.Endpoint, "localhost:14250");
  EXPECT_EQ(cfg.GRPC->NetAddr.Transport, confignet::TransportTypeTCP);
  EXPECT_FALSE(cfg.GRPC->Keepalive.HasValue());
  EXPECT_FALSE(cfg.Source.Remote);
  EXPECT_EQ(cfg.Source.File, "");
  EXPECT_EQ(cfg.Source.ReloadInterval.count(), 0);

  // Creating starts nothing; the deprecation warning is logged once per process.
  auto [core, logs] = log::NewObserver();
  extension::Settings set;
  set.ID = component::ID(metadata::Type());
  set.Logger = log::Logger(core);
  // Two creations must give one warning between them. The count also rests on no earlier test in
  // the process using the factory's Create; the other tests here call NewExtension directly.
  for (int i = 0; i < 2; ++i) ASSERT_OK(f->Create(Context(), set, defaults));
  auto warned = logs->All();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, log::Level::kWarn);
  // rfind with position 0 compares the start of the string only, so the text after "See " is left
  // unchecked.
  EXPECT_EQ(warned[0].entry.message.rfind("jaegerremotesampling extension will deprecate Thrift-gen and replace it "
                                          "with Proto-gen to be compatible with jaeger 1.42.0 and higher. See ",
                                          0),
            0u);
}

TEST(Config, Validation) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // An empty error means the config is valid. The case with both protocols null and no source
  // expects the protocol error, which fixes the order of the checks: protocols before sources.
  const Case cases[] = {
      {"{}", "no sources specified, has to be either 'file' or 'remote'"},
      {"source: {file: /tmp/s.json}", ""},
      {"source: {remote: {endpoint: 'localhost:14250'}}", ""},
      {"{http: null, grpc: null, source: {file: /tmp/s.json}}",
       "no protocols selected to serve the strategies, use 'grpc', 'http', or both"},
      {"{http: null, grpc: null}", "no protocols selected to serve the strategies, use 'grpc', 'http', or both"},
      {"{http: null, source: {file: /tmp/s.json}}", ""},
      {"{grpc: null, source: {file: /tmp/s.json}}", ""},
      {"source: {file: /tmp/s.json, remote: {endpoint: 'localhost:14250'}}",
       "too many sources specified, has to be either 'file' or 'remote'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(processortest::ValidationMessage<Config>(CreateDefaultConfig(), c.yaml), c.error) << c.yaml;
  }
  // Clearing one protocol must leave the other with its defaults, and the interval is read from
  // its text form: "30s" becomes 30 seconds.
  auto cfg = Decode("{http: null, source: {file: /tmp/s.json, reload_interval: 30s}}");
  ASSERT_OK(cfg);
  EXPECT_FALSE(cfg->HTTP);
  ASSERT_TRUE(cfg->GRPC);
  EXPECT_EQ(cfg->GRPC->NetAddr.Endpoint, "localhost:14250");
  EXPECT_EQ(cfg->Source.ReloadInterval, std::chrono::seconds(30));
  // A misspelt key is a decoding error, so a typing mistake in the source section can't pass
  // silently.
  EXPECT_FALSE(Decode("{source: {fiel: x}}").ok());
}

TEST(StrategyToJSON, Forms) {
  pb::SamplingStrategyResponse probabilistic;
  // The strategy type is left unset here; the enum's zero value must still be written, as
  // "PROBABILISTIC".
  probabilistic.mutable_probabilisticsampling()->set_samplingrate(0.001);
  pb::SamplingStrategyResponse ratelimiting;
  ratelimiting.set_strategytype(pb::RATE_LIMITING);
  ratelimiting.mutable_ratelimitingsampling()->set_maxtracespersecond(5);
  // Starts as a copy of the probabilistic answer, so the expected JSON has both the service's own
  // rate and the rates per operation.
  pb::SamplingStrategyResponse perop = probabilistic;
  auto* ops = perop.mutable_operationsampling();
  ops->set_defaultsamplingprobability(0.25);
  ops->set_defaultlowerboundtracespersecond(1);
  auto* op = ops->add_peroperationstrategies();
  // The quotes in the name must come out escaped in the JSON.
  op->set_operation("GET \"/a\"");
  // Small rates take the exponent form with two digits: 1e-7 is written as 1e-07.
  op->mutable_probabilisticsampling()->set_samplingrate(1e-7);
  // This operation has no sampling message at all, yet the JSON must give it one with rate 0.
  ops->add_peroperationstrategies()->set_operation("empty");
  ops->set_defaultupperboundtracespersecond(100);
  pb::SamplingStrategyResponse zeros;
  zeros.set_strategytype(pb::RATE_LIMITING);
  // The mutable calls make each message present without setting a field, which is how the zero
  // values below differ from absent messages.
  zeros.mutable_probabilisticsampling();
  zeros.mutable_ratelimitingsampling();
  zeros.mutable_operationsampling();
  pb::SamplingStrategyResponse nan = probabilistic;
  // JSON has no NaN, so the conversion must return an error rather than write a number clients
  // can't read.
  nan.mutable_probabilisticsampling()->set_samplingrate(std::nan(""));
  pb::SamplingStrategyResponse bad_name = perop;
  // The byte 0xff can't occur in valid UTF-8. Only the first operation's name is replaced, so the
  // error must come from inside the list.
  bad_name.mutable_operationsampling()->mutable_peroperationstrategies(0)->set_operation("\xff");

  struct Case {
    const pb::SamplingStrategyResponse* rsp;
    std::string json;  // or the start of the error
    bool fails;
  };
  const Case cases[] = {
      {&probabilistic, R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.001}})", false},
      {&ratelimiting, R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}})", false},
      {&perop,
       R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.001},"operationSampling":)"
       R"({"defaultSamplingProbability":0.25,"defaultLowerBoundTracesPerSecond":1,"perOperationStrategies":)"
       R"([{"operation":"GET \"/a\"","probabilisticSampling":{"samplingRate":1e-07}},)"
       R"({"operation":"empty","probabilisticSampling":{"samplingRate":0}}],)"
       R"("defaultUpperBoundTracesPerSecond":100}})",
       false},
      // Zero members that clients need are written; a zero upper bound is not.
      {&zeros,
       R"({"strategyType":"RATE_LIMITING","probabilisticSampling":{"samplingRate":0},)"
       R"("rateLimitingSampling":{"maxTracesPerSecond":0},"operationSampling":)"
       R"({"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":0,"perOperationStrategies":[]}})",
       false},
      {&nan, "json: unsupported value: NaN", true},
      {&bad_name, "json: ", true},
  };
  for (const Case& c : cases) {
    auto json = StrategyToJSON(*c.rsp);
    if (c.fails) {
      ASSERT_FALSE(json.ok()) << *json;
      // For failing cases the json field holds a prefix: a result of 0 from rfind means the
      // message starts with it.
      EXPECT_EQ(json.error().Message().rfind(c.json, 0), 0u) << json.error().Message();
    } else {
      ASSERT_OK(json);
      EXPECT_EQ(*json, c.json);
    }
  }
}

// An extension started from YAML on ephemeral loopback ports, with observed logs.
struct Started {
  std::shared_ptr<JRSExtension> ext;
  std::shared_ptr<log::ObservedLogs> logs;
  // The outcome of Start is kept instead of asserted, so that the failure cases can examine it.
  // Each test has to check it before using the servers.
  Error start;

  // The query is appended as it stands, so callers include the "?" themselves. The port is the one
  // really bound, which is known only after a successful start.
  std::string SamplingURL(const std::string& query) const { return "http://" + ext->HTTPAddr() + "/sampling" + query; }
  // Gives null under ThreadSanitizer. ReloadWhileServing calls it there too, but then sends its
  // requests over HTTP and leaves the channel alone.
  std::shared_ptr<grpc::Channel> Channel() const {
    if (kThreadSanitizer) return nullptr;
    return grpc::CreateChannel(ext->GRPCAddr(), grpc::InsecureChannelCredentials());
  }
};

// Both YAML arguments are pasted into a flow mapping, so they must be flow values themselves, such
// as "{file: '/a'}" or "null"; a null grpc_yaml turns gRPC off. Port 0 lets the system choose a
// free port, which keeps parallel runs from colliding.
Started Start(const std::string& source_yaml, std::shared_ptr<const Clock> clock = SystemClock(),
              const std::string& grpc_yaml = "{endpoint: '127.0.0.1:0'}") {
  auto cfg = Decode("{http: {endpoint: '127.0.0.1:0'}, grpc: " + grpc_yaml + ", source: " + source_yaml + "}");
  EXPECT_OK(cfg);
  auto [core, logs] = log::NewObserver();
  component::TelemetrySettings telemetry;
  telemetry.Logger = log::Logger(core);
  Started s{NewExtension(*cfg, telemetry, std::move(clock)), logs, Error()};
  s.start = s.ext->Start(Bounded(), nullptr);
  return s;
}

// Makes one blocking call with a 10 second deadline. A failed status becomes an error made of the
// numeric code, a space and the message, so tests that look for message text must search past the
// code.
Result<pb::SamplingStrategyResponse> Ask(const std::shared_ptr<grpc::Channel>& ch, const std::string& service) {
  auto stub = pb::SamplingManager::NewStub(ch);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb::SamplingStrategyParameters req;
  req.set_servicename(service);
  pb::SamplingStrategyResponse rsp;
  grpc::Status st = stub->GetSamplingStrategy(&cc, req, &rsp);
  if (!st.ok()) return NewError(std::to_string(st.error_code()) + " " + st.error_message());
  return rsp;
}

TEST(Extension, ServesTheFileOverHTTP) {
  // Under ThreadSanitizer gRPC is switched off in the config, so the HTTP half is still tested
  // there.
  Started s =
      Start("{file: '" + kStrategies + "'}", SystemClock(), kThreadSanitizer ? "null" : "{endpoint: '127.0.0.1:0'}");
  ASSERT_OK(s.start);
  struct Case {
    std::string url;
    long code;
    std::string body;
  };
  // A missing and an empty service are refused alike with 400. When the parameter is repeated the
  // first value counts: "ratelimited" then "perop" gives the rate limiting answer. An unknown name
  // isn't an error but gets the document's default, and a path other than /sampling gives 404.
  const Case cases[] = {
      {s.SamplingURL(""), 400, "'service' parameter must be provided\n"},
      {s.SamplingURL("?service="), 400, "'service' parameter must be provided\n"},
      {s.SamplingURL("?service=unknown"), 200,
       R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}})"},
      {s.SamplingURL("?service=ratelimited&service=perop"), 200,
       R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}})"},
      {s.SamplingURL("?service=perop"), 200,
       R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.8},"operationSampling":)"
       R"({"defaultSamplingProbability":0.8,"defaultLowerBoundTracesPerSecond":0,"perOperationStrategies":)"
       R"([{"operation":"GET /health","probabilisticSampling":{"samplingRate":0}}]}})"},
      {"http://" + s.ext->HTTPAddr() + "/other?service=perop", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto reply = testing::HTTPFetch(c.url);
    EXPECT_EQ(reply.code, c.code) << c.url;
    EXPECT_EQ(reply.body, c.body) << c.url;
    // The content type is compared for JSON answers only; the error bodies are plain text lines.
    if (c.code == 200) {
      EXPECT_EQ(reply.content_type, "application/json");
    }
  }
  // The method isn't restricted: a POST with the service in its query is answered like a GET.
  EXPECT_EQ(testing::HTTPFetch(s.SamplingURL("?service=unknown"), "POST").code, 200);
  EXPECT_OK(s.ext->Shutdown(Bounded()));
  // Shutdown can return success and still log a server's failure to stop, so a clean stop needs
  // both checks.
  EXPECT_TRUE(s.logs->FilterMessage("error while shutting down the HTTP server").empty());
}

TEST(Extension, ServesOverGRPCWithHealthAndReflection) {
  if (kThreadSanitizer) GTEST_SKIP() << kNoGRPCUnderTSan;
  Started s = Start("{file: '" + kStrategies + "'}");
  ASSERT_OK(s.start);
  auto ch = s.Channel();
  auto rsp = Ask(ch, "ratelimited");
  ASSERT_OK(rsp);
  EXPECT_EQ(rsp->strategytype(), pb::RATE_LIMITING);
  EXPECT_EQ(rsp->ratelimitingsampling().maxtracespersecond(), 5);

  auto health = ::grpc::health::v1::Health::NewStub(ch);
  // The empty name asks for the health of the server as a whole. For an unknown service the call
  // fails with NOT_FOUND and the reply stays untouched, hence the expected status 0.
  for (const auto& [service, status, code] : std::vector<std::tuple<std::string, int, grpc::StatusCode>>{
           {"", HealthCheckResponse::SERVING, grpc::OK},
           {kSamplingManagerService, HealthCheckResponse::SERVING, grpc::OK},
           {"other", 0, grpc::NOT_FOUND}}) {
    grpc::ClientContext cc;
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse out;
    EXPECT_EQ(health->Check(&cc, req, &out).error_code(), code) << service;
    EXPECT_EQ(out.status(), status) << service;
  }

  // Reflection: the services, then the file of the sampling manager with the symbol asked for.
  auto reflection = ::grpc::reflection::v1alpha::ServerReflection::NewStub(ch);
  grpc::ClientContext rc;
  // One two-way stream carries the three requests in turn. Each Write is followed by its Read, and
  // the stream is left open for the shutdown check at the end.
  auto stream = reflection->ServerReflectionInfo(&rc);
  ::grpc::reflection::v1alpha::ServerReflectionRequest req;
  req.set_list_services("*");
  ASSERT_TRUE(stream->Write(req));
  ::grpc::reflection::v1alpha::ServerReflectionResponse out;
  ASSERT_TRUE(stream->Read(&out));
  std::vector<std::string> names;
  for (const auto& svc : out.list_services_response().service()) names.push_back(svc.name());
  // The order counts in this comparison: the sampling manager first, then health, then reflection
  // itself.
  EXPECT_EQ(names, (std::vector<std::string>{kSamplingManagerService, "grpc.health.v1.Health",
                                             "grpc.reflection.v1alpha.ServerReflection"}));
  // The request kinds share a oneof, so setting the symbol replaces the earlier list request and
  // the same message can be reused.
  req.set_file_containing_symbol("jaeger.api_v2.SamplingManager");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&out));
  ASSERT_EQ(out.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(out.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.package(), "jaeger.api_v2");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).method(0).name(), "GetSamplingStrategy");
  req.set_file_containing_symbol("no.such.Symbol");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&out));
  // The unknown symbol is reported inside a normal response, so the stream itself goes on.
  EXPECT_EQ(out.error_response().error_code(), grpc::NOT_FOUND);

  // An open watch and an open reflection stream end when the extension shuts down.
  grpc::ClientContext wc;
  HealthCheckRequest wreq;
  wreq.set_service(kSamplingManagerService);
  auto watch = health->Watch(&wc, wreq);
  HealthCheckResponse seen;
  // A watch sends the current status at once, and this first Read proves that it is established
  // before Shutdown begins.
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::SERVING);
  // This context has no deadline, so Shutdown must end the open streams by itself: if it waited
  // for the clients to leave, the test would hang.
  EXPECT_OK(s.ext->Shutdown(Context()));
  while (watch->Read(&seen)) EXPECT_EQ(seen.status(), HealthCheckResponse::NOT_SERVING);
  // The server cuts the watch off, so its final status is an error. Before that, any further
  // message may only say NOT_SERVING.
  EXPECT_FALSE(watch->Finish().ok());
  EXPECT_FALSE(stream->Read(&out));
}

TEST(Extension, RemoteStoreChainedToAnotherExtension) {
  if (kThreadSanitizer) GTEST_SKIP() << kNoGRPCUnderTSan;
  Started upstream = Start("{file: '" + kStrategies + "'}");
  ASSERT_OK(upstream.start);
  // Only the chained extension gets this clock; the upstream one runs on the system clock.
  auto clock = std::make_shared<FakeClock>();
  // For a remote source the reload interval is the time to live of cached answers, here 60
  // seconds.
  Started s = Start(
      "{remote: {endpoint: '" + upstream.ext->GRPCAddr() + "', tls: {insecure: true}}, reload_interval: 60s}", clock);
  ASSERT_OK(s.start);
  auto reply = testing::HTTPFetch(s.SamplingURL("?service=ratelimited"));
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.body, R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}})");
  auto rsp = Ask(s.Channel(), "perop");
  ASSERT_OK(rsp);
  EXPECT_EQ(rsp->operationsampling().peroperationstrategies(0).operation(), "GET /health");

  // Within the time to live the answers come from the cache, even with the upstream gone.
  EXPECT_OK(upstream.ext->Shutdown(Bounded()));
  // The same service was fetched before the upstream stopped, so its answer is cached. The fake
  // clock hasn't moved, so the entry is still fresh.
  EXPECT_EQ(testing::HTTPFetch(s.SamplingURL("?service=ratelimited")).code, 200);
  // 61 seconds is just past the 60 second limit, so the next request has to reach the upstream and
  // fails.
  clock->Set(clock->Now() + std::chrono::seconds(61));
  reply = testing::HTTPFetch(s.SamplingURL("?service=ratelimited"));
  EXPECT_EQ(reply.code, 500);
  EXPECT_EQ(reply.body.rfind("failed to get sampling strategy for service \"ratelimited\": remote call failed: "
                             "failed to get sampling strategy: ",
                             0),
            0u)
      << reply.body;
  auto failed = Ask(s.Channel(), "ratelimited");
  ASSERT_FALSE(failed.ok());
  // Searches anywhere in the message, because Ask puts the status code in front of it.
  EXPECT_NE(failed.error().Message().find("remote call failed: failed to get sampling strategy: "), std::string::npos)
      << failed.error().Message();
  EXPECT_OK(s.ext->Shutdown(Bounded()));
}

TEST(Extension, StartFailuresAndShutdown) {
  if (kThreadSanitizer) GTEST_SKIP() << kNoGRPCUnderTSan;
  // The store fails: nothing else starts.
  Started missing = Start("{file: /nonexistent/strategies.json}");
  ASSERT_TRUE(missing.start);
  EXPECT_EQ(
      missing.start.Message().rfind("failed to create the local file strategy store: failed to read strategies file "
                                    "/nonexistent/strategies.json",
                                    0),
      0u)
      << missing.start.Message();
  // An empty address shows that the HTTP server was not started after the store failed. Shutdown
  // must still succeed on this half-started extension.
  EXPECT_EQ(missing.ext->HTTPAddr(), "");
  EXPECT_OK(missing.ext->Shutdown(Bounded()));

  // The gRPC server cannot be built: the HTTP server serves until Shutdown, which logs the gRPC
  // server as not running and succeeds.
  Started grpc_fails =
      Start("{file: '" + kStrategies + "'}", SystemClock(),
            "{endpoint: '127.0.0.1:0', tls: {cert_file: /nonexistent/cert.pem, key_file: /nonexistent/key.pem}}");
  ASSERT_TRUE(grpc_fails.start);
  EXPECT_EQ(grpc_fails.start.Message().rfind("error while starting the gRPC server: ", 0), 0u)
      << grpc_fails.start.Message();
  EXPECT_EQ(testing::HTTPFetch(grpc_fails.SamplingURL("?service=x")).code, 200);
  // The address is read while the server runs, so the last fetch doesn't depend on what HTTPAddr
  // returns after Shutdown.
  const std::string http = grpc_fails.ext->HTTPAddr();
  EXPECT_OK(grpc_fails.ext->Shutdown(Bounded()));
  auto logged = grpc_fails.logs->FilterMessage("error while shutting down the gRPC server");
  ASSERT_EQ(logged.size(), 1u);
  auto fields = logged[0].ContextMap();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.at(0).first, "error");
  EXPECT_EQ(fields.at(0).second, log::Value(std::string("gRPC server is not running")));
  // 0 is no HTTP status: nothing answers on the old address any more, so Shutdown stopped the HTTP
  // server although gRPC was never up.
  EXPECT_EQ(testing::HTTPFetch("http://" + http + "/sampling?service=x", "GET", 5).code, 0);

  // The HTTP port is taken.
  Started first = Start("{file: '" + kStrategies + "'}");
  ASSERT_OK(first.start);
  // Takes the port that the first extension really bound. With gRPC off, the start error can come
  // from the HTTP server alone.
  auto cfg =
      Decode("{http: {endpoint: '" + first.ext->HTTPAddr() + "'}, grpc: null, source: {file: '" + kStrategies + "'}}");
  ASSERT_OK(cfg);
  auto second = NewExtension(*cfg, component::TelemetrySettings{});
  Error err = second->Start(Bounded(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error while starting the HTTP server: ", 0), 0u) << err.Message();
  EXPECT_OK(second->Shutdown(Bounded()));
  EXPECT_OK(first.ext->Shutdown(Bounded()));

  // Shutdown without Start.
  EXPECT_OK(NewExtension(*cfg, component::TelemetrySettings{})->Shutdown(Bounded()));
}

TEST(Extension, ReloadWhileServing) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  const std::string dir = std::filesystem::temp_directory_path() / ("kes_jrs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/strategies.json";
  // The document is written beside the target and renamed over it, so a reload sees the old or the
  // new text but no half-written one. The stream is a temporary, closed at the end of its
  // statement and so before the rename.
  auto write = [&](double rate) {
    std::ofstream(path + ".tmp") << R"({"default_strategy": {"type": "probabilistic", "param": )" << rate << "}}";
    std::filesystem::rename(path + ".tmp", path);
  };
  // The file must exist before Start, which fails when it can't read the document.
  write(0.1);
  auto clock = std::make_shared<FakeClock>();
  // Readers over HTTP and, outside ThreadSanitizer, over gRPC.
  Started s = Start("{file: '" + path + "', reload_interval: 1s}", clock,
                    kThreadSanitizer ? "null" : "{endpoint: '127.0.0.1:0'}");
  ASSERT_OK(s.start);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    readers.emplace_back([&, t] {
      auto ch = s.Channel();
      while (!done) {
        // -1 stays in place when a request fails or has no rate, so a lost answer counts as bad
        // just like a wrong rate.
        double rate = -1;
        if (t % 2 == 0 || kThreadSanitizer) {
          auto reply = testing::HTTPFetch(s.SamplingURL("?service=svc"));
          auto at = reply.body.find("\"samplingRate\":");
          // 15 is the length of the searched text, quotes and colon included. stod reads the
          // number and stops at the closing brace.
          if (reply.code == 200 && at != std::string::npos) rate = std::stod(reply.body.substr(at + 15));
        } else if (auto rsp = Ask(ch, "svc"); rsp.ok()) {
          rate = rsp->probabilisticsampling().samplingrate();
        }
        if (rate != 0.1 && rate != 0.2 && rate != 0.3) bad.fetch_add(1);
      }
    });
  }
  while (clock->TickerCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Twenty rewrites alternate between 0.2 for even and 0.3 for odd steps; the last step is 19, so
  // the file ends at 0.3.
  for (int i = 0; i < 20; ++i) {
    write(i % 2 == 0 ? 0.2 : 0.3);
    // One second equals the reload interval, so each step makes a reload due.
    clock->Advance(std::chrono::seconds(1));
    // Real time for the reload thread to run. A reload that comes later is no failure, since the
    // loop at the end polls for the last value.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  // Destroying the jthreads joins them. The flag has to be set first: the readers look at nothing
  // else and would otherwise run for ever.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // The last document (0.3) is served once its reload ran.
  const std::string last = R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.3}})";
  std::string body;
  // Polls up to 5000 times with a millisecond between tries, because the last reload may still be
  // running.
  for (int i = 0; i < 5000 && body != last; ++i) {
    body = testing::HTTPFetch(s.SamplingURL("?service=svc")).body;
    if (body != last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(body, last);
  EXPECT_OK(s.ext->Shutdown(Bounded()));
  // Removed after Shutdown, when no reload can look for the file any more.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kes::jaegerremotesampling

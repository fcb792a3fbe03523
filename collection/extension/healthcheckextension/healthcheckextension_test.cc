// The health check extension: factory, configuration checks with and without the feature gate,
// the legacy endpoint's answers (against libcurl) and the choice of implementation.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collection/extension/healthcheckextension/config.h"
#include "collection/extension/healthcheckextension/factory.h"
#include "collection/extension/healthcheckextension/internal/metadata/metadata.h"
#include "collection/extension/healthcheckextension/legacy_health_check.h"
#include "collection/internal/healthcheck/health_check_extension.h"
#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"
#include "tools/testmain/http_fetch.h"

namespace kes::healthcheckextension {
namespace {

using ::testing::HasSubstr;

using Reply = kes::testing::HTTPReply;
Reply Get(const std::string& url) { return kes::testing::HTTPFetch(url, "GET", 30); }

// Switches the gate for one test.
class GateScope {
 public:
  // The gate is global to the process, so tests that use this must not run at the same time in one
  // process. The destructor sets it to off and not to its former value, so scopes cannot be
  // nested.
  explicit GateScope(bool on) {
    EXPECT_OK(featuregate::GlobalRegistry().Set(metadata::UseComponentStatusFeatureGate().ID(), on));
  }
  ~GateScope() { EXPECT_OK(featuregate::GlobalRegistry().Set(metadata::UseComponentStatusFeatureGate().ID(), false)); }
};

// Returns the configuration without validating it, so that tests can look at the validation error
// themselves.
component::ConfigPtr Decode(const std::string& yaml) {
  component::ConfigPtr cfg = CreateDefaultConfig();
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v) << yaml;
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  EXPECT_OK(cfg->UnmarshalConfig(conf, {})) << yaml;
  return cfg;
}

// The telemetry providers do nothing and the logger drops its output unless a test passes an
// observed one.
extension::Settings Settings(log::Logger logger = log::Logger(log::NewNopCore())) {
  extension::Settings set;
  set.ID = component::MustNewID("health_check");
  set.Logger = std::move(logger);
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  set.MeterProvider = telemetry::NewNoopMeterProvider();
  return set;
}

TEST(FactoryTest, TypeStabilityAndGate) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "health_check");
  EXPECT_EQ(f->Stability(), component::StabilityLevelAlpha);
  // Holds only if each test that switched the gate on has switched it off again.
  EXPECT_FALSE(metadata::UseComponentStatusFeatureGate().IsEnabled());
  const component::ConfigPtr def = f->CreateDefaultConfig();
  const auto& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_EQ(cfg.Core.Legacy.ServerConfig.NetAddr.Endpoint, "localhost:13133");
  EXPECT_FALSE(cfg.Core.HTTP.HasValue());
}

TEST(ConfigTest, ComponentStatusSectionsNeedTheGate) {
  const std::string gate_msg = "v2 healthcheck configuration (http/grpc fields) detected but feature gate is disabled";
  // A section without any content already counts as configured.
  EXPECT_THAT(Decode("http:")->ValidateConfig().Message(), HasSubstr(gate_msg));
  EXPECT_THAT(Decode("grpc: {endpoint: 127.0.0.1:1}")->ValidateConfig().Message(), HasSubstr(gate_msg));
  // Both checks run: the gate's and the record's own.
  Error both = Decode("http:\npath: x")->ValidateConfig();
  EXPECT_THAT(both.Message(), HasSubstr(gate_msg));
  EXPECT_THAT(both.Message(), HasSubstr("path must start with /"));
  EXPECT_OK(Decode("{}")->ValidateConfig());
  GateScope on(true);
  // The same text that was refused above passes now, so the gate is read at validation and not at
  // decoding.
  EXPECT_OK(Decode("http:")->ValidateConfig());
}

// Takes the endpoint from unavailable to available and back, and checks that only its own path
// answers.
TEST(LegacyTest, AnswersFollowReadiness) {
  auto [core, logs] = log::NewObserver();
  auto f = NewFactory();
  // Port 0 lets the system choose a free port; Addr gives the real one after Start.
  auto ext = f->Create(Context(), Settings(log::Logger(core)), Decode("endpoint: 127.0.0.1:0\npath: /health/"));
  ASSERT_OK(ext);
  // The cast also proves the choice of implementation: with the gate off it must be the legacy
  // one.
  auto* legacy = dynamic_cast<LegacyHealthCheckExtension*>(ext->get());
  ASSERT_NE(legacy, nullptr);
  ASSERT_OK(legacy->Start(Context(), nullptr));
  const std::string base = "http://" + legacy->Addr();

  Reply before = Get(base + "/health/");
  EXPECT_EQ(before.code, 503);
  EXPECT_EQ(before.content_type, "application/json");
  // Before the first Ready there is no start time, so upSince is the zero time and uptime is empty
  // text.
  EXPECT_EQ(before.body, R"({"status":"Server not available","upSince":"0001-01-01T00:00:00Z","uptime":""})");
  ASSERT_OK(legacy->Ready());
  // The configured path ends in a slash and so covers what lies below it: /health/below answers,
  // /other does not.
  Reply ready = Get(base + "/health/below");
  EXPECT_EQ(ready.code, 200);
  auto j = nlohmann::json::parse(ready.body);
  EXPECT_EQ(j["status"], "Server available");
  EXPECT_NE(j["upSince"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j["uptime"].get<std::string>().empty());
  EXPECT_EQ(Get(base + "/other").code, 404);
  ASSERT_OK(legacy->NotReady());
  EXPECT_EQ(Get(base + "/health/").code, 503);
  // One entry for Ready and one for NotReady; the initial unavailable state is not logged as a
  // change.
  EXPECT_EQ(logs->FilterMessage("Health Check state change").size(), 2u);
  ASSERT_OK(legacy->Shutdown(Context()));
}

TEST(LegacyTest, FixedBodiesAndBindFailure) {
  auto f = NewFactory();
  auto ext = f->Create(Context(), Settings(), Decode("endpoint: 127.0.0.1:0\nresponse_body: {healthy: up, unhealthy: down}"));
  ASSERT_OK(ext);
  auto* legacy = dynamic_cast<LegacyHealthCheckExtension*>(ext->get());
  ASSERT_OK(legacy->Start(Context(), nullptr));
  const std::string base = "http://" + legacy->Addr();
  // Without a configured path the default covers the whole server, so /any is answered too. The
  // configured body replaces the JSON, while the status code still follows readiness.
  Reply down = Get(base + "/any");
  EXPECT_EQ(down.code, 503);
  EXPECT_EQ(down.body, "down");
  ASSERT_OK(legacy->Ready());
  Reply up = Get(base + "/");
  EXPECT_EQ(up.code, 200);
  EXPECT_EQ(up.body, "up");

  // The first extension still holds this port. Creating a second one on it works, since the
  // address is bound only in Start.
  auto taken = f->Create(Context(), Settings(), Decode("endpoint: \"" + legacy->Addr() + "\""));
  ASSERT_OK(taken);
  EXPECT_THAT((*taken)->Start(Context(), nullptr).Message(), HasSubstr("failed to bind to address " + legacy->Addr()));
  // Shutdown has to be harmless after a failed start.
  EXPECT_OK((*taken)->Shutdown(Context()));
  ASSERT_OK(legacy->Shutdown(Context()));
}

// With the gate on, legacy keys must lead to the component-status implementation with one warning,
// and a grpc section alone must not bring up HTTP.
TEST(GateTest, LegacyConfigServesComponentStatus) {
  GateScope on(true);
  auto [core, logs] = log::NewObserver();
  auto ext = NewFactory()->Create(Context(), Settings(log::Logger(core)), Decode("endpoint: 127.0.0.1:0\npath: /hc"));
  ASSERT_OK(ext);
  auto* v2 = dynamic_cast<healthcheck::HealthCheckExtension*>(ext->get());
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(logs->FilterMessage("Feature gate enabled but using legacy config format. Please migrate to v2 config "
                                "format (http/grpc fields). See: "
                                "https://github.com/kescol/kescol/blob/main/collection/extension/healthcheckextension/"
                                "README.md")
                .size(),
            1u);
  ASSERT_OK(v2->Start(Context(), nullptr));
  EXPECT_TRUE(v2->GRPCAddr().empty());
  const std::string base = "http://" + v2->HTTPAddr();
  Reply r = Get(base + "/hc");
  // No component has reported a status yet, so the answer is 503 with StatusNone.
  EXPECT_EQ(r.code, 503);
  EXPECT_THAT(r.body, HasSubstr("StatusNone"));
  // The HTTP section built from legacy keys leaves the configuration page disabled.
  EXPECT_EQ(Get(base + "/config").code, 404);
  ASSERT_OK(v2->Shutdown(Context()));

  // Only grpc configured: no HTTP service.
  auto grpc_only = NewFactory()->Create(Context(), Settings(), Decode("grpc: {endpoint: 127.0.0.1:0}"));
  ASSERT_OK(grpc_only);
  auto* g = dynamic_cast<healthcheck::HealthCheckExtension*>(grpc_only->get());
  ASSERT_OK(g->Start(Context(), nullptr));
  // An empty address means that the service was not started.
  EXPECT_TRUE(g->HTTPAddr().empty());
  EXPECT_FALSE(g->GRPCAddr().empty());
  ASSERT_OK(g->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::healthcheckextension

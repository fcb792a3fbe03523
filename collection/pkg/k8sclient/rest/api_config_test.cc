/*
 * Checks the validation order, the REST settings built for each auth type, and a client made from
 * a kubeconfig that talks to a fake server. The tables feed CreateRestConfig a made-up environment
 * through Getenv and temporary files for the service account and kubeconfig, so the process
 * environment plays no part in the result. Expected errors are compared as whole messages, so
 * rewording one in the code breaks the test.
 */
#include "collection/pkg/k8sclient/rest/api_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient {
namespace {

namespace fs = std::filesystem;

TEST(APIConfigTest, ValidateInOrder) {
  struct Case {
    APIConfig cfg;
    std::string error;
  };
  // The later rows carry several faults to pin the order: "oauth" with -1 and -1 reports the auth
  // type, "none" with -1 and -1 reports the QPS, and only a QPS of 1 lets the burst be reached.
  const Case cases[] = {
      {{"serviceAccount", "", 0, 0}, ""},
      {{"kubeConfig", "ctx", 20, 30}, ""},
      {{"none", "", 0, 0}, ""},
      {{"tls", "", 0, 0}, ""},
      {{"oauth", "", -1, -1}, "invalid authType for kubernetes: oauth"},
      {{"none", "", -1, -1}, "kube_api_qps must be greater than 0"},
      {{"none", "", 1, -1}, "kube_api_burst must be greater than 0"},
  };
  for (const auto& c : cases) {
    Error err = c.cfg.Validate();
    EXPECT_EQ(err.Message(), c.error) << c.cfg.AuthType;
  }
}

struct Env {
  std::map<std::string, std::string> vars;
  std::function<std::string(const std::string&)> Fn() const {
    // The map is copied into the closure, so the function still works after a temporary Env is
    // destroyed, which is how both callers use it.
    return [v = vars](const std::string& k) {
      auto it = v.find(k);
      return it == v.end() ? std::string() : it->second;
    };
  }
};

TEST(APIConfigTest, CreateRestConfigTable) {
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("k8sapi-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sa");
  std::ofstream(dir / "sa" / "token") << "satoken";
  std::ofstream(dir / "sa" / "ca.crt") << "CA";
  std::ofstream(dir / "kubeconfig") << "current-context: c\nclusters: [{name: k, cluster: {server: 'https://kc:1'}}]\n"
                                       "contexts: [{name: c, context: {cluster: k}}]\n";
  const std::string sa = (dir / "sa").string();
  const std::map<std::string, std::string> svc = {{"KUBERNETES_SERVICE_HOST", "10.1.2.3"}, {"KUBERNETES_SERVICE_PORT", "443"}};
  const std::map<std::string, std::string> svc6 = {{"KUBERNETES_SERVICE_HOST", "fd00::9"}, {"KUBERNETES_SERVICE_PORT", "443"}};
  const std::map<std::string, std::string> no_port = {{"KUBERNETES_SERVICE_HOST", "10.1.2.3"}};
  // Takes the map by value, so svc stays unchanged for the other rows.
  auto with = [](std::map<std::string, std::string> m, std::string k, std::string v) {
    m[std::move(k)] = std::move(v);
    return m;
  };
  // host and token are compared only when error is empty; an empty token then means that no bearer
  // token may be set.
  struct Case {
    APIConfig cfg;
    std::map<std::string, std::string> env;
    std::string host;
    std::string error;
    std::string token = "";
  };
  const std::string kc = (dir / "kubeconfig").string();
  // The path "none" is never created, so the loader finds no configuration: with the service
  // variables the row ends in-cluster with the service account's token, without them in an error.
  // The two "tls" rows differ only in those variables and show that they are checked before the
  // type is refused.
  const Case cases[] = {
      {{"none"}, svc, "https://10.1.2.3:443", ""},
      {{"none"}, svc6, "https://[fd00::9]:443", ""},
      {{"serviceAccount"}, no_port, "", "unable to load k8s config, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"},
      {{"serviceAccount"}, svc, "https://10.1.2.3:443", "", "satoken"},
      {{"kubeConfig"}, {{"KUBECONFIG", kc}}, "https://kc:1", ""},
      {{"kubeConfig", "absent"}, {{"KUBECONFIG", kc}}, "",
       "error connecting to k8s with auth_type=kubeConfig: context \"absent\" does not exist"},
      // No kubeconfig at all: in-cluster when possible, else an error.
      {{"kubeConfig"}, with(svc, "KUBECONFIG", (dir / "none").string()), "https://10.1.2.3:443", "", "satoken"},
      {{"kubeConfig"}, {{"KUBECONFIG", (dir / "none").string()}}, "",
       "error connecting to k8s with auth_type=kubeConfig: invalid configuration: no configuration has been provided"},
      {{"tls"}, svc, "", "auth_type \"tls\" is not supported by the Kubernetes client: no client configuration is built for it"},
      {{"tls"}, {}, "", "unable to load k8s config, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"},
  };
  for (const auto& c : cases) {
    // A new observer for each row keeps the warning count from carrying over.
    auto [core, logs] = log::NewObserver(log::Level::kInfo);
    // The kubeconfig source is left empty, so KUBECONFIG reaches the loader through the in-cluster
    // Getenv.
    RestConfigSource src{{sa, Env{c.env}.Fn()}, {}, log::Logger(core)};
    auto rc = CreateRestConfig(c.cfg, src);
    if (!c.error.empty()) {
      ASSERT_FALSE(rc.ok()) << c.cfg.AuthType << " " << c.host;
      EXPECT_EQ(rc.error().Message(), c.error);
      // A failed result holds no settings to compare.
      continue;
    }
    ASSERT_OK(rc) << c.cfg.AuthType;
    EXPECT_EQ(rc->Host, c.host);
    EXPECT_EQ(rc->BearerToken, c.token);
    EXPECT_EQ(rc->TLSClientConfig.Insecure, c.cfg.AuthType == "none");
    // Exactly one warning for "none" and none for the other types, so an extra warning fails as
    // well.
    EXPECT_EQ(logs->FilterLevelExact(log::Level::kWarn).size(), c.cfg.AuthType == "none" ? 1u : 0u);
  }
  fs::remove_all(dir);
}

TEST(APIConfigTest, MakeClientReachesTheServerWithRateSettings) {
  auto s = k8stest::FakeAPIServer::Start({k8stest::AuthMode::kToken});
  ASSERT_OK(s);
  const fs::path kc = fs::temp_directory_path() / ("k8sapi-kc-" + std::to_string(::getpid()));
  std::ofstream(kc) << (*s)->Kubeconfig();
  APIConfig cfg{"kubeConfig", "", 7, 3};
  RestConfigSource src;
  // Only this Getenv is set; the kubeconfig lookup borrows it.
  src.InCluster.Getenv = Env{{{"KUBECONFIG", kc.string()}}}.Fn();
  auto client = MakeClient(cfg, src);
  ASSERT_OK(client);
  EXPECT_EQ((*client)->rate_limiter().qps(), 7);
  EXPECT_EQ((*client)->rate_limiter().burst(), 3);
  // A request that succeeds shows that the server settings from the kubeconfig work end to end,
  // not only the rate values.
  EXPECT_OK((*client)->Do(Context::Background(), {.path = "/api/v1/nodes"}));
  // Fails in Validate, before src is used.
  EXPECT_FALSE(MakeClient({"bogus"}, src).ok());
  fs::remove(kc);
}

}  // namespace
}  // namespace kes::k8sclient

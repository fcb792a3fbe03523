// The fake API server as real clients see it: kubectl and the Python Kubernetes client.
#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient::k8stest {
namespace {

using nlohmann::json;
using ::kes::testing::RunCommand;
using ::kes::testing::ShellQuote;
using ::kes::testing::TempFile;

constexpr const char* kPython = "/usr/bin/python3";

// The spec names node-1 so that the field selector spec.nodeName=node-1 matches each pod built
// here. The extra braces around the container make a JSON array holding one object; without them
// the name and image pairs would become a plain object.
json Pod(const std::string& name, const std::string& app) {
  return {{"metadata", {{"name", name}, {"labels", {{"app", app}}}}},
          {"spec", {{"nodeName", "node-1"}, {"containers", {{{"name", "c"}, {"image", "busybox"}}}}}},
          {"status", {{"phase", "Running"}}}};
}

class FakeAPIServerPeerTest : public ::testing::TestWithParam<AuthMode> {
 protected:
  // The pods are created out of name order on purpose of the later checks: db-1 comes last here
  // but is expected first in the listing. A failed ASSERT_OK ends the setup, and the test body is
  // then not run.
  void SetUp() override {
    auto s = FakeAPIServer::Start({GetParam()});
    ASSERT_OK(s);
    server_ = std::move(*s);
    kubeconfig_ = std::make_unique<TempFile>(server_->Kubeconfig());
    for (auto [name, app] : {std::pair{"web-1", "web"}, {"web-2", "web"}, {"db-1", "db"}}) {
      ASSERT_OK(server_->Create("/api/v1/namespaces/default/pods", Pod(name, app)));
    }
  }
  // The 2>&1 folds stderr into the captured output, so error texts can be matched there. Only the
  // kubeconfig path is quoted; args goes to the shell as it is, so callers quote their own special
  // characters.
  std::string Kubectl(const std::string& args) {
    return "kubectl --kubeconfig " + ShellQuote(kubeconfig_->path()) + " " + args + " 2>&1";
  }

  std::unique_ptr<FakeAPIServer> server_;
  std::unique_ptr<TempFile> kubeconfig_;
};

TEST_P(FakeAPIServerPeerTest, KubectlGetPagesAndSelects) {
  KES_REQUIRE_PEER("kubectl");
  auto all = RunCommand(Kubectl("get pods -o name --chunk-size=1"));
  ASSERT_EQ(all.exit_code, 0) << all.out;
  EXPECT_EQ(all.out, "pod/db-1\npod/web-1\npod/web-2\n");
  // Three pods at one per page take three list requests. The first has no continue token, so two
  // must carry one.
  int continued = 0;
  for (const auto& r : server_->Requests()) {
    if (r.path == "/api/v1/namespaces/default/pods" && r.query.count("continue")) ++continued;
  }
  EXPECT_EQ(continued, 2);

  // The field selector matches all three pods, so the label selector alone drops db-1. The quotes
  // keep the shell from reading the parentheses.
  auto web = RunCommand(Kubectl("get pods -o name -l 'app in (web)' --field-selector spec.nodeName=node-1"));
  ASSERT_EQ(web.exit_code, 0) << web.out;
  EXPECT_EQ(web.out, "pod/web-1\npod/web-2\n");

  auto raw = RunCommand(Kubectl("get --raw '/api/v1/namespaces/default/pods?labelSelector=app%3Ddb'"));
  ASSERT_EQ(raw.exit_code, 0) << raw.out;
  json list = json::parse(raw.out);
  EXPECT_EQ(list["kind"], "PodList");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "db-1");

  auto missing = RunCommand(Kubectl("get pod nope -o name"));
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.out.find("pods \"nope\" not found"), std::string::npos) << missing.out;
}

// Changes are made only once a watch is open, because --watch-only prints no objects that existed
// before it. If no watch opens within 20 seconds, the thread leaves without a change and the
// searches for web-3 and web-1 fail.
TEST_P(FakeAPIServerPeerTest, KubectlWatchSeesChanges) {
  KES_REQUIRE_PEER("kubectl");
  std::thread changer([&] {
    if (!server_->WaitForWatches(1, std::chrono::seconds(20))) return;
    json p = Pod("web-3", "web");
    auto created = server_->Create("/api/v1/namespaces/default/pods", p);
    (void)created;
    server_->Delete("/api/v1/namespaces/default/pods", "web-1").IgnoreError();
  });
  // A watch has no end of its own, so timeout stops kubectl after 8 seconds. The exit code is
  // therefore not checked, only the output.
  auto out = RunCommand("timeout 8 " + Kubectl("get pods -l app=web --watch-only -o name"));
  changer.join();
  EXPECT_NE(out.out.find("pod/web-3"), std::string::npos) << out.out;
  // Nothing creates web-1 during the watch, so its name here stands for the deletion.
  EXPECT_NE(out.out.find("pod/web-1"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("db-1"), std::string::npos) << out.out;
}

// With --minify only the current context and its cluster remain, which is why index 0 is enough
// for both.
TEST_P(FakeAPIServerPeerTest, KubectlConfigViewReadsTheKubeconfig) {
  KES_REQUIRE_PEER("kubectl");
  auto out = RunCommand(Kubectl("config view --minify -o jsonpath='{.clusters[0].cluster.server} {.contexts[0].name}'"));
  ASSERT_EQ(out.exit_code, 0) << out.out;
  EXPECT_EQ(out.out, server_->URL() + " k8stest");
}

INSTANTIATE_TEST_SUITE_P(Auth, FakeAPIServerPeerTest, ::testing::Values(AuthMode::kToken, AuthMode::kClientCert),
                         [](const auto& info) { return info.param == AuthMode::kToken ? "Token" : "ClientCert"; });

class FakeAPIServerPythonTest : public ::testing::Test {
 protected:
  // The access check comes first, so the import is tried only when the interpreter can be run. No
  // pods are created here; each test adds its own.
  void SetUp() override {
    const bool has = access(kPython, X_OK) == 0 && RunCommand(std::string(kPython) + " -c 'import kubernetes'").exit_code == 0;
    KES_REQUIRE_PEER_IF(has, "python3-kubernetes is not installed for /usr/bin/python3");
    auto s = FakeAPIServer::Start({AuthMode::kToken});
    ASSERT_OK(s);
    server_ = std::move(*s);
    kubeconfig_ = std::make_unique<TempFile>(server_->Kubeconfig());
  }
  std::string Peer(const std::string& args) {
    return std::string(kPython) + " " + ShellQuote(std::string(KES_SOURCE_DIR) + "/collection/pkg/k8sclient/k8stest/testdata/python_peer.py") +
           " " + ShellQuote(kubeconfig_->path()) + " " + args + " 2>&1";
  }
  std::unique_ptr<FakeAPIServer> server_;
  std::unique_ptr<TempFile> kubeconfig_;
};

TEST_F(FakeAPIServerPythonTest, ListPagesWithSelector) {
  for (auto [name, app] : {std::pair{"a", "web"}, {"b", "db"}, {"c", "web"}}) {
    ASSERT_OK(server_->Create("/api/v1/namespaces/default/pods", Pod(name, app)));
  }
  auto out = RunCommand(Peer("list default app=web"));
  ASSERT_EQ(out.exit_code, 0) << out.out;
  EXPECT_EQ(out.out, "a\nc\n");
}

// The version is taken after a is created and before b, so a watch from it must replay the
// creation of b and the deletion of a, but not the creation of a.
TEST_F(FakeAPIServerPythonTest, WatchFromResourceVersionAndGone) {
  ASSERT_OK(server_->Create("/api/v1/namespaces/default/pods", Pod("a", "web")));
  const std::string from = std::to_string(server_->ResourceVersion());
  ASSERT_OK(server_->Create("/api/v1/namespaces/default/pods", Pod("b", "web")));
  ASSERT_OK(server_->Delete("/api/v1/namespaces/default/pods", "a"));
  auto out = RunCommand(Peer("watch default " + from + " 1"));
  ASSERT_EQ(out.exit_code, 0) << out.out;
  EXPECT_EQ(out.out, "ADDED b\nDELETED a\n");

  // Compacting moves the oldest usable version past the saved one, so the same command that just
  // succeeded now has to end in the 410 answer, printed as GONE.
  server_->Compact();
  auto gone = RunCommand(Peer("watch default " + from + " 1"));
  ASSERT_EQ(gone.exit_code, 0) << gone.out;
  EXPECT_EQ(gone.out, "GONE\n");
}

}  // namespace
}  // namespace kes::k8sclient::k8stest

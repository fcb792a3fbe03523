/*
 * Checks how a Config is derived from service account files and from kubeconfig text, including
 * the exact wording of most errors. Files are written to a temporary directory that goes away with
 * its object, and variables come from a map handed in as a function, so neither the real
 * environment nor the user's own kubeconfig affects the outcome. The tables run each case through
 * the same checks, while the merging test loads one pair of files several times with different
 * choices.
 */
#include "collection/pkg/k8sclient/rest/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/base/base64.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient::rest {
namespace {

namespace fs = std::filesystem;

// Process id and counter make the name unique, so tests running side by side do not share or
// delete each other's files.
struct Dir {
  Dir() : path(fs::temp_directory_path() / ("k8sconfig-" + std::to_string(::getpid()) + "-" + std::to_string(n++))) {
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The name may hold a directory, as in "a/config", which has to exist before the file can be
    // opened.
    fs::create_directories((path / name).parent_path());
    std::ofstream((path / name).string(), std::ios::trunc) << text;
    return (path / name).string();
  }
  static inline int n = 0;
  fs::path path;
};

// The map moves into the returned function, which therefore stays usable after the caller's map is
// gone. Unknown names give an empty string, the same as an unset variable.
std::function<std::string(const std::string&)> EnvOf(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(InClusterConfigTest, Table) {
  Dir dir;
  // Ends with a line break on purpose: the expected BearerToken below is "tok" without it.
  dir.Write("sa/token", "tok\n");
  dir.Write("sa/ca.crt", "PEM");
  dir.Write("sa/namespace", "kube-system");
  const std::string root = (dir.path / "sa").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string root;
    std::string host;   // expected, when no error
    std::string error;  // expected error text
  };
  // The fourth case lacks both the host and the token file; getting the error about the variables
  // shows that they are checked first. The last one has both variables and so reaches the token
  // file.
  const Case cases[] = {
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}, root, "https://10.0.0.1:443", ""},
      {{{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "6443"}}, root, "https://[fd00::1]:6443", ""},
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, root, "", std::string(kErrNotInCluster)},
      {{{"KUBERNETES_SERVICE_PORT", "443"}}, "/nonexistent", "", std::string(kErrNotInCluster)},
      {{{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", "1"}}, "/nonexistent", "",
       "open /nonexistent/token: no such file or unreadable"},
  };
  for (const auto& c : cases) {
    InClusterSource src{c.root, EnvOf(c.env)};
    auto cfg = InClusterConfig(src);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.ok()) << c.host;
      // The whole message is compared, so a change of wording in config.cc has to be made here
      // too.
      EXPECT_EQ(cfg.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(cfg);
    EXPECT_EQ(cfg->Host, c.host);
    EXPECT_EQ(cfg->BearerToken, "tok");
    EXPECT_EQ(cfg->BearerTokenFile, root + "/token");
    EXPECT_EQ(cfg->TLSClientConfig.CAFile, root + "/ca.crt");
    EXPECT_EQ(cfg->Namespace, "kube-system");
    // Wherever InClusterConfig succeeds, the quick check must agree.
    EXPECT_TRUE(InClusterPossible(src));
  }
  // Both variables are set, so the missing token file alone must make the answer false.
  EXPECT_FALSE(InClusterPossible({"/nonexistent", EnvOf({{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", "1"}})}));
}

TEST(KubeconfigTest, MergesFilesAndResolvesTheContext) {
  Dir dir;
  // Encoded here instead of written out, so that the decoded value can be compared with plain
  // text.
  const std::string ca64 = base64::Encode(base64::Variant::kStd, "CA-PEM");
  // Uses relative paths for the CA and the token, which must resolve against "a", the directory of
  // this file.
  const std::string first = dir.Write("a/config", R"(
apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev
  cluster:
    server: https://dev:6443
    certificate-authority: certs/ca.crt
contexts:
- name: dev
  context: {cluster: dev, user: dev, namespace: team}
users:
- name: dev
  user:
    tokenFile: tok
)");
  // Repeats the name "dev" with another server and sets another current context; both must lose to
  // the first file.
  const std::string second = dir.Write("b/config", R"(
current-context: prod
clusters:
- name: dev
  cluster: {server: https://ignored}
- name: prod
  cluster:
    server: https://prod:443
    certificate-authority-data: )" + ca64 + R"(
    insecure-skip-tls-verify: true
    tls-server-name: api.prod
contexts:
- name: prod
  context: {cluster: prod, user: prod}
users:
- name: prod
  user:
    client-certificate-data: )" + base64::Encode(base64::Variant::kStd, "CERT") + R"(
    client-key-data: )" + base64::Encode(base64::Variant::kStd, "KEY") + R"(
)");
  // KUBECONFIG: a missing file is skipped, the first file wins for each name and the current context.
  auto env = EnvOf({{"KUBECONFIG", dir.path.string() + "/missing:" + first + ":" + second}});
  // Paths is left empty, which is what sends the load to KUBECONFIG.
  auto dev = LoadKubeconfig({.Getenv = env});
  ASSERT_OK(dev);
  ASSERT_TRUE(dev->config);
  EXPECT_EQ(dev->config->Host, "https://dev:6443");
  // Only the path is checked; no such file is written, because loading does not open it.
  EXPECT_EQ(dev->config->TLSClientConfig.CAFile, dir.path.string() + "/a/certs/ca.crt");
  EXPECT_EQ(dev->config->BearerTokenFile, dir.path.string() + "/a/tok");
  EXPECT_EQ(dev->config->Namespace, "team");

  // The requested context overrides "dev". Its entries exist only in the second file, so this also
  // shows that names new to the set are added.
  auto prod = LoadKubeconfig({.Context = "prod", .Getenv = env});
  ASSERT_OK(prod);
  const Config& p = *prod->config;
  EXPECT_EQ(p.Host, "https://prod:443");
  EXPECT_EQ(p.TLSClientConfig.CAData, "CA-PEM");
  EXPECT_TRUE(p.TLSClientConfig.Insecure);
  EXPECT_EQ(p.TLSClientConfig.ServerName, "api.prod");
  EXPECT_EQ(p.TLSClientConfig.CertData, "CERT");
  EXPECT_EQ(p.TLSClientConfig.KeyData, "KEY");

  // A requested context that no file defines is an error, in contrast to having no context at all.
  auto absent = LoadKubeconfig({.Context = "staging", .Getenv = env});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "context \"staging\" does not exist");

  // No file at all (nor ~/.kube/config): empty, for the in-cluster fallback.
  auto none = LoadKubeconfig({.Getenv = EnvOf({{"HOME", dir.path.string() + "/nohome"}})});
  ASSERT_OK(none);
  // HOME leads to a file that does not exist, so nothing is merged and no context is chosen. That
  // must be a success without a config.
  EXPECT_TRUE(none->empty);
  EXPECT_FALSE(none->config);
}

TEST(KubeconfigTest, Refusals) {
  // Valid up to its user: the context refers to "u", and each case below appends its own users
  // list to define it, or to leave it out.
  const std::string head = R"(
current-context: c
clusters: [{name: k, cluster: {server: "https://k"}}]
contexts: [{name: c, context: {cluster: k, user: u}}]
)";
  struct Case {
    std::string users;
    std::string error;
  };
  const Case cases[] = {
      {"users: [{name: u, user: {exec: {command: /bin/evil}}}]", "user \"u\": exec credential plugins are not supported"},
      {"users: [{name: u, user: {auth-provider: {name: gcp}}}]", "user \"u\": auth-provider plugins are not supported"},
      {"users: [{name: u, user: {client-certificate-data: '!!!'}}]", "user \"u\": client-certificate-data is not valid base64"},
      {"users: [{name: u, user: {client-certificate: c.pem}}]", "invalid configuration: user \"u\": a client certificate needs its key"},
      {"users: []", "invalid configuration: context \"c\": user \"u\" does not exist"},
  };
  for (const auto& c : cases) {
    // "/d" need not exist, as it is only put in front of relative paths.
    auto r = ParseKubeconfig(head + c.users, "/d");
    ASSERT_FALSE(r.ok()) << c.users;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The unclosed list makes yaml-cpp throw, which must come back as an Error. Only the part before
  // the library's own wording is compared.
  auto bad_yaml = ParseKubeconfig("clusters: [", "/d");
  ASSERT_FALSE(bad_yaml.ok());
  EXPECT_NE(bad_yaml.error().Message().find("kubeconfig (text):"), std::string::npos) << bad_yaml.error().Message();
  // The same head with a plain token is accepted, so the refusals above are due to the users
  // alone.
  auto token = ParseKubeconfig(head + "users: [{name: u, user: {token: abc}}]", "/d");
  ASSERT_OK(token);
  EXPECT_EQ(token->config->BearerToken, "abc");
}

}  // namespace
}  // namespace kes::k8sclient::rest

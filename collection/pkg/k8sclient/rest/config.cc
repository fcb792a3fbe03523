/*
 * Turns a pod's service account files or kubeconfig YAML into a Config. For kubeconfig, each text
 * is first merged into one set of named clusters, users and contexts, and only then is a context
 * selected and its cluster and user looked up, so a context may refer to entries of another file.
 * The order of merging matters, because the first entry of a name stays. Environment variables are
 * read through one helper that a caller can replace. Apart from the service account's token and
 * namespace, credential files are named in the Config but not opened here.
 */
#include "collection/pkg/k8sclient/rest/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/base/base64.h"

namespace kes::k8sclient::rest {

namespace {

// A variable that is unset and one that is set to nothing both give an empty string, so callers
// test only for empty.
std::string Env(const std::function<std::string(const std::string&)>& getenv, const std::string& name) {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// An empty file is a success with an empty string; only a failed open is an error.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: no such file or unreadable", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Any failure of stat counts as absent, including a directory on the way that may not be searched.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty path stays empty, so a field that is not set does not turn into a directory name. With
// dir "/x/a", "certs/ca.crt" becomes "/x/a/certs/ca.crt" and "/etc/ca.crt" stays as it is.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// The named entries of one kind ("clusters", "users", "contexts") with the directory of their file.
struct Entry {
  YAML::Node node;
  // Kept for each entry, because after merging, a cluster and its user may come from files in
  // different directories.
  std::string dir;
};

struct Merged {
  std::map<std::string, Entry> clusters, users, contexts;
  std::string current_context;
};

// Adds one text to the merged set. On an error the set may already hold part of the text, so
// callers must drop it, as both do.
Error MergeText(std::string_view yaml, const std::string& dir, const std::string& origin, Merged& into) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty text is no error and adds nothing.
    if (!root || root.IsNull()) return Error();
    if (!root.IsMap()) return Errorf("kubeconfig {}: not a mapping", origin);
    // Each list wraps its entries in a key of its own: an item of "clusters" has a "name" and its
    // settings under "cluster".
    for (auto [key, field, out] : {std::tuple{"clusters", "cluster", &into.clusters},
                                   std::tuple{"users", "user", &into.users},
                                   std::tuple{"contexts", "context", &into.contexts}}) {
      YAML::Node list = root[key];
      if (!list || list.IsNull()) continue;
      if (!list.IsSequence()) return Errorf("kubeconfig {}: {} is not a list", origin, key);
      for (const auto& item : list) {
        if (!item.IsMap() || !item["name"]) return Errorf("kubeconfig {}: an entry of {} has no name", origin, key);
        std::string name = item["name"].as<std::string>();
        YAML::Node body = item[field];
        // emplace leaves an existing name alone, which is what makes the first file win; assigning
        // would reverse that. An item without settings becomes an empty mapping, so later lookups
        // find no fields instead of failing.
        out->emplace(name, Entry{body ? body : YAML::Node(YAML::NodeType::Map), dir});
      }
    }
    // Also decided by the first text that names one; an empty value leaves the choice to the next.
    if (into.current_context.empty() && root["current-context"] && root["current-context"].IsScalar()) {
      into.current_context = root["current-context"].as<std::string>();
    }
  } catch (const YAML::Exception& e) {
    return Errorf("kubeconfig {}: {}", origin, e.what());
  }
  return Error();
}

// A missing key, a list or a mapping all read as empty. The node is tested before its kind is
// asked for, since yaml-cpp throws when asked for the type of a node that was not found.
std::string Scalar(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

Result<std::string> DecodeData(const YAML::Node& n, const char* key, const std::string& where) {
  std::string text = Scalar(n, key);
  std::string out;
  if (text.empty()) return out;
  // A negative result means success here; zero or more is treated as bad input. Line breaks are
  // skipped because long base64 values are often wrapped.
  if (base64::Decode(base64::Variant::kStd, text, &out, base64::LineBreaks::kSkip) >= 0) {
    return Errorf("{}: {} is not valid base64", where, key);
  }
  return out;
}

Result<KubeconfigResult> Build(const Merged& m, const std::string& context_override) {
  KubeconfigResult result;
  const std::string context_name = context_override.empty() ? m.current_context : context_override;
  if (context_name.empty()) {
    // No context chosen anywhere is an outcome of its own, not an error. An override that names an
    // unknown context is an error, even when no file was read.
    result.empty = true;
    return result;
  }
  auto ctx_it = m.contexts.find(context_name);
  if (ctx_it == m.contexts.end()) return Errorf("context \"{}\" does not exist", context_name);
  try {
    const YAML::Node& ctx = ctx_it->second.node;
    const std::string cluster_name = Scalar(ctx, "cluster");
    const std::string user_name = Scalar(ctx, "user");
    auto cl_it = m.clusters.find(cluster_name);
    if (cl_it == m.clusters.end()) {
      return Errorf("invalid configuration: context \"{}\": cluster \"{}\" does not exist", context_name, cluster_name);
    }
    Config cfg;
    cfg.Namespace = Scalar(ctx, "namespace");
    const YAML::Node& cl = cl_it->second.node;
    const std::string where_cl = "cluster \"" + cluster_name + "\"";
    cfg.Host = Scalar(cl, "server");
    if (cfg.Host.empty()) return Errorf("invalid configuration: {} has no server", where_cl);
    cfg.TLSClientConfig.ServerName = Scalar(cl, "tls-server-name");
    // Only the exact text "true" turns verification off; "True" or "yes" leaves it on.
    cfg.TLSClientConfig.Insecure = Scalar(cl, "insecure-skip-tls-verify") == "true";
    cfg.TLSClientConfig.CAFile = Resolve(cl_it->second.dir, Scalar(cl, "certificate-authority"));
    auto ca = DecodeData(cl, "certificate-authority-data", where_cl);
    if (!ca.ok()) return ca.error();
    cfg.TLSClientConfig.CAData = std::move(*ca);
    // A context may do without a user; the Config then holds no credentials.
    if (!user_name.empty()) {
      auto u_it = m.users.find(user_name);
      if (u_it == m.users.end()) {
        return Errorf("invalid configuration: context \"{}\": user \"{}\" does not exist", context_name, user_name);
      }
      const YAML::Node& u = u_it->second.node;
      const std::string where_u = "user \"" + user_name + "\"";
      // The presence of the key is enough to refuse, even beside a usable token.
      if (u["exec"]) return Errorf("{}: exec credential plugins are not supported", where_u);
      if (u["auth-provider"]) return Errorf("{}: auth-provider plugins are not supported", where_u);
      cfg.BearerToken = Scalar(u, "token");
      cfg.BearerTokenFile = Resolve(u_it->second.dir, Scalar(u, "tokenFile"));
      cfg.Username = Scalar(u, "username");
      cfg.Password = Scalar(u, "password");
      cfg.TLSClientConfig.CertFile = Resolve(u_it->second.dir, Scalar(u, "client-certificate"));
      cfg.TLSClientConfig.KeyFile = Resolve(u_it->second.dir, Scalar(u, "client-key"));
      auto cert = DecodeData(u, "client-certificate-data", where_u);
      if (!cert.ok()) return cert.error();
      auto key = DecodeData(u, "client-key-data", where_u);
      if (!key.ok()) return key.error();
      cfg.TLSClientConfig.CertData = std::move(*cert);
      cfg.TLSClientConfig.KeyData = std::move(*key);
      // Data and file count alike, so a certificate given as data may go with a key given as a
      // file. One half alone, such as client-certificate: c.pem without a key, is refused.
      const bool has_cert = !cfg.TLSClientConfig.CertData.empty() || !cfg.TLSClientConfig.CertFile.empty();
      const bool has_key = !cfg.TLSClientConfig.KeyData.empty() || !cfg.TLSClientConfig.KeyFile.empty();
      if (has_cert != has_key) return Errorf("invalid configuration: {}: a client certificate needs its key", where_u);
    }
    result.config = std::move(cfg);
  } catch (const YAML::Exception& e) {
    // No file is named, as the entries may stem from several.
    return Errorf("kubeconfig: {}", e.what());
  }
  return result;
}

std::string HostPort(const std::string& host, const std::string& port) {
  return "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

// Does not look at ca.crt, so InClusterConfig can still fail after a true answer.
bool InClusterPossible(const InClusterSource& source) {
  return !Env(source.Getenv, "KUBERNETES_SERVICE_HOST").empty() && !Env(source.Getenv, "KUBERNETES_SERVICE_PORT").empty() &&
         Exists(source.Root + "/token");
}

Result<Config> InClusterConfig(const InClusterSource& source) {
  const std::string host = Env(source.Getenv, "KUBERNETES_SERVICE_HOST");
  const std::string port = Env(source.Getenv, "KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return NewError(std::string(kErrNotInCluster));
  Config cfg;
  cfg.Host = HostPort(host, port);
  cfg.BearerTokenFile = source.Root + "/token";
  // Read at once although the file is also named in the Config, so a missing token is reported
  // here and not at the first request.
  auto token = ReadFile(cfg.BearerTokenFile);
  if (!token.ok()) return token.error();
  // Line ends are then stripped, since a token goes into a header line: "tok\n" becomes "tok".
  cfg.BearerToken = std::move(*token);
  while (!cfg.BearerToken.empty() && (cfg.BearerToken.back() == '\n' || cfg.BearerToken.back() == '\r')) cfg.BearerToken.pop_back();
  const std::string ca = source.Root + "/ca.crt";
  if (!Exists(ca)) return Errorf("expected to load root CA config from {}, but got err: no such file", ca);
  cfg.TLSClientConfig.CAFile = ca;
  // The namespace is optional; without the file it stays empty.
  if (auto ns = ReadFile(source.Root + "/namespace"); ns.ok()) cfg.Namespace = *ns;
  return cfg;
}

Result<KubeconfigResult> ParseKubeconfig(std::string_view yaml, const std::string& dir, const std::string& context) {
  Merged m;
  if (Error e = MergeText(yaml, dir, "(text)", m)) return e;
  return Build(m, context);
}

Result<KubeconfigResult> LoadKubeconfig(const KubeconfigSource& source) {
  std::vector<std::string> paths = source.Paths;
  // Explicit paths switch the environment off, and a KUBECONFIG that is not empty replaces the
  // file in the home directory.
  if (paths.empty()) {
    const std::string list = Env(source.Getenv, "KUBECONFIG");
    if (!list.empty()) {
      size_t start = 0;
      // Empty parts are dropped. For "a::b" the start moves from 0 to 2, 3 and 5: "a" is taken,
      // the empty part at 2 is passed over, "b" is taken, and 5 is beyond the length of 4.
      while (start <= list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        if (colon > start) paths.push_back(list.substr(start, colon - start));
        start = colon + 1;
      }
    } else if (const std::string home = Env(source.Getenv, "HOME"); !home.empty()) {
      paths.push_back(home + "/.kube/config");
    }
  }
  Merged m;
  for (const std::string& p : paths) {
    if (!Exists(p)) continue;  // missing files of the list are skipped, as kubectl does
    auto text = ReadFile(p);
    // Unlike a missing file, one that exists but cannot be read stops the load.
    if (!text.ok()) return text.error();
    size_t slash = p.rfind('/');
    if (Error e = MergeText(*text, slash == std::string::npos ? "." : p.substr(0, slash), p, m)) return e;
  }
  // When no file was found the set is empty, and without a requested context the result is marked
  // empty.
  return Build(m, source.Context);
}

}  // namespace kes::k8sclient::rest

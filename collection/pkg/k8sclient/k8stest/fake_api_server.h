// A fake Kubernetes API server for tests, on 127.0.0.1 (an ephemeral port) over TLS with a CA
// made at start. It keeps objects as JSON and serves, for the resources it knows (core v1 pods,
// nodes, namespaces, services; apps v1 replicasets, deployments, statefulsets, daemonsets; batch v1
// jobs, cronjobs; coordination.k8s.io v1 leases):
// - discovery: /version, /api, /api/v1, /apis, /apis/<group>/<version>;
// - get, list (labelSelector, fieldSelector, limit and continue, resourceVersion of the list),
//   create (409 AlreadyExists), update (409 Conflict when metadata.resourceVersion is stale),
//   delete;
// - watch (watch=1): chunked JSON lines from a resourceVersion; with "" or "0" the current objects
//   first as ADDED; selectors applied per event (an object leaving the selection is DELETED);
//   allowWatchBookmarks; timeoutSeconds; an ERROR event with a 410 Expired Status for a
//   resourceVersion below the compaction point;
// - metadata-only answers (PartialObjectMetadata / PartialObjectMetadataList) when the Accept
//   header asks for them;
// - no authentication, a bearer token, or a client certificate signed by its CA;
// - faults: watches dropped on demand, queued error answers (500, 429 with Retry-After), a delay
//   before every answer;
// - a log of every request.
// Every thread it starts is joined by Stop (or the destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection/pkg/k8sclient/k8stest/certs.h"
#include "collection/pkg/k8sclient/rest/config.h"
#include "core/base/result.h"

namespace kes::k8sclient::k8stest {

enum class AuthMode { kNone, kToken, kClientCert };

struct FakeAPIServerOptions {
  AuthMode auth = AuthMode::kNone;
  std::string token = "k8stest-token";
};

// One request as the server saw it.
struct RequestRecord {
  std::chrono::steady_clock::time_point at;
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::string accept;
  bool authenticated = false;
  int status = 0;
  // A boolean parameter as the API server reads it ("1", "t", "T", "true", "TRUE", "True").
  bool Flag(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return false;
    const std::string& v = it->second;
    return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
  }
  bool Watch() const { return Flag("watch"); }
};

// A queued error answer for requests whose path starts with path_prefix.
struct Fault {
  std::string path_prefix;
  int status = 500;
  int count = 1;
  int retry_after_seconds = -1;  // >= 0: a Retry-After header
  bool watch_only = false;
};

class FakeAPIServer {
 public:
  static Result<std::unique_ptr<FakeAPIServer>> Start(FakeAPIServerOptions options = {});
  ~FakeAPIServer();
  FakeAPIServer(const FakeAPIServer&) = delete;
  FakeAPIServer& operator=(const FakeAPIServer&) = delete;

  // Closes the listener and every connection, joins every thread.
  void Stop();

  std::string URL() const;  // "https://127.0.0.1:<port>"
  const TestCerts& Certs() const { return certs_; }
  const std::string& Token() const;
  void SetToken(std::string token);

  // Objects. path is the collection path ("/api/v1/namespaces/ns/pods", "/api/v1/nodes",
  // "/apis/apps/v1/namespaces/ns/deployments"). Create fills uid, creationTimestamp and
  // resourceVersion and returns the stored object (or the error status text).
  Result<nlohmann::json> Create(const std::string& collection_path, nlohmann::json object);
  // Replaces the object of the same name unconditionally (its resourceVersion is set anew).
  Result<nlohmann::json> Update(const std::string& collection_path, nlohmann::json object);
  Error Delete(const std::string& collection_path, const std::string& name);
  std::optional<nlohmann::json> Get(const std::string& collection_path, const std::string& name) const;

  // The newest resourceVersion handed out.
  uint64_t ResourceVersion() const;
  // Forgets the history up to now: watches and continue tokens older than it get 410.
  void Compact();

  // Faults.
  void DropWatches();
  void AddFault(Fault fault);
  void SetDelay(std::chrono::milliseconds delay);
  // Sends a BOOKMARK with the current resourceVersion on every watch that allows bookmarks.
  void SendBookmarks();

  // REST settings for this server: its address, its CA, and the token or client certificate of
  // the auth mode; qps and burst high enough that tests are not slowed.
  rest::Config ClientConfig(float qps = 1000, int burst = 1000) const;

  // A kubeconfig for this server: one cluster (CA inline), one user (the token, or the client
  // certificate and key inline, by the auth mode) and the context "k8stest" as current.
  std::string Kubeconfig() const;

  std::vector<RequestRecord> Requests() const;
  void ClearRequests();
  // Open watch streams right now.
  int ActiveWatches() const;
  // Waits until at least n watches are open; false on timeout.
  bool WaitForWatches(int n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit FakeAPIServer(std::unique_ptr<Impl> impl, TestCerts certs);
  std::unique_ptr<Impl> impl_;
  TestCerts certs_;
};

}  // namespace kes::k8sclient::k8stest

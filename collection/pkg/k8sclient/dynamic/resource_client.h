// The dynamic client: untyped (JSON) objects of any resource, by group, version and plural, with
// list, watch, get, create, update and delete; optionally metadata-only answers
// (PartialObjectMetadata). Discovery lists the server's groups and resources.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/k8sclient/dynamic/watch_event.h"
#include "collection/pkg/k8sclient/rest/client.h"

namespace kes::k8sclient {

struct GroupVersionResource {
  std::string Group;  // "" for the core group
  std::string Version;
  std::string Resource;
  // "/api/v1/namespaces/ns/pods" (namespace "" gives the cluster-wide path).
  std::string Path(const std::string& ns) const;
};

struct ListOptions {
  std::string LabelSelector;
  std::string FieldSelector;
  std::string ResourceVersion;
  std::string Continue;
  int64_t Limit = 0;
  bool AllowWatchBookmarks = false;
  int64_t TimeoutSeconds = 0;
};

class ResourceClient {
 public:
  // ns: the namespace ("" for cluster-scoped resources or all namespaces).
  ResourceClient(std::shared_ptr<rest::RESTClient> rest, GroupVersionResource gvr, std::string ns, bool metadata_only = false);

  // One page of the list (its metadata.resourceVersion and metadata.continue included).
  Result<nlohmann::json> List(const Context& ctx, const ListOptions& opts) const;
  // Watches from opts.ResourceVersion; on_event returning false ends the watch. Returns when the
  // server ends the stream (no error), with the context's error when it ends, or the request's
  // error. Undecodable lines fail the watch.
  Error Watch(const Context& ctx, const ListOptions& opts, const std::function<bool(WatchEvent)>& on_event) const;
  Result<nlohmann::json> Get(const Context& ctx, const std::string& name) const;
  Result<nlohmann::json> Create(const Context& ctx, const nlohmann::json& obj) const;
  // Conditional on the object's metadata.resourceVersion (409 Conflict when stale).
  Result<nlohmann::json> Update(const Context& ctx, const nlohmann::json& obj) const;
  Error Delete(const Context& ctx, const std::string& name) const;

  const GroupVersionResource& gvr() const { return gvr_; }
  const std::string& ns() const { return ns_; }
  bool metadata_only() const { return metadata_only_; }

 private:
  rest::Request Make(std::string method, std::string path, const ListOptions* opts, bool watch) const;
  std::shared_ptr<rest::RESTClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
  bool metadata_only_;
};

// The resources of the server: every group version of /api and /apis with its resources.
struct APIResource {
  std::string GroupVersion;  // "v1", "apps/v1"
  std::string Name;          // "pods"
  std::string Kind;          // "Pod"
  bool Namespaced = false;
};
Result<std::vector<APIResource>> DiscoverResources(const Context& ctx, const rest::RESTClient& rest);

}  // namespace kes::k8sclient

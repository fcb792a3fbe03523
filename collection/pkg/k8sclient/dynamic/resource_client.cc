/*
 * Turns operations on untyped objects into REST requests and the answers back into JSON. Every
 * request of the client is built by Make from a path of GroupVersionResource::Path, and each
 * answer with an object goes through ParseBody, which passes request errors on. Watch differs: it
 * decodes the stream line by line and hands each event to the caller's callback. Discovery stands
 * apart from the client and asks for the group versions before their resources.
 */
#include "collection/pkg/k8sclient/dynamic/resource_client.h"

namespace kes::k8sclient {

namespace {

// The forms are in order of preference: a metadata-only list, a single metadata-only object, then
// plain JSON for a server that offers neither.
constexpr const char* kMetadataAccept =
    "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io,application/json;as=PartialObjectMetadata;v=v1;g=meta.k8s.io,application/json";

Result<nlohmann::json> ParseBody(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  // With exceptions off, malformed text gives a discarded value. Arrays and scalars are refused
  // too, so callers can look up fields by key.
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return NewError("the server's answer is not a JSON object");
  return j;
}

}  // namespace

// The core group has a root of its own: pods of v1 in default give
// /api/v1/namespaces/default/pods, while deployments of apps/v1 with no namespace give
// /apis/apps/v1/deployments.
std::string GroupVersionResource::Path(const std::string& ns) const {
  std::string p = Group.empty() ? "/api/" + Version : "/apis/" + Group + "/" + Version;
  if (!ns.empty()) p += "/namespaces/" + rest::QueryEscape(ns);
  return p + "/" + Resource;
}

ResourceClient::ResourceClient(std::shared_ptr<rest::RESTClient> rest, GroupVersionResource gvr, std::string ns,
                               bool metadata_only)
    : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)), metadata_only_(metadata_only) {}

// Requests for a single object pass null opts and get no query. Paging parameters are sent only
// with lists and bookmarks only with watches; the selectors, version and timeout go with both.
rest::Request ResourceClient::Make(std::string method, std::string path, const ListOptions* opts, bool watch) const {
  rest::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  if (metadata_only_) r.accept = kMetadataAccept;
  if (opts != nullptr) {
    if (watch) r.query.emplace_back("watch", "true");
    if (!opts->LabelSelector.empty()) r.query.emplace_back("labelSelector", opts->LabelSelector);
    if (!opts->FieldSelector.empty()) r.query.emplace_back("fieldSelector", opts->FieldSelector);
    if (!opts->ResourceVersion.empty()) r.query.emplace_back("resourceVersion", opts->ResourceVersion);
    if (!opts->Continue.empty() && !watch) r.query.emplace_back("continue", opts->Continue);
    if (opts->Limit > 0 && !watch) r.query.emplace_back("limit", std::to_string(opts->Limit));
    if (opts->AllowWatchBookmarks && watch) r.query.emplace_back("allowWatchBookmarks", "true");
    if (opts->TimeoutSeconds > 0) r.query.emplace_back("timeoutSeconds", std::to_string(opts->TimeoutSeconds));
  }
  return r;
}

Result<nlohmann::json> ResourceClient::List(const Context& ctx, const ListOptions& opts) const {
  return ParseBody(rest_->Do(ctx, Make("GET", gvr_.Path(ns_), &opts, false)));
}

Error ResourceClient::Watch(const Context& ctx, const ListOptions& opts,
                            const std::function<bool(WatchEvent)>& on_event) const {
  Error decode_error;
  Error err = rest_->Stream(ctx, Make("GET", gvr_.Path(ns_), &opts, true), [&](std::string_view line) {
    auto ev = DecodeWatchEvent(line);
    if (!ev.ok()) {
      // Returning false only stops the stream, so the cause is kept here and takes precedence over
      // the stream's own result below.
      decode_error = ev.error();
      return false;
    }
    return on_event(std::move(*ev));
  });
  return decode_error ? decode_error : err;
}

Result<nlohmann::json> ResourceClient::Get(const Context& ctx, const std::string& name) const {
  return ParseBody(rest_->Do(ctx, Make("GET", gvr_.Path(ns_) + "/" + rest::QueryEscape(name), nullptr, false)));
}

Result<nlohmann::json> ResourceClient::Create(const Context& ctx, const nlohmann::json& obj) const {
  rest::Request r = Make("POST", gvr_.Path(ns_), nullptr, false);
  r.body = obj.dump();
  return ParseBody(rest_->Do(ctx, r));
}

Result<nlohmann::json> ResourceClient::Update(const Context& ctx, const nlohmann::json& obj) const {
  const std::string name = MetaField(obj, "name");
  // The name is the last part of the path; without it the PUT would address the whole collection.
  if (name.empty()) return NewError("the object has no name");
  rest::Request r = Make("PUT", gvr_.Path(ns_) + "/" + rest::QueryEscape(name), nullptr, false);
  r.body = obj.dump();
  return ParseBody(rest_->Do(ctx, r));
}

Error ResourceClient::Delete(const Context& ctx, const std::string& name) const {
  auto r = rest_->Do(ctx, Make("DELETE", gvr_.Path(ns_) + "/" + rest::QueryEscape(name), nullptr, false));
  return r.ok() ? Error() : r.error();
}

// One failed request fails the whole discovery; no partial list is returned.
Result<std::vector<APIResource>> DiscoverResources(const Context& ctx, const rest::RESTClient& rest) {
  std::vector<std::string> gvs;
  auto api = ParseBody(rest.Do(ctx, {.path = "/api"}));
  if (!api.ok()) return api.error();
  // A missing "versions" is read as null, and looping over null does nothing, so such an answer
  // adds no versions.
  for (const auto& v : (*api)["versions"]) {
    if (v.is_string()) gvs.push_back(v.get<std::string>());
  }
  auto apis = ParseBody(rest.Do(ctx, {.path = "/apis"}));
  if (!apis.ok()) return apis.error();
  for (const auto& g : (*apis)["groups"]) {
    // An entry without groupVersion becomes an empty string, which the loop below skips.
    for (const auto& v : g.value("versions", nlohmann::json::array())) gvs.push_back(v.value("groupVersion", ""));
  }
  std::vector<APIResource> out;
  for (const std::string& gv : gvs) {
    if (gv.empty()) continue;
    // Only the core group has no slash in its group version: "v1" is read from /api/v1, "apps/v1"
    // from /apis/apps/v1.
    auto list = ParseBody(rest.Do(ctx, {.path = (gv.find('/') == std::string::npos ? "/api/" : "/apis/") + gv}));
    if (!list.ok()) return list.error();
    for (const auto& r : (*list)["resources"]) {
      // Subresources such as pods/log are listed by the server as entries of their own and are
      // kept.
      out.push_back({gv, r.value("name", ""), r.value("kind", ""), r.value("namespaced", false)});
    }
  }
  return out;
}

}  // namespace kes::k8sclient

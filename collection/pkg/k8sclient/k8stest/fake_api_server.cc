/*
 * Serves a small part of the Kubernetes API over HTTPS on a loopback port, with all objects held
 * in memory. An accept thread gives each connection its own thread, where a request is
 * authenticated, checked against injected faults, and routed to discovery, a list, a watch or a
 * store operation. Each write raises one version counter and appends to a history, which watches
 * read from their own cursor. One mutex guards this state, and one condition variable wakes the
 * watches and the waiting test. The public methods act on the same store directly, so a change
 * made by the test reaches clients as if it came over HTTP.
 */
#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>
#include <random>

#include "collection/pkg/k8sclient/dynamic/watch_event.h"
#include "collection/pkg/k8sclient/rest/selector.h"
#include "core/base/base64.h"

namespace kes::k8sclient::k8stest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

namespace {

struct ResourceInfo {
  std::string_view group;  // "" for the core group
  std::string_view version;
  std::string_view plural;
  std::string_view kind;
  bool namespaced;
  std::string_view verbs_extra;  // unused, keeps rows aligned
};

// The resource types served. Paths, discovery and stored objects are all resolved through this
// table, so a new type needs only a new row here.
constexpr ResourceInfo kResources[] = {
    {"", "v1", "pods", "Pod", true, ""},
    {"", "v1", "nodes", "Node", false, ""},
    {"", "v1", "namespaces", "Namespace", false, ""},
    {"", "v1", "services", "Service", true, ""},
    {"apps", "v1", "replicasets", "ReplicaSet", true, ""},
    {"apps", "v1", "deployments", "Deployment", true, ""},
    {"apps", "v1", "statefulsets", "StatefulSet", true, ""},
    {"apps", "v1", "daemonsets", "DaemonSet", true, ""},
    {"batch", "v1", "jobs", "Job", true, ""},
    {"batch", "v1", "cronjobs", "CronJob", true, ""},
    {"coordination.k8s.io", "v1", "leases", "Lease", true, ""},
};

// The core group has no prefix: "v1" for pods, "apps/v1" for deployments.
std::string GroupVersion(const ResourceInfo& r) {
  return r.group.empty() ? std::string(r.version) : std::string(r.group) + "/" + std::string(r.version);
}
// Key into objects and history, such as "/pods" or "apps/deployments". The version is not part of
// it.
std::string ResourceKey(const ResourceInfo& r) { return std::string(r.group) + "/" + std::string(r.plural); }

// The form used in error messages, such as "pods" or "deployments.apps".
std::string QualifiedResource(const ResourceInfo& r) {
  return r.group.empty() ? std::string(r.plural) : std::string(r.plural) + "." + std::string(r.group);
}

// What a request path names.
struct Target {
  // kNone is answered with 404. res points into kResources and is set for kCollection and kObject;
  // an empty ns on a collection means all namespaces.
  enum class Kind { kNone, kVersion, kAPI, kAPIs, kGroupVersion, kCollection, kObject } kind = Kind::kNone;
  const ResourceInfo* res = nullptr;
  std::string group, version;
  std::string ns, name;
};

// Splits on slashes and drops empty segments, so "/api//v1/" gives "api" and "v1".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Works through the prefix first (/api/VERSION or /apis/GROUP/VERSION), then the resource part.
// For example, /apis/apps/v1/namespaces/ns/deployments/web gives group apps, version v1, ns and
// name web, hence kObject; without the last segment it is kCollection.
Target ParseTarget(std::string_view path) {
  Target t;
  auto seg = SplitPath(path);
  if (seg.size() == 1 && seg[0] == "version") return Target{Target::Kind::kVersion};
  size_t i = 0;
  if (!seg.empty() && seg[0] == "api") {
    if (seg.size() == 1) return Target{Target::Kind::kAPI};
    t.version = seg[1];
    i = 2;
  } else if (!seg.empty() && seg[0] == "apis") {
    if (seg.size() == 1) return Target{Target::Kind::kAPIs};
    if (seg.size() < 3) return t;
    t.group = seg[1];
    t.version = seg[2];
    i = 3;
  } else {
    return t;
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(i), seg.end());
  if (rest.empty()) {
    t.kind = Target::Kind::kGroupVersion;
    return t;
  }
  std::string plural;
  // At least three segments are needed to read this as a namespace prefix. The shorter
  // "namespaces/ns" falls to the other branch, where it names the Namespace object itself.
  if (rest[0] == "namespaces" && rest.size() >= 3) {
    t.ns = rest[1];
    plural = rest[2];
    if (rest.size() >= 4) t.name = rest[3];
    // Anything below an object, such as a status path, is not served. A fresh Target drops the
    // parts already filled in.
    if (rest.size() > 4) return Target{};
  } else {
    plural = rest[0];
    if (rest.size() >= 2) t.name = rest[1];
    if (rest.size() > 2) return Target{};
  }
  for (const auto& r : kResources) {
    if (r.group == t.group && r.version == t.version && r.plural == plural) t.res = &r;
  }
  // Refuses an unknown resource, and a cluster-scoped one such as nodes placed under a namespace.
  if (t.res == nullptr || (!t.res->namespaced && !t.ns.empty())) return Target{};
  t.kind = t.name.empty() ? Target::Kind::kCollection : Target::Kind::kObject;
  return t;
}

// A percent sign without two hex digits after it is kept as it stands, and the digit check also
// keeps stoi from throwing. "app%3Dweb" becomes "app=web".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so encoded separators stay inside their value:
// "labelSelector=app%3Dweb" gives labelSelector the value "app=web". A key without '=' gets an
// empty value, and for a repeated key the last one wins.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    out[PercentDecode(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1));
  }
  return out;
}

// Builds the Status object that API errors carry; details is left out when null.
json StatusBody(int code, std::string_view reason, std::string message, json details = nullptr) {
  json s = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
            {"message", std::move(message)}, {"reason", reason}, {"code", code}};
  if (!details.is_null()) s["details"] = std::move(details);
  return s;
}

// Thrown from List and Dispatch, and turned into a response in Handle.
struct HTTPError {
  int code;
  json body;
};

// With Unhex, makes continue tokens opaque and usable in a URL without escaping. The loop takes
// unsigned bytes so that the shift cannot give a negative index.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
// Returns nothing for an odd length or a non-hex character, which List reports as an invalid
// token.
std::optional<std::string> Unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i])) || !std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The string values of an object by dotted path, for field selectors.
void FlattenFields(const json& j, const std::string& prefix, Set& out, int depth) {
  // {"status":{"phase":"Running"}} yields "status.phase" = "Running". Numbers and arrays are
  // skipped, as are labels and annotations. Depth starts at 0, so paths have at most five parts.
  if (depth > 4 || !j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_string()) out[path] = it->get<std::string>();
    else if (it->is_boolean()) out[path] = it->get<bool>() ? "true" : "false";
    else if (it->is_object() && it.key() != "labels" && it.key() != "annotations") FlattenFields(*it, path, out, depth + 1);
  }
}

// UTC in the form the API uses. gmtime_r fills a local buffer, which matters because connection
// threads may call this at the same time.
std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Formats 128 random bits as a version 4 UUID: the literal 4 is the version digit, and 0x8000 with
// 14 random bits sets the variant. The generator is shared by all servers in the process, so it
// has its own lock rather than relying on a server's mu.
std::string NewUID() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace

struct FakeAPIServer::Impl {
  // One write, as kept for watches. old is the object before a modification; Watch needs it to
  // tell whether the object entered or left a selection.
  struct Event {
    uint64_t rv;
    std::string res_key;
    std::string ns;
    std::string type;
    json object;
    std::optional<json> old;
  };
  // done is set as the thread's last step, so AcceptLoop can join a finished thread without a long
  // wait.
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  FakeAPIServerOptions options;
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  // Guards the mutable state below, including the token. conns is the exception: Stop reads it
  // without the lock once the accept thread has ended.
  mutable std::mutex mu;
  // Signalled on a write, compaction, dropped watches, bookmarks, stopping and the start of a
  // watch. Watches and WaitForWatches both wait on it, hence notify_all.
  mutable std::condition_variable cv;
  bool stopping = false;
  std::string token;
  // Version of the latest write. The first object stored gets 2.
  uint64_t rv = 1;
  // Watches and continue tokens below this version are refused; 0 refuses none.
  uint64_t compacted_rv = 0;
  // Resource key, then (namespace, name), then the object. The namespace is empty for
  // cluster-scoped types.
  std::map<std::string, std::map<std::pair<std::string, std::string>, json>> objects;
  // Ordered by rv, because the version is raised and the event appended under one hold of mu.
  // Watch's binary search depends on that.
  std::deque<Event> history;
  // Counters rather than flags: each watch compares them with the value it last saw, so one
  // increment reaches every running watch and nobody has to reset anything.
  uint64_t drop_gen = 0, bookmark_gen = 0;
  int active_watches = 0;
  std::vector<Fault> faults;
  std::chrono::milliseconds delay{0};
  std::vector<RequestRecord> log;
  // Sockets being served, so that Stop can shut them down and wake threads blocked in a read or
  // write.
  std::set<int> open_fds;
  // A list, because each connection thread keeps a reference to its Conn while others are added
  // and erased.
  std::list<Conn> conns;

  // ---- objects (mu held) ----

  Result<json> Store(const ResourceInfo& res, std::string ns, json obj, bool create, bool check_rv) {
    // Creates or replaces an object, raises the version and records the event. An error message
    // may start with a three-digit HTTP status, which ErrorFromStore takes off again; one without
    // it becomes a 500.
    if (!obj.is_object()) return NewError("the object is not a JSON object");
    // operator[] adds a null when metadata is absent, and the next line makes that an object.
    json& meta = obj["metadata"];
    if (!meta.is_object()) meta = json::object();
    std::string name = meta.value("name", "");
    if (name.empty() && create && meta.contains("generateName") && meta["generateName"].is_string()) {
      // "job-" becomes something like "job-3fa91", using the first five hex digits of a random
      // UID.
      name = meta["generateName"].get<std::string>() + NewUID().substr(0, 5);
      meta["name"] = name;
    }
    if (name.empty()) return NewError("422 name or generateName is required");
    if (res.namespaced) {
      // The namespace of the path wins over the one in the object; "default" applies when neither
      // is given.
      if (ns.empty()) ns = meta.value("namespace", "default");
      meta["namespace"] = ns;
    } else {
      ns.clear();
      meta.erase("namespace");
    }
    auto& coll = objects[ResourceKey(res)];
    auto key = std::make_pair(ns, name);
    auto it = coll.find(key);
    std::optional<json> old;
    if (create) {
      if (it != coll.end()) {
        return NewError(fmt::format("409 {} \"{}\" already exists", QualifiedResource(res), name));
      }
      // The server owns these fields, so values sent by the caller are overwritten.
      meta["uid"] = NewUID();
      meta["creationTimestamp"] = NowRFC3339();
    } else {
      if (it == coll.end()) return NewError(fmt::format("404 {} \"{}\" not found", QualifiedResource(res), name));
      // An update without a resourceVersion is unconditional. With one, it must equal the stored
      // version: after a write moved 2 to 3, an update still carrying 2 gets 409.
      std::string want = meta.value("resourceVersion", "");
      if (check_rv && !want.empty() && want != MetaField(it->second, "resourceVersion")) {
        return NewError(fmt::format(
            "409 Operation cannot be fulfilled on {} \"{}\": the object has been modified; please apply your "
            "changes to the latest version and try again",
            QualifiedResource(res), name));
      }
      // Copied before the stored object is replaced below, since the event needs the earlier
      // state.
      old = it->second;
      // Identity and creation time survive an update whatever the caller sent.
      meta["uid"] = it->second["metadata"].value("uid", NewUID());
      meta["creationTimestamp"] = it->second["metadata"].value("creationTimestamp", NowRFC3339());
    }
    obj["kind"] = res.kind;
    obj["apiVersion"] = GroupVersion(res);
    meta["resourceVersion"] = std::to_string(++rv);
    coll[key] = obj;
    history.push_back({rv, ResourceKey(res), ns, create ? "ADDED" : "MODIFIED", obj, std::move(old)});
    cv.notify_all();
    return obj;
  }

  Result<json> Remove(const ResourceInfo& res, const std::string& ns, const std::string& name) {
    auto& coll = objects[ResourceKey(res)];
    // A cluster-scoped object is stored under an empty namespace, so the caller's ns is ignored
    // for it.
    auto it = coll.find({res.namespaced ? ns : "", name});
    if (it == coll.end()) return NewError(fmt::format("404 {} \"{}\" not found", QualifiedResource(res), name));
    json obj = std::move(it->second);
    coll.erase(it);
    // A deletion takes a version of its own. A watch that has already seen the object's last write
    // would otherwise not find the event beyond its cursor.
    obj["metadata"]["resourceVersion"] = std::to_string(++rv);
    history.push_back({rv, ResourceKey(res), res.namespaced ? ns : "", "DELETED", obj, std::nullopt});
    cv.notify_all();
    return obj;
  }

  // ---- serving ----

  struct Selection {
    // The label and field selectors of one request; an object must satisfy both.
    LabelSelector labels;
    FieldSelector fields;
    bool Matches(const json& obj) const {
      if (!labels.Matches(ObjectLabels(obj))) return false;
      // Flattening walks the object, so it is skipped when no field is selected.
      if (fields.Empty()) return true;
      Set f;
      FlattenFields(obj, "", f, 0);
      return fields.Matches(f);
    }
  };

  // The metadata-only form keeps just metadata and takes the kind and group version of
  // PartialObjectMetadata instead of the object's own.
  static json ForClient(const json& obj, bool metadata_only) {
    if (!metadata_only) return obj;
    return json{{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", obj["metadata"]}};
  }

  static HTTPError ErrorFromStore(const Error& err) {
    std::string m = err.Message();
    int code = 500;
    // "404 pods "a" not found" gives code 404 and the text after the space. A message that does
    // not start with a digit or has no space in fourth place stays a 500.
    if (m.size() > 4 && std::isdigit(static_cast<unsigned char>(m[0])) && m[3] == ' ') {
      code = std::stoi(m.substr(0, 3));
      m = m.substr(4);
    }
    // Both kinds of 409 share a code, so the message text decides between AlreadyExists for a
    // create and Conflict for a stale update.
    std::string_view reason = code == 404 ? "NotFound" : code == 409 ? (m.find("already exists") != std::string::npos ? "AlreadyExists" : "Conflict") : code == 422 ? "Invalid" : "InternalError";
    return {code, StatusBody(code, reason, m)};
  }

  http::response<http::string_body> JSONResponse(int code, const json& body, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(code), version};
    res.set(http::field::content_type, "application/json");
    res.body() = body.dump();
    // Sets the content length from the body, so it must follow the body assignment.
    res.prepare_payload();
    return res;
  }

  // Answers the four path kinds that need no stored objects, from kResources and fixed values.
  // Null means that the group and version have no resources, which Dispatch turns into 404.
  json Discovery(const Target& t) {
    if (t.kind == Target::Kind::kVersion) {
      return {{"major", "1"}, {"minor", "28"}, {"gitVersion", "v1.28.0"}, {"platform", "linux/amd64"}};
    }
    if (t.kind == Target::Kind::kAPI) {
      return {{"kind", "APIVersions"}, {"versions", {"v1"}},
              {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}};
    }
    if (t.kind == Target::Kind::kAPIs) {
      json groups = json::array();
      std::set<std::string> seen;
      for (const auto& r : kResources) {
        // Several rows share a group, so insert() lets only the first of them through. The core
        // group is left out, as it is found under /api instead.
        if (r.group.empty() || !seen.insert(std::string(r.group)).second) continue;
        json gv = {{"groupVersion", GroupVersion(r)}, {"version", r.version}};
        groups.push_back({{"name", r.group}, {"versions", {gv}}, {"preferredVersion", gv}});
      }
      return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
    }
    json list = json::array();
    for (const auto& r : kResources) {
      if (r.group != t.group || r.version != t.version) continue;
      list.push_back({{"name", r.plural}, {"singularName", ""}, {"namespaced", r.namespaced}, {"kind", r.kind},
                      {"verbs", {"create", "delete", "get", "list", "update", "watch"}}});
    }
    if (list.empty()) return nullptr;
    return {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", t.group.empty() ? t.version : t.group + "/" + t.version},
            {"resources", list}};
  }

  // Lists (mu held). Throws HTTPError.
  json List(const Target& t, const Selection& sel, const std::map<std::string, std::string>& q, bool metadata_only) {
    // Builds one page. A continue token is the hex form of "version/namespace/name", naming the
    // last item sent. With pods a, b and c at version 4 and a limit of 2, page one holds a and b
    // with a token for "4/default/b"; page two skips keys up to "default/b" and returns c.
    uint64_t list_rv = rv;
    std::string start;
    if (auto c = q.find("continue"); c != q.end() && !c->second.empty()) {
      auto raw = Unhex(c->second);
      // Only the first slash ends the version; the rest, "default/b" or "/node1" for a
      // cluster-scoped object, is compared whole.
      size_t slash = raw ? raw->find('/') : std::string::npos;
      if (!raw || slash == std::string::npos) throw HTTPError{400, StatusBody(400, "BadRequest", "continue key is not valid")};
      // Later pages report the version of the first page, so a watch can start from there.
      list_rv = std::stoull(raw->substr(0, slash));
      start = raw->substr(slash + 1);
      // A token at exactly the compacted version still works; one below it gets 410.
      if (list_rv < compacted_rv) {
        throw HTTPError{410, StatusBody(410, "Expired",
                                        "The provided continue parameter is too old to display a consistent list "
                                        "result. You can start a new list without the continue parameter.")};
      }
    }
    int64_t limit = 0;
    // Zero or negative means no limit. Text that is not a number makes stoll throw, which Handle
    // answers with 400.
    if (auto l = q.find("limit"); l != q.end() && !l->second.empty()) limit = std::max<int64_t>(0, std::stoll(l->second));
    json items = json::array();
    std::string next;
    for (const auto& [key, obj] : objects[ResourceKey(*t.res)]) {
      if (!t.ns.empty() && key.first != t.ns) continue;
      std::string k = key.first + "/" + key.second;
      if (!start.empty() && k <= start) continue;
      if (!sel.Matches(obj)) continue;
      // Checked only once a further match is found, so a token is issued only when there is
      // something left to return.
      if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
        next = Hex(std::to_string(list_rv) + "/" + start_of(items.back()));
        break;
      }
      json item = ForClient(obj, metadata_only);
      // Items of a full list carry no kind or apiVersion, as with the real API server; the list's
      // own kind implies them. Metadata-only items keep theirs.
      if (!metadata_only) {
        item.erase("kind");
        item.erase("apiVersion");
      }
      items.push_back(std::move(item));
    }
    json meta = {{"resourceVersion", std::to_string(list_rv)}};
    if (!next.empty()) meta["continue"] = next;
    return {{"kind", metadata_only ? std::string("PartialObjectMetadataList") : std::string(t.res->kind) + "List"},
            {"apiVersion", metadata_only ? std::string("meta.k8s.io/v1") : GroupVersion(*t.res)},
            {"metadata", meta},
            {"items", std::move(items)}};
  }
  // Must have the same form as k in List, since the two are compared. It works on either item
  // form, as both keep metadata.
  static std::string start_of(const json& item) {
    return item["metadata"].value("namespace", "") + "/" + item["metadata"].value("name", "");
  }

  template <class Stream>
  void Watch(Stream& stream, const http::request<http::string_body>& req, const Target& t, const Selection& sel,
             bool metadata_only, RequestRecord& record) {
    const std::map<std::string, std::string>& q = record.query;
    // The header goes out first with chunked encoding, as the length is unknown; each event is
    // then one chunk holding one JSON line. From here on errors can only be reported as events in
    // the stream.
    http::response<http::empty_body> head{http::status::ok, req.version()};
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    beast::error_code ec;
    http::write_header(stream, sr, ec);
    if (ec) return;
    // Blocks on the network, so it is called without holding mu: a slow client must not stall
    // other requests or the test.
    auto send = [&](const json& ev) {
      std::string line = ev.dump() + "\n";
      net::write(stream, http::make_chunk(net::buffer(line)), ec);
      return !ec;
    };
    const bool bookmarks = record.Flag("allowWatchBookmarks");
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (auto it = q.find("timeoutSeconds"); it != q.end() && !it->second.empty()) {
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoll(it->second));
    }
    const std::string key = ResourceKey(*t.res);
    std::string from = q.count("resourceVersion") ? q.at("resourceVersion") : "";
    std::unique_lock<std::mutex> lock(mu);
    // A non-zero status tells Handle that this request has been answered and logged.
    record.status = 200;
    log.push_back(record);  // now: the stream may last as long as the test
    uint64_t cursor = 0;
    std::vector<json> initial;
    // Without a version, or with "0", the watch starts with the present objects as ADDED events.
    // The cursor is taken under the same lock, so no change falls between that snapshot and the
    // events that follow.
    if (from.empty() || from == "0") {
      for (const auto& [k, obj] : objects[key]) {
        if ((t.ns.empty() || k.first == t.ns) && sel.Matches(obj)) {
          initial.push_back({{"type", "ADDED"}, {"object", ForClient(obj, metadata_only)}});
        }
      }
      cursor = rv;
    } else {
      cursor = std::strtoull(from.c_str(), nullptr, 10);
    }
    // Counted only once the cursor is fixed; the notify is for WaitForWatches.
    ++active_watches;
    cv.notify_all();
    // Remembering the present values means that only drops and bookmarks requested from now on
    // affect this watch.
    const uint64_t my_drop = drop_gen;
    uint64_t my_bookmark = bookmark_gen;
    auto too_old = [&] {
      json st = StatusBody(410, "Expired", fmt::format("too old resource version: {} ({})", cursor, compacted_rv));
      return json{{"type", "ERROR"}, {"object", st}};
    };
    bool ok = true;
    // Versions up to compacted_rv have no history left. With a cursor of 4 and compaction at 5,
    // event 5 could not be replayed, so the client is told to start over.
    if (cursor < compacted_rv) {
      lock.unlock();
      send(too_old());
      lock.lock();
      ok = false;
    }
    lock.unlock();
    for (const auto& ev : initial) {
      if (!(ok = send(ev))) break;
    }
    lock.lock();
    while (ok && !stopping && drop_gen == my_drop) {
      // Checked again on each round, because Compact may run while the lock is released for
      // sending.
      if (cursor < compacted_rv) {
        lock.unlock();
        send(too_old());
        lock.lock();
        break;
      }
      std::vector<json> out;
      // First event newer than the cursor. From cursor 4, in a history of 3, 4 and 5, this finds
      // 5.
      auto it = std::upper_bound(history.begin(), history.end(), cursor,
                                 [](uint64_t v, const Event& e) { return v < e.rv; });
      for (; it != history.end(); ++it) {
        // Moves past events of other resources and namespaces too. A watch that has caught up
        // therefore stands at the latest version, and Compact does not expire it.
        cursor = it->rv;
        if (it->res_key != key || (!t.ns.empty() && it->ns != t.ns)) continue;
        // A modification is judged by how it changes membership of the selection. With app=web
        // selected, relabelling an object to app=api is sent as DELETED and the reverse as ADDED;
        // a change wholly outside the selection is not sent.
        const bool now = sel.Matches(it->object);
        const bool before = it->old && sel.Matches(*it->old);
        std::string type = it->type;
        if (type == "MODIFIED") {
          if (now && !before) type = "ADDED";
          else if (!now && before) type = "DELETED";
          else if (!now) continue;
        } else if (!now) {
          continue;
        }
        out.push_back({{"type", type}, {"object", ForClient(it->object, metadata_only)}});
      }
      // The scan above has used up the history under this lock, so the cursor can move to rv
      // without missing an event. Several requests made before the watch wakes give a single
      // bookmark.
      if (bookmarks && bookmark_gen != my_bookmark) {
        my_bookmark = bookmark_gen;
        json obj = {{"kind", metadata_only ? std::string("PartialObjectMetadata") : std::string(t.res->kind)},
                    {"apiVersion", metadata_only ? std::string("meta.k8s.io/v1") : GroupVersion(*t.res)},
                    {"metadata", {{"resourceVersion", std::to_string(std::max(cursor, rv))}}}};
        cursor = std::max(cursor, rv);
        out.push_back({{"type", "BOOKMARK"}, {"object", obj}});
      }
      if (!out.empty()) {
        lock.unlock();
        for (const auto& ev : out) {
          if (!(ok = send(ev))) break;
        }
        lock.lock();
        // Goes round again before waiting, since state may have changed while the lock was
        // released.
        continue;
      }
      // Has to cover each condition that the loop acts on; one left out would leave the watch
      // asleep until something else woke it.
      auto woken = [&] {
        return stopping || drop_gen != my_drop || (bookmarks && bookmark_gen != my_bookmark) ||
               (!history.empty() && history.back().rv > cursor) || cursor < compacted_rv;
      };
      if (deadline) {
        // The time limit passed with nothing to send: leave the loop and end the stream normally.
        if (!cv.wait_until(lock, *deadline, woken)) break;
      } else {
        cv.wait(lock, woken);
      }
    }
    const bool dropped = drop_gen != my_drop || stopping;
    --active_watches;
    lock.unlock();
    // The last chunk marks a complete response. It is withheld after DropWatches or Stop, so the
    // client sees a connection cut in mid-stream.
    if (!dropped && ok) net::write(stream, http::make_chunk_last(), ec);
  }

  // One connection, on its own thread.
  void Serve(tcp::socket socket) {
    // Taken before the socket is moved into the stream below.
    const int fd = socket.native_handle();
    {
      std::lock_guard<std::mutex> lock(mu);
      // Stop has already gone through open_fds, so a socket added now would not be shut down and
      // Stop would wait on this thread.
      if (stopping) return;
      open_fds.insert(fd);
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    bool cert_ok = false;
    if (!ec) {
      X509* peer = SSL_get1_peer_certificate(stream.native_handle());
      // The peer check is needed because OpenSSL also reports X509_V_OK when no certificate was
      // sent. A bad certificate passes the handshake through the verify callback, but its error
      // stays in the verify result.
      cert_ok = peer != nullptr && SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
      X509_free(peer);
    }
    // Outlives the parsers, because a read may take in the start of the next request on the
    // connection.
    beast::flat_buffer buf;
    while (!ec) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      http::read(stream, buf, parser, ec);
      if (ec) break;
      auto req = parser.release();
      bool keep = req.keep_alive();
      if (!Handle(stream, req, cert_ok)) break;
      if (!keep) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Removed while the socket is still open. Once it is closed the number may be reused, and
      // Stop could then shut down an unrelated descriptor.
      open_fds.erase(fd);
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  // false: the connection is to be closed.
  template <class Stream>
  bool Handle(Stream& stream, http::request<http::string_body>& req, bool cert_ok) {
    // Takes one request from log record to answer. The record is filled in first, since
    // authentication, faults and routing all read from it.
    RequestRecord record;
    record.at = std::chrono::steady_clock::now();
    record.method = std::string(req.method_string());
    std::string_view target = req.target();
    size_t qpos = target.find('?');
    record.path = PercentDecode(target.substr(0, qpos));
    record.query = ParseQuery(qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1));
    record.accept = std::string(req[http::field::accept]);
    {
      // SetToken may change the token at any time, so it is compared under the lock.
      std::unique_lock<std::mutex> lock(mu);
      switch (options.auth) {
        case AuthMode::kNone: record.authenticated = true; break;
        case AuthMode::kToken: record.authenticated = req[http::field::authorization] == "Bearer " + token; break;
        case AuthMode::kClientCert: record.authenticated = cert_ok; break;
      }
      // Waiting on cv releases mu, so delayed requests do not hold up others, and Stop ends the
      // delay early.
      if (delay.count() > 0) cv.wait_for(lock, delay, [&] { return stopping; });
    }
    bool close = false;
    http::response<http::string_body> res;
    try {
      res = Dispatch(stream, req, record, close);
    } catch (const HTTPError& e) {
      res = JSONResponse(e.code, e.body, req.version());
    } catch (const std::exception& e) {
      res = JSONResponse(400, StatusBody(400, "BadRequest", e.what()), req.version());
    }
    // The res returned after a watch is an empty placeholder and must not be written.
    if (record.status != 0) return false;  // a watch, logged when it began: the stream has ended
    record.status = static_cast<int>(res.result_int());
    {
      // Logged before the answer leaves, so a client that has its answer finds its request here.
      std::lock_guard<std::mutex> lock(mu);
      log.push_back(std::move(record));
    }
    res.keep_alive(req.keep_alive());
    beast::error_code ec;
    http::write(stream, res, ec);
    return !close && !ec;
  }

  template <class Stream>
  http::response<http::string_body> Dispatch(Stream& stream, http::request<http::string_body>& req,
                                             RequestRecord& record, bool& close) {
    const unsigned v = req.version();
    // Checked before the faults, so a refused request does not use one up.
    if (!record.authenticated) throw HTTPError{401, StatusBody(401, "Unauthorized", "Unauthorized")};
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        // The first fault that fits applies. The path must begin with its prefix, and a watch_only
        // fault passes over other requests.
        if (record.path.rfind(it->path_prefix, 0) != 0 || (it->watch_only && !record.Watch())) continue;
        http::response<http::string_body> res = JSONResponse(
            it->status,
            StatusBody(it->status, it->status == 429 ? "TooManyRequests" : "InternalError",
                       it->status == 429 ? "Too many requests, please try again later." : "injected failure",
                       it->retry_after_seconds >= 0 ? json{{"retryAfterSeconds", it->retry_after_seconds}} : json()),
            v);
        if (it->retry_after_seconds >= 0) res.set(http::field::retry_after, std::to_string(it->retry_after_seconds));
        // A count of 2 fails two requests and is then removed. The response is already built,
        // because erase makes the iterator invalid.
        if (--it->count <= 0) faults.erase(it);
        return res;
      }
    }
    Target t = ParseTarget(record.path);
    if (t.kind == Target::Kind::kNone) throw HTTPError{404, StatusBody(404, "NotFound", "the server could not find the requested resource")};
    if (t.kind == Target::Kind::kVersion || t.kind == Target::Kind::kAPI || t.kind == Target::Kind::kAPIs ||
        t.kind == Target::Kind::kGroupVersion) {
      json d = Discovery(t);
      if (d.is_null()) throw HTTPError{404, StatusBody(404, "NotFound", "the server could not find the requested resource")};
      return JSONResponse(200, d, v);
    }
    // Clients ask for the metadata-only form through the Accept header.
    const bool metadata_only = record.accept.find("as=PartialObjectMetadata") != std::string::npos;
    const std::string method = record.method;
    if (t.kind == Target::Kind::kCollection && method == "GET") {
      Selection sel;
      // An absent parameter leaves the selector as constructed; one that does not parse gives 400.
      auto parse_sel = [&](const char* key, auto& dst, auto parse) {
        if (auto it = record.query.find(key); it != record.query.end()) {
          auto s = parse(it->second);
          if (!s.ok()) throw HTTPError{400, StatusBody(400, "BadRequest", s.error().Message())};
          dst = std::move(*s);
        }
      };
      parse_sel("labelSelector", sel.labels, LabelSelector::Parse);
      parse_sel("fieldSelector", sel.fields, FieldSelector::Parse);
      if (record.Watch()) {
        // Called before mu is taken, because Watch locks it itself and the mutex is not recursive.
        Watch(stream, req, t, sel, metadata_only, record);
        close = true;
        return {};
      }
      std::lock_guard<std::mutex> lock(mu);
      return JSONResponse(200, List(t, sel, record.query, metadata_only), v);
    }
    // Held through the branches below, as Store and Remove require, so checking and writing are
    // one step.
    std::lock_guard<std::mutex> lock(mu);
    if (t.kind == Target::Kind::kCollection && method == "POST") {
      // Invalid JSON makes parse throw, which Handle answers with 400.
      auto r = Store(*t.res, t.ns, json::parse(req.body()), true, false);
      if (!r.ok()) throw ErrorFromStore(r.error());
      return JSONResponse(201, ForClient(*r, metadata_only), v);
    }
    if (t.kind == Target::Kind::kObject && method == "GET") {
      auto& coll = objects[ResourceKey(*t.res)];
      auto it = coll.find({t.ns, t.name});
      if (it == coll.end()) {
        throw HTTPError{404, StatusBody(404, "NotFound", fmt::format("{} \"{}\" not found", QualifiedResource(*t.res), t.name),
                                        json{{"name", t.name}, {"kind", t.res->plural}})};
      }
      return JSONResponse(200, ForClient(it->second, metadata_only), v);
    }
    if (t.kind == Target::Kind::kObject && method == "PUT") {
      json obj = json::parse(req.body());
      // operator[] turns missing metadata into null, which fails the object test before value()
      // could throw on it.
      if (!obj.is_object() || !obj["metadata"].is_object() || obj["metadata"].value("name", "") != t.name) {
        throw HTTPError{400, StatusBody(400, "BadRequest", "the name of the object does not match the name on the URL")};
      }
      // Updates from clients are held to the resourceVersion they carry, unlike those made through
      // FakeAPIServer::Update.
      auto r = Store(*t.res, t.ns, std::move(obj), false, true);
      if (!r.ok()) throw ErrorFromStore(r.error());
      return JSONResponse(200, ForClient(*r, metadata_only), v);
    }
    if (t.kind == Target::Kind::kObject && method == "DELETE") {
      auto r = Remove(*t.res, t.ns, t.name);
      if (!r.ok()) throw ErrorFromStore(r.error());
      return JSONResponse(200, ForClient(*r, metadata_only), v);
    }
    // Reached by other methods such as PATCH, and by pairs such as DELETE on a whole collection.
    throw HTTPError{405, StatusBody(405, "MethodNotAllowed", "the server does not allow this method on the requested resource")};
  }

  void AcceptLoop() {
    while (true) {
      beast::error_code ec;
      tcp::socket socket(io);
      // Waits without holding mu; Stop wakes it by shutting down the listening socket.
      acceptor.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mu);
      // Tested under mu before conns is touched, so once Stop has joined this thread the list no
      // longer changes.
      if (stopping) return;
      if (ec) continue;
      // Finished connections are cleared away whenever a new one arrives; Stop joins the rest.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done.load()) {
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      Conn& c = conns.emplace_back();
      c.thread = std::thread([this, &c, s = std::move(socket)]() mutable {
        Serve(std::move(s));
        c.done.store(true);
      });
    }
  }
};

FakeAPIServer::FakeAPIServer(std::unique_ptr<Impl> impl, TestCerts certs) : impl_(std::move(impl)), certs_(std::move(certs)) {}

// Makes the certificates, sets up TLS and listens before the accept thread starts, so clients can
// connect as soon as this returns. Setup calls that throw are turned into an error result.
Result<std::unique_ptr<FakeAPIServer>> FakeAPIServer::Start(FakeAPIServerOptions options) {
  auto certs = MakeTestCerts();
  if (!certs.ok()) return certs.error();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->token = options.token;
  try {
    impl->tls.use_certificate_chain(net::buffer(certs->server_cert_pem));
    impl->tls.use_private_key(net::buffer(certs->server_key_pem), ssl::context::pem);
    if (options.auth == AuthMode::kClientCert) {
      impl->tls.add_certificate_authority(net::buffer(certs->ca_pem));
      impl->tls.set_verify_mode(ssl::verify_peer);
      // A missing or untrusted client certificate still completes the handshake: the request
      // is then answered 401, as the API server does.
      impl->tls.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    }
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide;
    // URL() reports it.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
  } catch (const std::exception& e) {
    return Errorf("fake API server: {}", e.what());
  }
  // The Impl stays at the same address when its unique_ptr is moved, so the thread can keep this
  // pointer.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<FakeAPIServer>(new FakeAPIServer(std::move(impl), std::move(*certs)));
}

// The threads use Impl and must have ended before it is destroyed.
FakeAPIServer::~FakeAPIServer() { Stop(); }

// Wakes every blocked thread, then waits for them. Shutting down sockets ends reads and writes,
// and cv ends watches and delays. A second call, such as the destructor's after an explicit Stop,
// returns at once.
void FakeAPIServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    impl_->cv.notify_all();
  }
  // Joined without the lock, which the threads need in order to finish, and before conns is
  // walked, because the accept thread changes that list.
  impl_->accept_thread.join();
  for (auto& c : impl_->conns) c.thread.join();
  impl_->conns.clear();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

// Needs the open listening socket to read the port, so call it before Stop.
std::string FakeAPIServer::URL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

const std::string& FakeAPIServer::Token() const { return impl_->options.token; }
// Applies to requests from now on and to configurations handed out later. With token
// authentication, clients still using the earlier token get 401. Token() goes on returning the one
// given at the start.
void FakeAPIServer::SetToken(std::string token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->token = std::move(token);
}

namespace {
// Accepts paths such as "/api/v1/namespaces/default/pods" and refuses object or discovery paths.
// The returned pointer refers to the static table, so it stays valid.
Result<std::pair<const ResourceInfo*, std::string>> CollectionOf(const std::string& path) {
  Target t = ParseTarget(path);
  if (t.kind != Target::Kind::kCollection) return Errorf("not a collection path: {}", path);
  return std::make_pair(t.res, t.ns);
}
}  // namespace

// Uses the same Store as a POST, so watches see the object, but skips authentication, faults,
// delay and the request log. A path without a namespace takes it from the object.
Result<json> FakeAPIServer::Create(const std::string& collection_path, json object) {
  auto c = CollectionOf(collection_path);
  if (!c.ok()) return c.error();
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->Store(*c->first, c->second, std::move(object), true, false);
}

// Replaces the object whatever resourceVersion it carries, so a test can change it without reading
// it first.
Result<json> FakeAPIServer::Update(const std::string& collection_path, json object) {
  auto c = CollectionOf(collection_path);
  if (!c.ok()) return c.error();
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->Store(*c->first, c->second, std::move(object), false, false);
}

// For a namespaced type the path must include the namespace: "/api/v1/pods" alone looks under an
// empty one.
Error FakeAPIServer::Delete(const std::string& collection_path, const std::string& name) {
  auto c = CollectionOf(collection_path);
  if (!c.ok()) return c.error();
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto r = impl_->Remove(*c->first, c->second, name);
  return r.ok() ? Error() : r.error();
}

// Returns a copy, or nothing when the object is absent or the path is not a collection.
std::optional<json> FakeAPIServer::Get(const std::string& collection_path, const std::string& name) const {
  auto c = CollectionOf(collection_path);
  if (!c.ok()) return std::nullopt;
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& coll = impl_->objects[ResourceKey(*c->first)];
  auto it = coll.find({c->first->namespaced ? c->second : "", name});
  if (it == coll.end()) return std::nullopt;
  return it->second;
}

uint64_t FakeAPIServer::ResourceVersion() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->rv;
}

// Forgets the history but keeps the objects. Watches and continue tokens from before the present
// version then get 410, while a watch already at that version carries on.
void FakeAPIServer::Compact() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->compacted_rv = impl_->rv;
  impl_->history.clear();
  impl_->cv.notify_all();
}

// Ends the watches running now without a final chunk; those started afterwards see the raised
// counter as their starting value.
void FakeAPIServer::DropWatches() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ++impl_->drop_gen;
  impl_->cv.notify_all();
}

// Faults are tried in the order they were added.
void FakeAPIServer::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FakeAPIServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->delay = delay;
}

// Reaches only running watches that asked for bookmarks.
void FakeAPIServer::SendBookmarks() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ++impl_->bookmark_gen;
  impl_->cv.notify_all();
}

// Gives a client what it needs to trust the test CA and log in: the client certificate and key in
// kClientCert mode, otherwise the current token.
rest::Config FakeAPIServer::ClientConfig(float qps, int burst) const {
  rest::Config c;
  c.Host = URL();
  c.TLSClientConfig.CAData = certs_.ca_pem;
  if (impl_->options.auth == AuthMode::kClientCert) {
    c.TLSClientConfig.CertData = certs_.client_cert_pem;
    c.TLSClientConfig.KeyData = certs_.client_key_pem;
  } else {
    std::lock_guard<std::mutex> lock(impl_->mu);
    c.BearerToken = impl_->token;
  }
  c.QPS = qps;
  c.Burst = burst;
  return c;
}

// Holds the same credentials as ClientConfig, as YAML text. The lines in user are indented by four
// spaces to nest under "user:", and the PEM data is base64-encoded as the kubeconfig format
// requires.
std::string FakeAPIServer::Kubeconfig() const {
  std::string user;
  if (impl_->options.auth == AuthMode::kClientCert) {
    user = "    client-certificate-data: " + base64::Encode(base64::Variant::kStd, certs_.client_cert_pem) +
           "\n    client-key-data: " + base64::Encode(base64::Variant::kStd, certs_.client_key_pem) + "\n";
  } else {
    std::lock_guard<std::mutex> lock(impl_->mu);
    user = "    token: " + impl_->token + "\n";
  }
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: k8stest\n  cluster:\n    server: " + URL() +
         "\n    certificate-authority-data: " + base64::Encode(base64::Variant::kStd, certs_.ca_pem) +
         "\nusers:\n- name: k8stest\n  user:\n" + user +
         "contexts:\n- name: k8stest\n  context:\n    cluster: k8stest\n    user: k8stest\n    namespace: default\n"
         "current-context: k8stest\n";
}

// A copy, so the test can examine it while requests go on being logged.
std::vector<RequestRecord> FakeAPIServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void FakeAPIServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

int FakeAPIServer::ActiveWatches() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->active_watches;
}

// Returns false on timeout. Once it returns true, at least n watches have fixed their cursor, so a
// change made next comes to them as an event.
bool FakeAPIServer::WaitForWatches(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->active_watches >= n; });
}

}  // namespace kes::k8sclient::k8stest

/*
 * Creates the configured extensions, orders them by their declared dependencies and takes them
 * through start, notifications and shutdown. New fills ext_map_ and instance_ids_ with the same
 * IDs and lists those IDs in extension_ids_, dependencies first, which is why later lookups with
 * at() find their entry. Start and the notifications walk that list forwards, and Shutdown walks
 * it backwards. Optional abilities of an extension or of the host are discovered by dynamic_cast,
 * and those without them are passed over.
 */
#include "core/service/extensions/extensions.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "core/base/text.h"
#include "core/service/internal/attribute/attribute.h"
#include "core/service/internal/componentattribute/componentattribute.h"
#include "core/service/internal/zpages/templates.h"

namespace kes::service::extensions {

namespace {

namespace cs = componentstatus;
namespace hc = hostcapabilities;

// The host each extension gets in Start: the service's host, with status reports going to the
// manager's reporter under the extension's instance ID, and the host's optional capabilities
// forwarded when it has them. The wrapper does not keep the service's host alive (the host owns the
// extensions, which may keep the wrapper); once the host is gone it offers nothing.
class HostWrapper final : public component::Host,
                          public cs::Reporter,
                          public hc::ModuleInfo,
                          public hc::ExposeExporters,
                          public hc::ComponentFactory,
                          public hc::ZPages {
 public:
  HostWrapper(const std::shared_ptr<component::Host>& host, std::shared_ptr<status::Reporter> reporter,
              cs::InstanceIDPtr instance_id)
      : host_(host), reporter_(std::move(reporter)), instance_id_(std::move(instance_id)) {}

  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override {
    if (auto h = host_.lock()) return h->GetExtensions();
    return {};
  }
  // Needs only the reporter and the instance ID, so it keeps working after the host is gone.
  void Report(const cs::EventPtr& event) override { reporter_->ReportStatus(instance_id_, event); }
  hc::moduleinfo::ModuleInfos GetModuleInfos() const override {
    auto h = host_.lock();
    // The cast of a null pointer is null, so this one test covers both a host that is gone and a
    // host without the capability. The locked pointer h keeps the host alive during the call.
    if (const auto* m = dynamic_cast<const hc::ModuleInfo*>(h.get())) return m->GetModuleInfos();
    return {};
  }
  hc::ExportersBySignal GetExporters() const override {
    auto h = host_.lock();
    if (const auto* e = dynamic_cast<const hc::ExposeExporters*>(h.get())) return e->GetExporters();
    return {};
  }
  std::shared_ptr<component::Factory> GetFactory(component::Kind kind, const component::Type& type) const override {
    auto h = host_.lock();
    if (const auto* f = dynamic_cast<const hc::ComponentFactory*>(h.get())) return f->GetFactory(kind, type);
    return nullptr;
  }
  void RegisterZPages(hc::ZPagesMux& mux, std::string_view path_prefix) override {
    auto h = host_.lock();
    if (auto* z = dynamic_cast<hc::ZPages*>(h.get())) z->RegisterZPages(mux, path_prefix);
  }

 private:
  std::weak_ptr<component::Host> host_;
  std::shared_ptr<status::Reporter> reporter_;
  cs::InstanceIDPtr instance_id_;
};

// The dependency graph: edges go from an extension to the extensions that depend on it. Nodes are
// numbered in configuration order.
struct Graph {
  std::vector<component::ID> ids;
  // If node 0 depends on node 2, dependents[2] contains 0 and in_degree[0] is 1. The set drops
  // repeated edges and iterates in configuration order.
  std::vector<std::set<size_t>> dependents;  // edges: node -> nodes that depend on it
  std::vector<size_t> in_degree;
};

// An elementary cycle among the nodes not placed, as "[a -> b -> ... -> a]" with each extension
// followed by one that depends on it; empty when there is none.
std::string FindCycle(const Graph& g, const std::vector<bool>& placed) {
  // Depth-first search along the dependents edges. If a and b depend on each other, the search
  // enters a, then b, meets a again while it is still on the path, and yields "[a -> b -> a]".
  const size_t n = g.ids.size();
  std::vector<int> color(n, 0);  // 0 unvisited, 1 on the current path, 2 done
  std::vector<size_t> path;
  std::string found;
  std::function<bool(size_t)> dfs = [&](size_t u) {
    color[u] = 1;
    path.push_back(u);
    for (size_t v : g.dependents[u]) {
      // A placed node had all its dependencies placed before it, so it cannot be part of a cycle.
      if (placed[v]) continue;
      if (color[v] == 1) {
        // The path may have led into the cycle from outside, so the text starts at v and leaves
        // out the nodes before it.
        auto start = std::find(path.begin(), path.end(), v);
        found = "[";
        for (auto it = start; it != path.end(); ++it) found += g.ids[*it].String() + " -> ";
        found += g.ids[v].String() + "]";
        return true;
      }
      if (color[v] == 0 && dfs(v)) return true;
    }
    // Nothing reachable from u closes a cycle, so marking it done keeps later searches from
    // exploring it again.
    path.pop_back();
    color[u] = 2;
    return false;
  };
  // One start may not reach the cycle, so each unplaced node that is still unvisited gets its own
  // search.
  for (size_t i = 0; i < n; ++i) {
    if (!placed[i] && color[i] == 0 && dfs(i)) return found;
  }
  return "";
}

}  // namespace

// One shared instance, built on first use, which New attaches as the cause of its detailed cycle
// error.
const Error& ErrCyclicDependencies() {
  static const Error e = NewError("no topological order exists: cyclic components");
  return e;
}

Option WithReporter(std::shared_ptr<status::Reporter> reporter) {
  return Option([r = std::move(reporter)](Extensions& e) { e.reporter_ = r; });
}

// Any failure returns early and drops the extensions made so far, none of which has been started
// at that point.
Result<std::shared_ptr<Extensions>> New(const Context& ctx, const Settings& settings, const Config& cfg,
                                        const std::vector<Option>& options) {
  std::shared_ptr<Extensions> exts(new Extensions());
  exts->telemetry_ = settings.Telemetry;
  // Set before the options run, so that WithReporter can replace it and reporter_ has a value when
  // no option is given.
  exts->reporter_ = status::NewNopReporter();
  exts->extension_ids_.reserve(cfg.size());
  for (const auto& o : options) o.apply(*exts);

  // Creation, in configuration order; an ID listed again is not created again.
  Graph g;
  for (const auto& id : cfg) {
    // A configuration of a, b, a creates two extensions and leaves two entries in g.ids.
    if (exts->ext_map_.count(id) != 0) continue;
    auto instance_id = cs::NewInstanceID(id, component::KindExtension);
    extension::Settings set;
    // Assigns only the telemetry base part of set, adding attributes that identify this extension.
    // The ID and build info are filled in separately below.
    static_cast<component::TelemetrySettings&>(set) =
        componentattribute::TelemetrySettingsWithAttributes(exts->telemetry_, attribute::Extension(id).Set());
    set.ID = id;
    set.BuildInfo = settings.BuildInfo;
    auto ext = settings.Extensions->Create(ctx, set);
    if (!ext.ok()) {
      return WithCause(
          fmt::format("failed to create extension {}: {}", text::Quote(id.String()), ext.error().Message()),
          ext.error());
    }
    // A factory can report success and still hand back null. Refusing it here lets the later code
    // call through ext_map_ without checks.
    if (!*ext) return Errorf("factory for {} produced a nil extension", text::Quote(id.String()));
    exts->ext_map_.emplace(id, std::move(ext).value());
    exts->instance_ids_.emplace(id, std::move(instance_id));
    g.ids.push_back(id);
  }

  // Dependencies.
  const size_t n = g.ids.size();
  g.dependents.resize(n);
  g.in_degree.assign(n, 0);
  std::map<component::ID, size_t> node;
  for (size_t i = 0; i < n; ++i) node.emplace(g.ids[i], i);
  for (size_t i = 0; i < n; ++i) {
    const auto* dep = dynamic_cast<const extensioncapabilities::Dependent*>(exts->ext_map_.at(g.ids[i]).get());
    if (dep == nullptr) continue;
    for (const auto& d : dep->Dependencies()) {
      auto it = node.find(d);
      // A dependency has to be among the configured extensions, since it is looked up only there
      // and is not created on demand.
      if (it == node.end()) {
        return Errorf("unable to find extension {} on which extension {} depends", d.String(), g.ids[i].String());
      }
      // An extension may name the same dependency twice. Counting only a new edge keeps in_degree
      // equal to the number of decrements made later; otherwise the extension would never reach
      // zero and would look like part of a cycle.
      if (g.dependents[it->second].insert(i).second) ++g.in_degree[i];
    }
  }

  // Topological order; among extensions that no dependency orders, configuration order.
  std::vector<bool> placed(n, false);
  std::vector<size_t> in_degree = g.in_degree;
  // Each round places one extension and scans again from the start, so the earliest configured one
  // that is ready wins. For a, b, c where a depends on c, the rounds pick b, then c, then a.
  for (size_t round = 0; round < n; ++round) {
    size_t next = n;
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i] && in_degree[i] == 0) {
        next = i;
        break;
      }
    }
    // Every extension left still waits for another unplaced one, which in a finite graph means
    // there is a cycle. An extension that depends on itself ends up here too, reported as "[a ->
    // a]".
    if (next == n) {
      std::string cycle = FindCycle(g, placed);
      if (cycle.empty()) return ErrCyclicDependencies();
      return WithCause(fmt::format("unable to order extensions by dependencies, cycle found {}: {}", cycle,
                                   ErrCyclicDependencies().Message()),
                       ErrCyclicDependencies());
    }
    placed[next] = true;
    exts->extension_ids_.push_back(g.ids[next]);
    // The placed extension no longer holds back its dependents; those that reach zero become
    // candidates in the next round.
    for (size_t v : g.dependents[next]) --in_degree[v];
  }
  return exts;
}

// Starts dependencies before the extensions that need them and returns at the first failure.
// Extensions already started are left running, and later ones are not started.
Error Extensions::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  telemetry_.Logger.Info("Starting extensions...");
  for (const auto& id : extension_ids_) {
    const log::Logger logger =
        componentattribute::LoggerWithAttributes(telemetry_.Logger, attribute::Extension(id).Set().ToSlice());
    logger.Info("Extension is starting...");
    const auto& instance_id = instance_ids_.at(id);
    reporter_->ReportStatus(instance_id, cs::NewEvent(cs::StatusStarting));
    // Each extension gets its own wrapper, because the wrapper files status reports under a single
    // instance ID.
    auto wrapper = std::make_shared<HostWrapper>(host, reporter_, instance_id);
    if (Error err = ext_map_.at(id)->Start(ctx, wrapper)) {
      reporter_->ReportStatus(instance_id, cs::NewPermanentErrorEvent(err));
      logger.Error("Failed to start extension", log::Err(err));
      return err;
    }
    // The extension can report its own status through the wrapper during Start, so OK is requested
    // conditionally here and not through a plain ReportStatus.
    reporter_->ReportOKIfStarting(instance_id);
    logger.Info("Extension started.");
  }
  return Error();
}

// Goes in reverse order, so an extension stops before those it depends on. It visits the whole
// list, including extensions that Start did not reach, and one failure does not keep the rest from
// being stopped.
Error Extensions::Shutdown(const Context& ctx) {
  telemetry_.Logger.Info("Stopping extensions...");
  std::vector<Error> errs;
  for (auto it = extension_ids_.rbegin(); it != extension_ids_.rend(); ++it) {
    const auto& instance_id = instance_ids_.at(*it);
    reporter_->ReportStatus(instance_id, cs::NewEvent(cs::StatusStopping));
    if (Error err = ext_map_.at(*it)->Shutdown(ctx)) {
      reporter_->ReportStatus(instance_id, cs::NewPermanentErrorEvent(err));
      errs.push_back(std::move(err));
      // Skips the Stopped report, so the permanent error is the last status sent from here for
      // this extension.
      continue;
    }
    reporter_->ReportStatus(instance_id, cs::NewEvent(cs::StatusStopped));
  }
  return Join(errs, "; ");
}

// The first watcher that fails ends the walk, so watchers later in the order are not told that the
// pipeline is ready.
Error Extensions::NotifyPipelineReady() {
  for (const auto& id : extension_ids_) {
    auto* pw = dynamic_cast<extensioncapabilities::PipelineWatcher*>(ext_map_.at(id).get());
    if (pw == nullptr) continue;
    if (Error err = pw->Ready()) {
      return WithCause(fmt::format("failed to notify extension {}: {}", text::Quote(id.String()), err.Message()), err);
    }
  }
  return Error();
}

// Unlike the ready notification, this one reaches every watcher and joins what they return.
Error Extensions::NotifyPipelineNotReady() {
  std::vector<Error> errs;
  for (const auto& id : extension_ids_) {
    if (auto* pw = dynamic_cast<extensioncapabilities::PipelineWatcher*>(ext_map_.at(id).get())) {
      errs.push_back(pw->NotReady());
    }
  }
  return Join(errs, "; ");
}

Error Extensions::NotifyConfigSnapshot(const Context& ctx,
                                       const std::optional<extensioncapabilities::ConfigSnapshot>& snapshot) {
  // Without a snapshot there is nothing to announce, and that counts as success.
  if (!snapshot) return Error();
  std::vector<Error> errs;
  for (const auto& id : extension_ids_) {
    auto* ext = ext_map_.at(id).get();
    // The snapshot interface is tried first, so an extension that implements both is notified
    // once, with the full snapshot.
    if (auto* sw = dynamic_cast<extensioncapabilities::ConfigSnapshotWatcher*>(ext)) {
      errs.push_back(sw->NotifyConfigSnapshot(ctx, *snapshot));
    } else if (auto* cw = dynamic_cast<extensioncapabilities::ConfigWatcher*>(ext)) {
      // A plain config watcher receives only the effective configuration and is skipped when the
      // snapshot has none.
      if (auto effective = snapshot->Effective()) errs.push_back(cw->NotifyConfig(ctx, *effective));
    }
  }
  return Join(errs, "; ");
}

// Wraps the configuration in a snapshot so that both kinds of watcher are served by the same loop.
Error Extensions::NotifyConfig(const Context& ctx, const std::optional<confmap::Conf>& conf) {
  if (!conf) return Error();
  return NotifyConfigSnapshot(ctx, extensioncapabilities::NewConfigSnapshot(conf, std::nullopt));
}

// Passes the event on synchronously to each watching extension in start order; the watchers return
// no error to collect.
void Extensions::NotifyComponentStatusChange(const cs::InstanceIDPtr& source, const cs::EventPtr& event) {
  for (const auto& id : extension_ids_) {
    if (auto* w = dynamic_cast<cs::Watcher*>(ext_map_.at(id).get())) w->ComponentStatusChanged(source, event);
  }
}

// The caller gets a map of its own: changing it leaves ext_map_ alone, but the components in it
// are shared.
std::map<component::ID, std::shared_ptr<component::Component>> Extensions::GetExtensions() const {
  std::map<component::ID, std::shared_ptr<component::Component>> out;
  for (const auto& [id, ext] : ext_map_) out.emplace(id, ext);
  return out;
}

void Extensions::HandleZPages(hc::ZPagesResponseWriter& w, const hc::ZPagesRequest& r) const {
  const std::string name = r.QueryValue("zextensionname");
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  std::ostream& body = w.Body();
  zpages::WriteHTMLPageHeader(body, {"Extensions"});
  zpages::SummaryExtensionsTableData data;
  data.Rows.reserve(extension_ids_.size());
  for (const auto& id : extension_ids_) data.Rows.push_back({id.String(), true});
  // Sorts only the rows for display; extension_ids_ must keep its dependency order for Start and
  // Shutdown.
  std::sort(data.Rows.begin(), data.Rows.end(), [](const auto& a, const auto& b) { return a.FullName < b.FullName; });
  zpages::WriteHTMLExtensionsSummaryTable(body, data);
  // The header for a single extension is added only when the query supplies a name.
  if (!name.empty()) zpages::WriteHTMLComponentHeader(body, {name, "", false});
  zpages::WriteHTMLPageFooter(body);
}

}  // namespace kes::service::extensions

/*
 * Implements the host that answers component lookups from the service's builders, graph and
 * extensions, and routes status changes and zPages requests. HostWrapper holds the host weakly and
 * forwards to it: a component's report goes through the wrapper to the reporter under the
 * component's identity, and from there accepted changes are meant to return to
 * Host::NotifyComponentStatusChange. zPages handlers also lock a weak reference on each request,
 * so neither they nor the wrappers extend the host's life. The receiver builder alone is guarded
 * by a mutex; other shared fields must be set before concurrent use.
 */
#include "core/service/internal/graph/host.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "core/base/platform.h"
#include "core/featuregate/registry.h"
#include "core/featuregate/stage.h"
#include "fmt/format.h"

namespace kes::service::graph {

namespace hc = hostcapabilities;
namespace cs = componentstatus;

namespace {

using RuntimeRows = std::vector<std::pair<std::string, std::string>>;

// Joins the local wall-clock time, its zone and a steady-clock reading, as in "2024-01-02
// 03:04:05.000000007 +0100 CET m=+12.000000345". The part after "m=+" counts from the steady
// clock's own epoch, so it is comparable only with other readings of that clock.
std::string StartTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto mono = std::chrono::steady_clock::now().time_since_epoch();
  const auto since_epoch = now.time_since_epoch();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The part of the second that strftime cannot print: 1.5 s since the epoch gives secs 1 and
  // nanos 500000000. Padding to nine digits keeps 7 ns from reading as .7 s.
  const long nanos = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - std::chrono::seconds(secs)).count());
  std::tm local{};
  localtime_r(&secs, &local);
  char date[64];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
  char zone[64];
  std::strftime(zone, sizeof(zone), "%z %Z", &local);
  const auto mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
  return fmt::format("{}.{:09d} {} m=+{}.{:09d}", date, nanos, zone, mono_ns / 1000000000, mono_ns % 1000000000);
}

// Clang also defines __GNUC__, so it has to be tested first or its builds would be reported as
// g++.
std::string RuntimeVersion() {
#if defined(__clang__)
  return "clang++ " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

using platform::kArch;
using platform::kOS;

// Taken while the program initialises, before any service exists; the same for every service of
// the process.
const RuntimeRows kRuntimeInfo = {
    {"StartTimestamp", StartTimestamp()},
    {"Runtime", RuntimeVersion()},
    {"OS", std::string(kOS)},
    {"Arch", std::string(kArch)},
};

// Go-style lexical path clean-up: no doubled slashes, no "." segments, ".." resolved.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // The segments are views into p, so no text is copied until the result is assembled; p's storage
  // must outlive the loop.
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the last segment is handled like the others. For "a/" the
  // final pass starts at 2, finds an empty segment and skips it; i then becomes 3 and the loop
  // ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the named segment before it. With nothing to cancel, a relative path keeps
      // it and a rooted one drops it, since nothing lies above the root: "a/../../b" becomes
      // "../b", while "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one still has its "/".
  return out.empty() ? "." : out;
}

// An empty prefix is handled apart because adding the slash would turn the relative "servicez"
// into the rooted "/servicez".
std::string JoinPath(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return CleanPath(name);
  return CleanPath(std::string(prefix) + "/" + std::string(name));
}

constexpr std::string_view kContentType = "text/html; charset=utf-8";

}  // namespace

// Returns its own reference, taken under the lock, so a caller can go on using the builder after
// SetReceivers has replaced it.
std::shared_ptr<builders::ReceiverBuilder> Host::Receivers() const {
  std::lock_guard lock(receivers_mu_);
  return receivers_;
}

// The assignment releases the previous builder while the mutex is held. If that was the last
// reference, its destructor runs under the lock and must not call back into Receivers() or
// SetReceivers().
void Host::SetReceivers(std::shared_ptr<builders::ReceiverBuilder> receivers) {
  std::lock_guard lock(receivers_mu_);
  receivers_ = std::move(receivers);
}

std::map<component::ID, std::shared_ptr<component::Component>> Host::GetExtensions() const {
  if (!ServiceExtensions) return {};
  return ServiceExtensions->GetExtensions();
}

std::shared_ptr<component::Factory> Host::GetFactory(component::Kind kind, const component::Type& type) const {
  // Generic because each kind has its own builder type; a builder that was never set yields null,
  // just like an unsupported kind.
  auto lookup = [&](const auto& builder) -> std::shared_ptr<component::Factory> {
    return builder ? builder->Factory(type) : nullptr;
  };
  if (kind == component::KindReceiver) return lookup(Receivers());
  if (kind == component::KindProcessor) return lookup(Processors);
  if (kind == component::KindExporter) return lookup(Exporters);
  if (kind == component::KindConnector) return lookup(Connectors);
  if (kind == component::KindExtension) return lookup(Extensions);
  return nullptr;
}

hostcapabilities::ExportersBySignal Host::GetExporters() const {
  if (Pipelines) return Pipelines->GetExporters();
  // Every signal keeps its key even without a graph, so a caller that looks up a signal finds an
  // empty map rather than a missing entry.
  return {{pipeline::SignalTraces, {}},
          {pipeline::SignalMetrics, {}},
          {pipeline::SignalLogs, {}},
          {pipeline::SignalProfiles, {}}};
}

void Host::NotifyComponentStatusChange(const cs::InstanceIDPtr& source, const cs::EventPtr& event) {
  // The extensions are told first, so a fatal event has been passed to them before its error is
  // offered to the run loop. The null check covers only the error hand-off; the event itself is
  // forwarded as it came.
  if (ServiceExtensions) ServiceExtensions->NotifyComponentStatusChange(source, event);
  // The reporter's lock is held here: the hand-off never waits (a second pending error is dropped).
  if (event && event->Status() == cs::StatusFatalError) AsyncErrorChannel.Send(event->Err());
}

void Host::RegisterZPages(hc::ZPagesMux& mux, std::string_view path_prefix) {
  // The mux belongs to an extension that this host owns: the handlers refer to the host weakly.
  std::weak_ptr<Host> weak = weak_from_this();
  mux.Handle(JoinPath(path_prefix, "servicez"), [weak](hc::ZPagesResponseWriter& w, const hc::ZPagesRequest& r) {
    // The locked pointer keeps the host alive until the page is written; a request arriving after
    // the host is gone writes nothing.
    if (auto h = weak.lock()) h->ZPagesRequest(w, r);
  });
  mux.Handle(JoinPath(path_prefix, "pipelinez"), [weak](hc::ZPagesResponseWriter& w, const hc::ZPagesRequest& r) {
    // The graph is looked up per request, not at registration, so the page can be registered
    // before the graph is set. Until then the handler leaves the response untouched.
    if (auto h = weak.lock(); h && h->Pipelines) h->Pipelines->HandleZPages(w, r);
  });
  mux.Handle(JoinPath(path_prefix, "extensionz"), [weak](hc::ZPagesResponseWriter& w, const hc::ZPagesRequest& r) {
    if (auto h = weak.lock(); h && h->ServiceExtensions) h->ServiceExtensions->HandleZPages(w, r);
  });
  // This page reads only the global registry, so it needs no host and works after the host is
  // gone.
  mux.Handle(JoinPath(path_prefix, "featurez"), HandleFeaturezRequest);
}

void Host::ZPagesRequest(hc::ZPagesResponseWriter& w, const hc::ZPagesRequest&) const {
  w.SetHeader("Content-Type", kContentType);
  std::ostream& body = w.Body();
  zpages::WriteHTMLPageHeader(body, {"Service " + BuildInfo.Command});
  zpages::WriteHTMLPropertiesTable(
      body, {"Build Info",
             {{"Command", BuildInfo.Command}, {"Description", BuildInfo.Description}, {"Version", BuildInfo.Version}}});
  zpages::WriteHTMLPropertiesTable(body, {"Runtime Info", RuntimeInfo()});
  // The names "pipelinez", "extensionz" and "featurez" here match those registered in
  // RegisterZPages; change both together.
  zpages::WriteHTMLComponentHeader(body, {"Pipelines", "pipelinez", true});
  zpages::WriteHTMLComponentHeader(body, {"Extensions", "extensionz", true});
  zpages::WriteHTMLComponentHeader(body, {"Features", "featurez", true});
  zpages::WriteHTMLPageFooter(body);
}

// The strong reference is held across the call, so the host and the reporter it owns cannot be
// destroyed while the report is being processed, even if the service drops its own reference
// meanwhile.
void HostWrapper::Report(const componentstatus::EventPtr& event) {
  auto h = host_.lock();
  if (h && h->Reporter) h->Reporter->ReportStatus(instance_id_, event);
}

std::map<component::ID, std::shared_ptr<component::Component>> HostWrapper::GetExtensions() const {
  if (auto h = host_.lock()) return h->GetExtensions();
  return {};
}

std::shared_ptr<component::Factory> HostWrapper::GetFactory(component::Kind kind, const component::Type& type) const {
  if (auto h = host_.lock()) return h->GetFactory(kind, type);
  return nullptr;
}

hostcapabilities::moduleinfo::ModuleInfos HostWrapper::GetModuleInfos() const {
  if (auto h = host_.lock()) return h->GetModuleInfos();
  return {};
}

hostcapabilities::ExportersBySignal HostWrapper::GetExporters() const {
  if (auto h = host_.lock()) return h->GetExporters();
  // Unlike a live host without a graph, this map has no signal keys at all, so callers must not
  // assume that a key exists.
  return {};
}

void HostWrapper::RegisterZPages(hostcapabilities::ZPagesMux& mux, std::string_view path_prefix) {
  // The handlers capture the host, not this wrapper, so the wrapper may be destroyed once
  // registration is done.
  if (auto h = host_.lock()) h->RegisterZPages(mux, path_prefix);
}

void HandleFeaturezRequest(hc::ZPagesResponseWriter& w, const hc::ZPagesRequest&) {
  w.SetHeader("Content-Type", kContentType);
  std::ostream& body = w.Body();
  zpages::WriteHTMLPageHeader(body, {"Feature Gates"});
  zpages::WriteHTMLFeaturesTable(body, {GetFeaturesTableData()});
  zpages::WriteHTMLPageFooter(body);
}

std::vector<zpages::FeatureGateTableRowData> GetFeaturesTableData() {
  std::vector<zpages::FeatureGateTableRowData> rows;
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    // The values are matched to the row's fields by position, so their order must follow the
    // declaration of FeatureGateTableRowData.
    rows.push_back({g.ID(), g.IsEnabled(), g.Description(), std::string(featuregate::StageString(g.Stage())),
                    g.FromVersion(), g.ToVersion(), g.ReferenceURL()});
  });
  return rows;
}

// The rows are a namespace-scope constant, so the reference stays valid until static destruction.
// A static initialiser in another source file must not call this, as the rows may not be built
// yet.
const std::vector<std::pair<std::string, std::string>>& RuntimeInfo() { return kRuntimeInfo; }

}  // namespace kes::service::graph

// The component host, its wrapper and the service's zPages.
#include "core/service/internal/graph/host.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/featuregate/registry.h"
#include "core/service/internal/graph/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::graph {
namespace {

using namespace testutil;  // NOLINT
namespace cs = componentstatus;
namespace hc = hostcapabilities;

// An extension that watches component status.
class Watcher final : public extension::Extension, public cs::Watcher {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  void ComponentStatusChanged(const cs::InstanceIDPtr& source, const cs::EventPtr& event) override {
    // Runs before mu is taken, so the callback may call back into the host or the graph without
    // this lock being held.
    if (on_change) on_change();
    std::lock_guard lock(mu);
    // Each entry is the component ID, a space and the status name, for example "exampleexporter
    // StatusOK"; the tests compare these strings exactly.
    seen.push_back(source->ComponentID().String() + " " + std::string(cs::StatusString(event->Status())));
  }
  std::mutex mu;
  std::vector<std::string> seen;
  // Empty unless a test sets it. It is read without the lock, so set it before the first status is
  // reported.
  std::function<void()> on_change;
};

// A host over a built but not started graph: two traces pipelines joined by exampleconnector, with
// exampleexporter at the end of both. A test that needs running components calls StartAll itself.
struct HostEnv {
  Env env;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();

  HostEnv() {
    env.Receivers({"examplereceiver"}).Processors({"exampleprocessor"}).Exporters({"exampleexporter"});
    env.Connectors({"exampleconnector"});
    auto set = env.Make(Pipes({
        {"traces", {"examplereceiver"}, {"exampleprocessor"}, {"exampleexporter", "exampleconnector"}},
        {"traces/out", {"exampleconnector"}, {}, {"exampleexporter"}},
    }));
    auto g = Build(Context(), set);
    EXPECT_OK(g);
    // EXPECT_OK does not leave the constructor, so a failed build gets here too; the host then
    // holds a null graph instead of value() being called on an error.
    host->Pipelines = g.value_or(nullptr);
    host->SetReceivers(set.ReceiverBuilder);
    host->Processors = set.ProcessorBuilder;
    host->Exporters = set.ExporterBuilder;
    host->Connectors = set.ConnectorBuilder;
    host->BuildInfo = set.BuildInfo;
    // The host owns its reporter, so a callback holding a shared_ptr to the host would form a
    // cycle and neither would be freed. With the weak pointer, an event that arrives after the
    // host is gone is dropped.
    std::weak_ptr<Host> weak = host;
    host->Reporter = status::NewReporter(
        [weak](const cs::InstanceIDPtr& id, const cs::EventPtr& ev) {
          if (auto h = weak.lock()) h->NotifyComponentStatusChange(id, ev);
        },
        [](const Error&) {});

    // The factory hands out the watcher made above instead of a new one, so the test can read in
    // watcher->seen what the host told its extension.
    auto ext_factory = extension::NewFactory(
        component::MustNewType("watcher"), EmptyConfig,
        [w = watcher](const Context&, const extension::Settings&,
                      const component::ConfigPtr&) -> Result<std::shared_ptr<extension::Extension>> {
          return std::shared_ptr<extension::Extension>(w);
        },
        component::StabilityLevelBeta);
    host->Extensions = builders::NewExtension({{CID("watcher"), EmptyConfig()}}, {{ext_factory->Type(), ext_factory}});
    // The extension builder is part of the settings passed here, so host->Extensions has to be
    // filled first.
    auto exts = extensions::New(Context(), {set.Telemetry, set.BuildInfo, host->Extensions}, {CID("watcher")});
    EXPECT_OK(exts);
    host->ServiceExtensions = exts.value();
  }
};

TEST(HostTest, GetFactoryByKind) {
  HostEnv e;
  EXPECT_FALSE(e.host->GetFactory(component::KindReceiver, component::MustNewType("nope")));
  // The host hands back the very factory registered in the environment, not a copy: the pointers
  // are compared.
  EXPECT_EQ(e.host->GetFactory(component::KindProcessor, component::MustNewType("exampleprocessor")),
            e.env.processor_factories.at(component::MustNewType("exampleprocessor")));
  EXPECT_TRUE(e.host->GetFactory(component::KindReceiver, component::MustNewType("examplereceiver")));
  EXPECT_TRUE(e.host->GetFactory(component::KindExporter, component::MustNewType("exampleexporter")));
  EXPECT_TRUE(e.host->GetFactory(component::KindConnector, component::MustNewType("exampleconnector")));
  EXPECT_TRUE(e.host->GetFactory(component::KindExtension, component::MustNewType("watcher")));
  // The type exists, but as a processor. An unknown kind finds nothing, even when another kind has
  // a factory of that name.
  EXPECT_FALSE(e.host->GetFactory(component::Kind("Gadget"), component::MustNewType("exampleprocessor")));
}

TEST(HostTest, ExportersLeaveConnectorsOut) {
  HostEnv e;
  auto instance = cs::NewInstanceID(CID("exampleprocessor"), component::KindProcessor);
  HostWrapper wrapper(e.host, instance);
  auto exporters = wrapper.GetExporters();
  // There is one entry per signal, also for the three that no pipeline here uses, so callers can
  // look a signal up without checking that it exists.
  ASSERT_EQ(exporters.size(), 4u);
  // Both pipelines feed exampleexporter, but an exporter node is identified by signal and
  // component ID, so it counts once. exampleconnector is listed among the first pipeline's
  // exporters too and must not appear.
  ASSERT_EQ(exporters.at(pipeline::SignalTraces).size(), 1u);
  EXPECT_EQ(exporters.at(pipeline::SignalTraces).begin()->first, CID("exampleexporter"));
  EXPECT_TRUE(exporters.at(pipeline::SignalMetrics).empty());
  EXPECT_TRUE(exporters.at(pipeline::SignalLogs).empty());
  EXPECT_TRUE(exporters.at(pipeline::SignalProfiles).empty());
  EXPECT_EQ(wrapper.GetExtensions().count(CID("watcher")), 1u);
}

TEST(HostTest, FatalErrorsReachWatchersAndTheRunLoopWithoutBlocking) {
  HostEnv e;
  auto a = std::make_shared<HostWrapper>(e.host, cs::NewInstanceID(CID("exampleexporter"), component::KindExporter));
  auto b = std::make_shared<HostWrapper>(e.host, cs::NewInstanceID(CID("examplereceiver"), component::KindReceiver));
  for (const auto& w : {a, b}) {
    // Brings both instances to OK first, so the fatal errors below come from running components.
    // These two rounds give the first four entries of the expected list.
    w->Report(cs::NewEvent(cs::StatusStarting));
    w->Report(cs::NewEvent(cs::StatusOK));
  }
  // Nobody takes errors yet: the second fatal error must not wait for the first to be taken.
  a->Report(cs::NewFatalErrorEvent(NewError("disk full")));
  b->Report(cs::NewFatalErrorEvent(NewError("port closed")));
  // The first fatal error is the one kept. The second TryReceive returns an empty error, which
  // shows that "port closed" was not queued behind it.
  EXPECT_EQ(e.host->AsyncErrorChannel.TryReceive().Message(), "disk full");
  EXPECT_OK(e.host->AsyncErrorChannel.TryReceive());
  std::lock_guard lock(e.watcher->mu);
  // The watcher sees both fatal errors although the channel kept one. The order is exact because
  // all reports are made one after another on this thread.
  EXPECT_EQ(e.watcher->seen,
            (std::vector<std::string>{"exampleexporter StatusStarting", "exampleexporter StatusOK",
                                      "examplereceiver StatusStarting", "examplereceiver StatusOK",
                                      "exampleexporter StatusFatalError", "examplereceiver StatusFatalError"}));
}

// Status watchers may look at the graph while it is being updated: no status is reported while the
// update holds the graph.
TEST(HostTest, WatchersReadTheGraphDuringAnUpdate) {
  HostEnv e;
  size_t exporters_seen = 0;
  // Reads the graph from inside a status callback, on the thread that reports. Were the event sent
  // while the update held the graph's lock, this look-up would get stuck. Each call adds 1, for
  // exampleexporter.
  e.watcher->on_change = [&] { exporters_seen += e.host->GetExporters().at(pipeline::SignalTraces).size(); };
  ASSERT_OK(e.host->Pipelines->StartAll(Context(), e.host));
  auto set = e.env.Make(Pipes({
      {"traces", {"examplereceiver"}, {"exampleprocessor"}, {"exampleexporter", "exampleconnector"}},
      {"traces/out", {"exampleconnector"}, {}, {"exampleexporter"}},
  }));
  // The pipelines are the same as before, so naming examplereceiver as changed is what makes the
  // update rebuild it.
  ASSERT_OK(e.host->Pipelines->UpdateReceivers(Context(), {CID("examplereceiver")}, e.env.receiver_configs,
                                                  e.env.receiver_factories, e.host, set));
  ASSERT_OK(e.host->Pipelines->ShutdownAll(Context(), e.host->Reporter));
  EXPECT_GT(exporters_seen, 0u);
  std::lock_guard lock(e.watcher->mu);
  std::vector<std::string> receiver_events;
  for (const auto& s : e.watcher->seen) {
    // A starts-with test: rfind from position 0 can match nowhere else. The space ends the ID, so
    // "examplereceiver/2" would not match.
    if (s.rfind("examplereceiver ", 0) == 0) receiver_events.push_back(s);
  }
  // Two full lives of four events each: the first ends when the update stops the old instance, the
  // second when ShutdownAll stops its replacement.
  EXPECT_EQ(receiver_events,
            (std::vector<std::string>{"examplereceiver StatusStarting", "examplereceiver StatusOK",
                                      "examplereceiver StatusStopping", "examplereceiver StatusStopped",
                                      "examplereceiver StatusStarting", "examplereceiver StatusOK",
                                      "examplereceiver StatusStopping", "examplereceiver StatusStopped"}));
}

TEST(HostTest, WrapperOutlivingItsHostOffersNothing) {
  auto host = std::make_shared<Host>();
  StatusLog log;
  host->Reporter = log.reporter;
  HostWrapper wrapper(host, cs::NewInstanceID(CID("exampleexporter"), component::KindExporter));
  // Drops the last strong reference. The wrapper does not keep its host alive, while log still
  // exists to show a report that got through.
  host.reset();
  EXPECT_FALSE(wrapper.Host());
  EXPECT_TRUE(wrapper.GetExtensions().empty());
  wrapper.Report(cs::NewEvent(cs::StatusStarting));
  EXPECT_TRUE(log.Events().empty());
}

// --- zPages -----------------------------------------------------------------------------------

struct Mux final : hc::ZPagesMux {
  // Ordered by path, which RegisterPaths relies on when it compares the paths as a list.
  std::map<std::string, hc::ZPagesHandler> handlers;
  void Handle(std::string path, hc::ZPagesHandler handler) override { handlers[path] = std::move(handler); }
};

struct Writer final : hc::ZPagesResponseWriter {
  std::map<std::string, std::string> headers;
  std::ostringstream body;
  void SetHeader(std::string_view k, std::string_view v) override { headers[std::string(k)] = std::string(v); }
  std::ostream& Body() override { return body; }
};

struct Request final : hc::ZPagesRequest {
  std::map<std::string, std::string> query;
  std::string QueryValue(std::string_view key) const override {
    auto it = query.find(std::string(key));
    // A missing parameter reads as an empty string, so a page can't tell it from one given without
    // a value.
    return it == query.end() ? "" : it->second;
  }
};

std::string Serve(Mux& mux, const std::string& path, const Request& r = {}) {
  Writer w;
  auto it = mux.handlers.find(path);
  // Returned as the page text, so a test that prints the page on failure shows which path was not
  // registered.
  if (it == mux.handlers.end()) return "<no handler for " + path + ">";
  it->second(w, r);
  // operator[] adds an empty entry when the handler set no content type, so that case fails the
  // comparison and does not throw.
  EXPECT_EQ(w.headers["Content-Type"], "text/html; charset=utf-8") << path;
  return w.body.str();
}

bool Contains(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

TEST(ZPagesTest, RegisterPaths) {
  HostEnv e;
  // Prefix and the start of the registered paths. A missing final slash is added and repeated
  // slashes collapse: "//a//b" gives "/a/b/servicez". An empty prefix stays empty, so the path is
  // plain "servicez".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/debug", "/debug/"}, {"", ""}, {"/debug/", "/debug/"}, {"//a//b", "/a/b/"}};
  for (const auto& [prefix, want] : cases) {
    Mux mux;
    e.host->RegisterZPages(mux, prefix);
    std::vector<std::string> paths;
    for (const auto& [p, h] : mux.handlers) paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{want + "extensionz", want + "featurez", want + "pipelinez",
                                               want + "servicez"}))
        << prefix;
  }
}

TEST(ZPagesTest, ServicePage) {
  HostEnv e;
  e.host->BuildInfo = {"kescol", "<b>collector</b>", "1.2.3"};
  Mux mux;
  e.host->RegisterZPages(mux, "/debug");
  const std::string page = Serve(mux, "/debug/servicez");
  EXPECT_TRUE(Contains(page, "Service kescol")) << page;
  EXPECT_TRUE(Contains(page, "Build Info"));
  // The description set above contains markup; it must reach the page escaped, and the next check
  // makes sure the raw tag is not there as well.
  EXPECT_TRUE(Contains(page, "&lt;b&gt;collector&lt;/b&gt;"));
  EXPECT_FALSE(Contains(page, "<b>collector"));
  EXPECT_TRUE(Contains(page, "Runtime Info"));
  EXPECT_TRUE(Contains(page, "StartTimestamp"));
  for (const char* link : {"pipelinez", "extensionz", "featurez"}) EXPECT_TRUE(Contains(page, link)) << link;
  const auto& info = RuntimeInfo();
  // Guards the index below. The order of the entries matters: the operating system is the third,
  // and the test expects to run on Linux.
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[2], (std::pair<std::string, std::string>{"OS", "linux"}));
}

TEST(ZPagesTest, PipelinesPage) {
  Env env;
  env.Receivers({"examplereceiver"}).Processors({"exampleprocessor"}).Exporters({"exampleexporter"});
  env.Connectors({"exampleconnector"});
  // traces/b is given before traces/a on purpose: the page must sort the pipelines by ID and not
  // keep the order of the settings.
  auto g = env.MustBuild(Pipes({
      {"traces/b", {"exampleconnector"}, {}, {"exampleexporter"}},
      {"traces/a", {"examplereceiver"}, {"exampleprocessor"}, {"exampleconnector"}},
  }));
  auto host = std::make_shared<Host>();
  host->Pipelines = g;
  Mux mux;
  host->RegisterZPages(mux, "/debug");
  const std::string page = Serve(mux, "/debug/pipelinez");
  EXPECT_TRUE(Contains(page, "builtPipelines"));
  // With the angle brackets the search finds the name as an element's text, not where it is part
  // of a link's query.
  const auto a = page.find(">traces/a<");
  const auto b = page.find(">traces/b<");
  ASSERT_NE(a, std::string::npos) << page;
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_TRUE(Contains(page, "exampleconnector (connector)"));

  struct Case {
    std::map<std::string, std::string> query;
    std::string header;  // empty: no component header
  };
  // The header comes from the query alone: neither batch nor otlp is in this graph. A processor is
  // shown with its pipeline, as "traces/batch", a receiver by its name only. Without a component
  // name there is no header.
  const std::vector<Case> cases = {
      {{{"zpipelinename", "traces"}, {"zcomponentname", "batch"}, {"zcomponentkind", "processor"}},
       "processor: traces/batch"},
      {{{"zpipelinename", "traces"}, {"zcomponentname", "otlp"}, {"zcomponentkind", "receiver"}}, "receiver: otlp"},
      {{{"zpipelinename", "traces"}, {"zcomponentname", "<script>"}, {"zcomponentkind", "receiver"}},
       "receiver: &lt;script&gt;"},
      {{{"zpipelinename", "traces"}, {"zcomponentkind", "receiver"}}, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.query = c.query;
    const std::string p = Serve(mux, "/debug/pipelinez", r);
    if (c.header.empty()) {
      EXPECT_FALSE(Contains(p, "receiver: ")) << p;
    } else {
      EXPECT_TRUE(Contains(p, c.header)) << c.header << "\n" << p;
    }
    EXPECT_FALSE(Contains(p, "<script>"));
  }
}

TEST(ZPagesTest, FeaturesPage) {
  auto rows = GetFeaturesTableData();
  ASSERT_FALSE(rows.empty());
  // Strictly less, so the rows are sorted by ID and no gate is listed twice.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].ID, rows[i].ID);
  bool found = false;
  for (const auto& r : rows) {
    if (r.ID != "service.partialReloadReceivers") continue;
    found = true;
    EXPECT_EQ(r.Stage, "Beta");
    EXPECT_TRUE(r.Enabled);
    EXPECT_EQ(r.FromVersion, "v0.157.0");
  }
  EXPECT_TRUE(found);
  Mux mux;
  auto host = std::make_shared<Host>();
  // With an empty prefix the page is registered as "featurez", without a leading slash. This host
  // has no graph, which the features page does not need.
  host->RegisterZPages(mux, "");
  const std::string page = Serve(mux, "featurez");
  EXPECT_TRUE(Contains(page, "Feature Gates"));
  EXPECT_TRUE(Contains(page, "service.partialReloadReceivers"));
}

TEST(ZPagesTest, ExtensionsPage) {
  HostEnv e;
  Mux mux;
  e.host->RegisterZPages(mux, "/debug");
  EXPECT_TRUE(Contains(Serve(mux, "/debug/extensionz"), "watcher"));
}

}  // namespace
}  // namespace kes::service::graph

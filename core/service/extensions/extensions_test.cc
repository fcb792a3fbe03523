/*
 * Exercises the extensions manager through its public calls, with a fake builder and fake hosts in
 * place of a real service. A test sets behaviours by ID text on the fixture's builder, has Make
 * create the manager through New, and then calls the manager's lifecycle and notification methods.
 * The test extensions append what they are told to one shared journal, while the fixture's
 * reporter callback and log observer collect accepted status events and log entries. Assertions
 * compare those records exactly, so an extra, missing or reordered call fails a test just as a
 * wrong error does. Behaviours have to be set before Make, because the builder copies them into
 * each extension at creation.
 */
#include "core/service/extensions/extensions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/confmap/yaml.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::extensions {
namespace {

namespace cs = componentstatus;
namespace ec = extensioncapabilities;
namespace hc = hostcapabilities;
using component::MustNewID;
using ::testing::ElementsAre;

// What the test extensions did, in order ("start a", "shutdown b", ...).
struct Journal {
  // Extensions and builder hold this journal by reference, so it has to outlive them; the order of
  // entries is the order of calls across all extensions of one fixture.
  std::vector<std::string> lines;
  void Add(std::string s) { lines.push_back(std::move(s)); }
};

// The script for one test extension. Default errors mean success, and with both flags false the
// builder makes a FullExtension. The flags pick the concrete class, so some settings have no
// effect together: deps and the ready errors are read by FullExtension alone, and config_err by
// the two configuration watchers.
struct Behaviour {
  std::vector<component::ID> deps;
  Error start_err, shutdown_err, ready_err, not_ready_err, config_err;
  bool config_watcher = false;
  bool snapshot_watcher = false;
};

// An extension that fulfils every optional contract; whether it answers to one is decided by the
// concrete class below (the manager tests for contracts, so each combination needs its own type).
class TestExtension : public extension::Extension {
 public:
  TestExtension(std::string name, Behaviour b, Journal& j) : name_(std::move(name)), b_(std::move(b)), j_(j) {}
  // The call is journalled before the scripted error is returned, so a failed start still leaves
  // its "start" line. Keeping the host lets a test examine the wrapper the manager passed in after
  // Start has returned.
  Error Start(const Context&, const std::shared_ptr<component::Host>& host) override {
    j_.Add("start " + name_);
    host_ = host;
    return b_.start_err;
  }
  Error Shutdown(const Context&) override {
    j_.Add("shutdown " + name_);
    return b_.shutdown_err;
  }
  std::shared_ptr<component::Host> host_;

 protected:
  std::string name_;
  Behaviour b_;
  Journal& j_;
};

// The default kind. It implements no configuration contract, so configuration notifications must
// pass it by without leaving a journal line.
class FullExtension final : public TestExtension, public ec::Dependent, public ec::PipelineWatcher, public cs::Watcher {
 public:
  using TestExtension::TestExtension;
  std::vector<component::ID> Dependencies() const override { return b_.deps; }
  Error Ready() override {
    j_.Add("ready " + name_);
    return b_.ready_err;
  }
  Error NotReady() override {
    j_.Add("notready " + name_);
    return b_.not_ready_err;
  }
  void ComponentStatusChanged(const cs::InstanceIDPtr& source, const cs::EventPtr& ev) override {
    j_.Add("status " + name_ + " " + source->ComponentID().String() + " " +
           std::string(cs::StatusString(ev->Status())));
  }
};

// Implements neither the dependency, the pipeline nor the status contract, which lets tests place
// it between other extensions and check that the manager skips it.
class ConfigExtension final : public TestExtension, public ec::ConfigWatcher {
 public:
  using TestExtension::TestExtension;
  Error NotifyConfig(const Context&, const confmap::Conf& conf) override {
    // The key count goes into the journal to show that the configuration arrived with its content:
    // "a: 1" with "b: {c: 2}" has two leaf keys, giving "config cfg 2".
    j_.Add("config " + name_ + " " + std::to_string(conf.AllKeys().size()));
    return b_.config_err;
  }
};

// Answers to both configuration contracts, to show that the snapshot one takes precedence. If the
// manager called both methods, a "config both" line would appear and break the exact journal
// comparisons.
class SnapshotAndConfigExtension final : public TestExtension,
                                         public ec::ConfigWatcher,
                                         public ec::ConfigSnapshotWatcher {
 public:
  using TestExtension::TestExtension;
  Error NotifyConfig(const Context&, const confmap::Conf&) override {
    j_.Add("config " + name_);
    return Error();
  }
  Error NotifyConfigSnapshot(const Context&, const ec::ConfigSnapshot& s) override {
    // The suffix tells the two entry points apart: NotifyConfig passes on a snapshot with an
    // effective configuration only, whereas a test that builds its own snapshot can include the
    // unexpanded one.
    j_.Add("snapshot " + name_ + (s.Unexpanded() ? " unexpanded" : ""));
    return b_.config_err;
  }
};

// The extension builder as the manager sees it: extensions by ID text, made on each Create.
class FakeBuilder final : public builders::Extension {
 public:
  explicit FakeBuilder(Journal& j) : j_(j) {}
  // Looks up the scripted result by ID text, failures first, then the null extension, then a real
  // one. The settings are recorded before these checks, so created counts failed attempts too.
  Result<std::shared_ptr<extension::Extension>> Create(const Context&, const extension::Settings& set) const override {
    const std::string id = set.ID.String();
    created.push_back(set);
    if (fail.count(id)) return fail.at(id);
    // A successful result that holds a null pointer, which is a different case from an error: the
    // manager has to check the value as well as the result.
    if (nil.count(id)) return std::shared_ptr<extension::Extension>();
    // An ID without an entry gets the defaults. Since this is a copy, later edits to behaviours
    // don't reach extensions that already exist.
    const Behaviour b = behaviours.count(id) ? behaviours.at(id) : Behaviour{};
    std::shared_ptr<TestExtension> ext;
    // The snapshot flag is tested first because its class also covers plain configuration
    // watching; with both flags set the extension is a SnapshotAndConfigExtension.
    if (b.snapshot_watcher) {
      ext = std::make_shared<SnapshotAndConfigExtension>(id, b, j_);
    } else if (b.config_watcher) {
      ext = std::make_shared<ConfigExtension>(id, b, j_);
    } else {
      ext = std::make_shared<FullExtension>(id, b, j_);
    }
    // Shares ownership with the manager, so a test can still reach an extension and the host it
    // kept for as long as the builder lives. The index is the order of creation, not the start
    // order.
    instances.push_back(ext);
    return std::shared_ptr<extension::Extension>(ext);
  }
  std::shared_ptr<component::Factory> Factory(const component::Type&) const override { return nullptr; }

  std::map<std::string, Behaviour> behaviours;
  std::map<std::string, Error> fail;
  std::set<std::string> nil;
  // Mutable because Create is const in the builder contract but still has to record what it was
  // asked for and what it made.
  mutable std::vector<extension::Settings> created;
  mutable std::vector<std::shared_ptr<TestExtension>> instances;

 private:
  Journal& j_;
};

// Everything one test needs, built fresh for each use. Members are initialized in declaration
// order, so the journal has to come before the builder that takes a reference to it. The
// reporter's callback captures this, so a fixture must stay where it was constructed and outlive
// the reporter's use.
struct Fixture {
  Journal j;
  std::shared_ptr<FakeBuilder> builder = std::make_shared<FakeBuilder>(j);
  std::shared_ptr<log::ObservedLogs> logs;
  Settings settings;
  std::vector<std::string> statuses;  // "id Status" of every accepted event
  std::shared_ptr<status::Reporter> reporter;

  Fixture() {
    // Observing from the debug level up keeps informational and error entries alike available to
    // the log assertions.
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs = observed;
    settings.Telemetry.Logger = log::Logger(core);
    settings.BuildInfo = {"kescol", "test build", "1.2.3"};
    settings.Extensions = builder;
    reporter = status::NewReporter(
        [this](const cs::InstanceIDPtr& id, const cs::EventPtr& ev) {
          statuses.push_back(id->ComponentID().String() + " " + std::string(cs::StatusString(ev->Status())));
        },
        nullptr);
  }
  // Parses each text into an ID, so "n/1" becomes type n with name 1, and keeps order and
  // duplicates as given. EXPECT_OK is used because the fatal ASSERT form needs a function
  // returning void. The result is handed back unchecked, since several tests want New to fail.
  Result<std::shared_ptr<Extensions>> Make(std::vector<std::string> ids) {
    Config cfg;
    for (const auto& id : ids) {
      component::ID parsed;
      EXPECT_OK(parsed.UnmarshalText(id));
      cfg.push_back(parsed);
    }
    return New(Context::Background(), settings, cfg, {WithReporter(reporter)});
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : logs->All()) out.push_back(e.entry.message);
    return out;
  }
};

TEST(ExtensionsTest, NoExtensions) {
  Fixture f;
  auto exts = f.Make({});
  ASSERT_OK(exts);
  auto& e = **exts;
  EXPECT_OK(e.Start(Context::Background(), nullptr));
  EXPECT_OK(e.NotifyPipelineReady());
  EXPECT_OK(e.NotifyConfig(Context::Background(), confmap::Conf()));
  EXPECT_OK(e.NotifyPipelineNotReady());
  EXPECT_OK(e.Shutdown(Context::Background()));
  // Start and Shutdown log their opening message even with nothing to manage, while the
  // notifications between them log nothing.
  EXPECT_THAT(f.Messages(), ElementsAre("Starting extensions...", "Stopping extensions..."));
  EXPECT_TRUE(e.GetExtensions().empty());
}

TEST(ExtensionsTest, DependenciesOrderStartAndShutdown) {
  Fixture f;
  f.builder->behaviours["b"].deps = {MustNewID("a")};
  // The repeated b checks that a duplicate dependency neither fails the sort nor changes the
  // order. From configuration order d, b, c, a, only c and a are free at first, so they start in
  // that order; a then releases b, and b together with c releases d.
  f.builder->behaviours["d"].deps = {MustNewID("b"), MustNewID("c"), MustNewID("b")};
  auto exts = f.Make({"d", "b", "c", "a"});
  ASSERT_OK(exts) << exts.error().Message();
  ASSERT_OK((*exts)->Start(Context::Background(), nullptr));
  ASSERT_OK((*exts)->Shutdown(Context::Background()));
  // d after b and c, b after a; unrelated extensions keep configuration order.
  EXPECT_THAT(f.j.lines, ElementsAre("start c", "start a", "start b", "start d", "shutdown d", "shutdown b",
                                     "shutdown a", "shutdown c"));
}

// Each case gives the configured IDs, their dependencies and the full expected message. Arrows in
// a reported cycle run from a dependency to its dependent: with y needing x, z needing y and x
// needing z, the path is x -> y -> z -> x. It begins with the member of the ring configured first,
// so swapping a and b turns the path round, and "free" is left out because it is not on the ring.
TEST(ExtensionsTest, OrderingFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::map<std::string, std::vector<std::string>> deps;
    std::string want;
  };
  const std::string cycle = "unable to order extensions by dependencies, cycle found ";
  const std::string cause = ": no topological order exists: cyclic components";
  const std::vector<Case> cases = {
      {"missing dependency",
       {"a", "b"},
       {{"b", {"a", "c"}}},
       "unable to find extension c on which extension b depends"},
      {"two depend on each other", {"a", "b"}, {{"a", {"b"}}, {"b", {"a"}}}, cycle + "[a -> b -> a]" + cause},
      {"listed the other way round", {"b", "a"}, {{"a", {"b"}}, {"b", {"a"}}}, cycle + "[b -> a -> b]" + cause},
      {"three in a ring behind a free one",
       {"free", "x", "y", "z"},
       {{"y", {"x"}}, {"z", {"y"}}, {"x", {"z", "free"}}},
       cycle + "[x -> y -> z -> x]" + cause},
      {"depends on itself", {"self/1"}, {{"self/1", {"self/1"}}}, cycle + "[self/1 -> self/1]" + cause},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps dependencies and journal lines of one case from leaking into
    // the next.
    Fixture f;
    for (const auto& [id, deps] : c.deps) {
      for (const auto& d : deps) {
        component::ID parsed;
        ASSERT_OK(parsed.UnmarshalText(d));
        f.builder->behaviours[id].deps.push_back(parsed);
      }
    }
    auto exts = f.Make(c.ids);
    ASSERT_FALSE(exts.ok()) << c.name;
    EXPECT_EQ(exts.error().Message(), c.want) << c.name;
    // The missing dependency is found outside the sort and does not wrap the cyclic error, so only
    // messages with the cycle prefix are checked for it.
    if (c.want.starts_with(cycle)) {
      EXPECT_TRUE(errors::Is(exts.error(), ErrCyclicDependencies()));
    }
    EXPECT_TRUE(f.j.lines.empty());  // nothing was started or shut down
  }
}

TEST(ExtensionsTest, CreationFailures) {
  Fixture f;
  Error boom = NewError("boom");
  f.builder->fail["b"] = boom;
  auto exts = f.Make({"a", "b", "c"});
  ASSERT_FALSE(exts.ok());
  EXPECT_EQ(exts.error().Message(), "failed to create extension \"b\": boom");
  EXPECT_TRUE(errors::Is(exts.error(), boom));
  EXPECT_EQ(f.builder->created.size(), 2u);  // c was never asked for
  // Extension a was created before b failed, yet it gets no Shutdown call, because it was never
  // started.
  EXPECT_TRUE(f.j.lines.empty());

  Fixture g;
  // The builder reports success here but delivers null, so the manager itself has to produce the
  // error, and there is no cause to wrap.
  g.builder->nil.insert("n/1");
  auto nil = g.Make({"n/1"});
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Message(), "factory for \"n/1\" produced a nil extension");
}

TEST(ExtensionsTest, SettingsGivenToTheBuilder) {
  Fixture f;
  auto exts = f.Make({"health_check/x"});
  ASSERT_OK(exts);
  ASSERT_EQ(f.builder->created.size(), 1u);
  const auto& set = f.builder->created[0];
  EXPECT_EQ(set.ID, component::MustNewIDWithName("health_check", "x"));
  EXPECT_EQ(set.BuildInfo.Version, "1.2.3");
  // Logging through the builder's copy shows that the logger is derived from the fixture's: the
  // entry reaches the same observer and carries exactly the two fields that identify the
  // component, since the call adds none.
  set.Logger.Info("from the extension");
  auto fields = f.logs->All().back().ContextMap();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], (std::pair<std::string, log::Value>{"kescol.component.id", "health_check/x"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, log::Value>{"kescol.component.kind", "extension"}));
}

TEST(ExtensionsTest, IDListedTwiceIsCreatedAndStartedOnce) {
  Fixture f;
  auto exts = f.Make({"a", "b", "a"});
  ASSERT_OK(exts);
  // The builder's count is the telling check. GetExtensions returns a map by ID, which would hold
  // two entries even if a had been created twice.
  EXPECT_EQ(f.builder->created.size(), 2u);
  EXPECT_EQ((*exts)->GetExtensions().size(), 2u);
  ASSERT_OK((*exts)->Start(Context::Background(), nullptr));
  ASSERT_OK((*exts)->Shutdown(Context::Background()));
  EXPECT_THAT(f.j.lines, ElementsAre("start a", "start b", "shutdown b", "shutdown a"));
}

TEST(ExtensionsTest, StartFailureStopsTheStartButNotTheShutdown) {
  Fixture f;
  Error boom = NewError("cannot bind");
  f.builder->behaviours["b"].start_err = boom;
  auto exts = f.Make({"a", "b", "c"});
  ASSERT_OK(exts);
  // Comparing with boom itself, rather than its text, checks that Start returns the extension's
  // error without wrapping it.
  EXPECT_EQ((*exts)->Start(Context::Background(), nullptr), boom);
  EXPECT_THAT(f.statuses, ElementsAre("a StatusStarting", "a StatusOK", "b StatusStarting", "b StatusPermanentError"));
  auto failed = f.logs->FilterMessage("Failed to start extension");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].entry.level, log::Level::kError);
  auto fields = failed[0].ContextMap();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].second, log::Value("b"));
  EXPECT_EQ(fields[2], (std::pair<std::string, log::Value>{"error", "cannot bind"}));
  // Two extensions announce that they are starting, a and b, but only a gets as far as started; c
  // is never reached.
  EXPECT_EQ(f.logs->FilterMessage("Extension started.").size(), 1u);
  EXPECT_EQ(f.logs->FilterMessage("Extension is starting...").size(), 2u);

  // Only the statuses are cleared, so the next status check covers the shutdown alone while the
  // journal still shows the whole run. That journal includes "shutdown c", although c was never
  // started.
  f.statuses.clear();
  EXPECT_OK((*exts)->Shutdown(Context::Background()));
  EXPECT_THAT(f.j.lines, ElementsAre("start a", "start b", "shutdown c", "shutdown b", "shutdown a"));
  // c never started: its machine rejects Stopping; b and a stop.
  EXPECT_THAT(f.statuses, ElementsAre("b StatusStopping", "b StatusStopped", "a StatusStopping", "a StatusStopped"));
}

TEST(ExtensionsTest, ShutdownFailuresAreJoinedInReverseStartOrder) {
  Fixture f;
  f.builder->behaviours["a"].shutdown_err = NewError("a failed");
  f.builder->behaviours["c"].shutdown_err = NewError("c failed");
  auto exts = f.Make({"a", "b", "c"});
  ASSERT_OK(exts);
  ASSERT_OK((*exts)->Start(Context::Background(), nullptr));
  f.statuses.clear();
  // The failure of c does not stop the walk: b and a are still shut down. The success of b in
  // between adds nothing to the joined text, and each failing extension ends in a permanent error
  // instead of stopped.
  EXPECT_EQ((*exts)->Shutdown(Context::Background()).Message(), "c failed; a failed");
  EXPECT_THAT(f.statuses, ElementsAre("c StatusStopping", "c StatusPermanentError", "b StatusStopping",
                                      "b StatusStopped", "a StatusStopping", "a StatusPermanentError"));
}

TEST(ExtensionsTest, PipelineNotifications) {
  Fixture f;
  f.builder->behaviours["b"].ready_err = NewError("not yet");
  f.builder->behaviours["a"].not_ready_err = NewError("a refuses");
  f.builder->behaviours["c"].not_ready_err = NewError("c refuses");
  // Placed between a and b, w has to be passed over in both directions of notification without
  // ending the walk.
  f.builder->behaviours["w"].config_watcher = true;  // no pipeline watcher
  auto exts = f.Make({"a", "w", "b", "c"});
  ASSERT_OK(exts);
  Error ready = (*exts)->NotifyPipelineReady();
  EXPECT_EQ(ready.Message(), "failed to notify extension \"b\": not yet");
  EXPECT_TRUE(errors::Is(ready, f.builder->behaviours["b"].ready_err));
  EXPECT_EQ((*exts)->NotifyPipelineNotReady().Message(), "a refuses; c refuses");
  // No "ready c" appears because Ready ends at b's failure, while NotReady goes on past a's
  // refusal and reaches c. The manager was never started, so these calls don't depend on Start.
  EXPECT_THAT(f.j.lines, ElementsAre("ready a", "ready b", "notready a", "notready b", "notready c"));
}

TEST(ExtensionsTest, ConfigNotifications) {
  Fixture f;
  f.builder->behaviours["cfg"].config_watcher = true;
  f.builder->behaviours["both"].snapshot_watcher = true;
  f.builder->behaviours["both"].config_err = NewError("snapshot refused");
  // Three kinds side by side: cfg watches configurations, both watches snapshots as well, and
  // plain watches neither and so never appears in the journal.
  auto exts = f.Make({"cfg", "both", "plain"});
  ASSERT_OK(exts);
  auto& e = **exts;
  EXPECT_OK(e.NotifyConfig(Context::Background(), std::nullopt));
  EXPECT_OK(e.NotifyConfigSnapshot(Context::Background(), std::nullopt));
  EXPECT_TRUE(f.j.lines.empty());

  auto yaml = confmap::ParseYAML("a: 1\nb: {c: 2}\n");
  ASSERT_OK(yaml);
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*yaml);
  // A plain configuration is delivered as a snapshot, so the snapshot watcher is reached from this
  // entry point too, and its refusal comes back as the result.
  EXPECT_EQ(e.NotifyConfig(Context::Background(), conf).Message(), "snapshot refused");
  EXPECT_THAT(f.j.lines, ElementsAre("config cfg 2", "snapshot both"));

  f.j.lines.clear();
  // An Error is true when it is set, so this expects the refusal of both, not success. Passing
  // conf twice fills the effective and the unexpanded part; cfg receives the former.
  EXPECT_TRUE(e.NotifyConfigSnapshot(Context::Background(), ec::NewConfigSnapshot(conf, conf)));
  EXPECT_THAT(f.j.lines, ElementsAre("config cfg 2", "snapshot both unexpanded"));
  f.j.lines.clear();
  // A snapshot without an effective configuration reaches only the snapshot watchers.
  (void)e.NotifyConfigSnapshot(Context::Background(), ec::NewConfigSnapshot(std::nullopt, conf));
  EXPECT_THAT(f.j.lines, ElementsAre("snapshot both unexpanded"));
}

TEST(ExtensionsTest, StatusChangesReachTheWatchers) {
  Fixture f;
  f.builder->behaviours["b"].config_watcher = true;
  auto exts = f.Make({"c", "b", "a"});
  ASSERT_OK(exts);
  // The source is a receiver, not one of the manager's extensions: events from any component are
  // forwarded. Watchers c and a get it in start order, and b is skipped because its class has no
  // status contract.
  auto id = cs::NewInstanceID(MustNewID("otlp"), component::KindReceiver);
  (*exts)->NotifyComponentStatusChange(id, cs::NewEvent(cs::StatusOK));
  EXPECT_THAT(f.j.lines, ElementsAre("status c otlp StatusOK", "status a otlp StatusOK"));
}

// A host with every capability.
class FullHost final : public component::Host,
                       public hc::ModuleInfo,
                       public hc::ExposeExporters,
                       public hc::ComponentFactory,
                       public hc::ZPages {
 public:
  // The answers are fixed and easy to recognize, so a test can tell that the wrapper forwarded a
  // call and did not make up an answer of its own.
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return exts; }
  hc::moduleinfo::ModuleInfos GetModuleInfos() const override {
    hc::moduleinfo::ModuleInfos m;
    m.Receiver[component::MustNewType("otlp")] = {"kescol/receiver/otlp v1"};
    return m;
  }
  hc::ExportersBySignal GetExporters() const override { return {{pipeline::SignalLogs, {}}}; }
  std::shared_ptr<component::Factory> GetFactory(component::Kind kind, const component::Type&) const override {
    // Decides by kind alone and ignores the type, so a non-null answer shows that the wrapper
    // passed the kind on.
    return kind == component::KindExtension ? factory : nullptr;
  }
  void RegisterZPages(hc::ZPagesMux&, std::string_view prefix) override { registered = std::string(prefix); }
  std::map<component::ID, std::shared_ptr<component::Component>> exts;
  std::shared_ptr<component::Factory> factory;
  std::string registered;
};

// Offers no optional capability. The wrapper still presents each of them and has to answer with
// null or empty values when the host behind it cannot.
class BareHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
};

class NullMux final : public hc::ZPagesMux {
 public:
  void Handle(std::string, hc::ZPagesHandler) override {}
};

TEST(ExtensionsTest, HostWrapper) {
  Fixture f;
  auto exts = f.Make({"a"});
  ASSERT_OK(exts);
  auto full = std::make_shared<FullHost>();
  // Only the pointer of this factory is compared. Its create function returns an error, so a test
  // that came to use it would fail visibly.
  full->factory = extension::NewFactory(
      component::MustNewType("a"), [] { return component::ConfigPtr(); },
      [](const Context&, const extension::Settings&, const component::ConfigPtr&) {
        return Result<std::shared_ptr<extension::Extension>>(NewError("unused"));
      },
      component::StabilityLevelBeta);
  // Gives the host shared ownership of the extension, which in turn keeps the wrapper in host_.
  // This closes the ring that would leak if the wrapper owned the host.
  full->exts = (*exts)->GetExtensions();
  ASSERT_OK((*exts)->Start(Context::Background(), full));
  // This is the manager's wrapper, not the full host itself, so the casts below test what the
  // wrapper offers.
  auto host = f.builder->instances[0]->host_;
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->GetExtensions().size(), 1u);
  const auto* mi = dynamic_cast<const hc::ModuleInfo*>(host.get());
  ASSERT_NE(mi, nullptr);
  EXPECT_EQ(mi->GetModuleInfos().Receiver.at(component::MustNewType("otlp")).BuilderRef, "kescol/receiver/otlp v1");
  EXPECT_EQ(dynamic_cast<const hc::ExposeExporters*>(host.get())->GetExporters().size(), 1u);
  const auto* cf = dynamic_cast<const hc::ComponentFactory*>(host.get());
  EXPECT_EQ(cf->GetFactory(component::KindExtension, component::MustNewType("a")), full->factory);
  NullMux mux;
  dynamic_cast<hc::ZPages*>(host.get())->RegisterZPages(mux, "/debug");
  EXPECT_EQ(full->registered, "/debug");
  // The wrapper reports the extension's own status changes under its instance ID.
  cs::ReportStatus(host, cs::NewRecoverableErrorEvent(NewError("flaky")));
  EXPECT_EQ(f.statuses.back(), "a StatusRecoverableError");
  ASSERT_OK((*exts)->Shutdown(Context::Background()));

  Fixture g;
  auto bare_exts = g.Make({"a"});
  ASSERT_OK(bare_exts);
  auto bare_host = std::make_shared<BareHost>();
  ASSERT_OK((*bare_exts)->Start(Context::Background(), bare_host));
  auto bare = g.builder->instances[0]->host_;
  // The cast succeeds although BareHost is no ComponentFactory, because the wrapper implements the
  // contract itself; a null factory is how it reports that the host has none.
  EXPECT_EQ(dynamic_cast<const hc::ComponentFactory*>(bare.get())
                ->GetFactory(component::KindExtension, component::MustNewType("a")),
            nullptr);
  EXPECT_TRUE(dynamic_cast<const hc::ModuleInfo*>(bare.get())->GetModuleInfos().Receiver.empty());
  EXPECT_TRUE(dynamic_cast<const hc::ExposeExporters*>(bare.get())->GetExporters().empty());
  dynamic_cast<hc::ZPages*>(bare.get())->RegisterZPages(mux, "/debug");  // nothing to forward to

  // The wrapper does not keep the host alive: the host owns the extensions, which keep the wrapper.
  std::weak_ptr<FullHost> weak = full;
  // Drops the last owner of the host while the local host variable still holds the wrapper. The
  // wrapper must then notice that its target is gone and return an empty map.
  full.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(host->GetExtensions().empty());
}

class FakeRequest final : public hc::ZPagesRequest {
 public:
  explicit FakeRequest(std::map<std::string, std::string> q) : q_(std::move(q)) {}
  std::string QueryValue(std::string_view key) const override {
    auto it = q_.find(std::string(key));
    // A missing parameter reads as empty text, as the request contract says, so the page cannot
    // tell it from one given without a value.
    return it == q_.end() ? "" : it->second;
  }

 private:
  std::map<std::string, std::string> q_;
};

class FakeWriter final : public hc::ZPagesResponseWriter {
 public:
  void SetHeader(std::string_view k, std::string_view v) override { headers[std::string(k)] = std::string(v); }
  // Returns the same stream on each call, so successive writes add up to one page that the test
  // reads at the end.
  std::ostream& Body() override { return body; }
  std::map<std::string, std::string> headers;
  std::ostringstream body;
};

TEST(ExtensionsTest, ExtensionsPage) {
  Fixture f;
  // Makes the two orders differ: zpages has to start first, whereas by name health_check comes
  // first. Without this dependency the position check below would pass even if the page listed
  // extensions in start order.
  f.builder->behaviours["health_check"].deps = {MustNewID("zpages")};
  auto exts = f.Make({"health_check", "zpages"});
  ASSERT_OK(exts);
  FakeWriter w;
  (*exts)->HandleZPages(w, FakeRequest({}));
  EXPECT_EQ(w.headers["Content-Type"], "text/html; charset=utf-8");
  const std::string page = w.body.str();
  EXPECT_THAT(page, ::testing::HasSubstr("<title>Extensions</title>"));
  const auto hc_pos = page.find(">health_check</a>");
  const auto zp_pos = page.find(">zpages</a>");
  ASSERT_NE(hc_pos, std::string::npos);
  ASSERT_NE(zp_pos, std::string::npos);
  EXPECT_LT(hc_pos, zp_pos);  // sorted by name, not by start order
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<h6>")));
  EXPECT_THAT(page, ::testing::EndsWith("</body>\n</html>\n"));

  FakeWriter named;
  (*exts)->HandleZPages(named, FakeRequest(std::map<std::string, std::string>{{"zextensionname", "<not configured>"}}));
  // The heading repeats the parameter even though no such extension is configured, with its angle
  // brackets escaped. Including the closing body tag in the match fixes its place at the end of
  // the page.
  EXPECT_THAT(named.body.str(), ::testing::HasSubstr("<h6>&lt;not configured&gt;</h6>\n</body>"));
}

}  // namespace
}  // namespace kes::service::extensions

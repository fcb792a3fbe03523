/*
 * Runs a real Service on small test components and checks what happened through what they leave
 * behind: a journal of lifecycle lines, observed log entries and returned error texts. The fixture
 * fills Settings and Config with one traces pipeline and one extension; a test changes these,
 * calls New through MustNew or directly, and mostly goes on to Start and Shutdown. World is the
 * state shared by the components, the telemetry shutdown hooks and the test, so one journal shows
 * the order across all of them. Errors are injected by setting fields of World, the telemetry
 * probe or the fixture before the step that reads them. Components and hooks keep plain references
 * to these objects, so a service has to be gone before the fixture is.
 */
#include "core/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/component/componentstatus/componentstatus.h"
#include "core/confmap/yaml.h"
#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"
#include "core/internal/telemetrysdk/sdkprometheus/promtest.h"
#include "core/service/internal/testcomponents/testcomponents.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service {
namespace {

namespace cs = componentstatus;
namespace ec = extensioncapabilities;
using component::MustNewID;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- what the test components did, in order ----------------------------------------------------

class Journal {
 public:
  // Locks because lines can come from another thread than the test's: a status report made on its
  // own thread ends here through the extension's watcher.
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a caller can walk it while components go on writing.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines that start with prefix, in order.
  std::vector<std::string> With(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      // Searching backwards from position 0 can match at index 0 alone, which makes this a
      // starts-with test. "start" finds "start receiver rcv" but not "status rcv StatusOK", and
      // "ready" does not find "notready ext". A component prefix also finds longer IDs: "shutdown
      // receiver rcv" matches the line of rcv/2 as well.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// How a component with a given ID text behaves.
struct Behaviour {
  // An empty Error means success, so a default Behaviour starts and stops without failing.
  Error start_err, shutdown_err;
};

// Passed by reference or pointer into the factories and every test component. It holds both what
// the test prescribes (behaviours) and what the components leave for it (journal, hosts, nexts).
struct World {
  Journal journal;
  std::map<std::string, Behaviour> behaviours;
  // The hosts the components were started with, by ID text.
  std::map<std::string, std::shared_ptr<component::Host>> hosts;
  // The next consumer of every test receiver, by ID text.
  std::map<std::string, std::shared_ptr<consumer::Traces>> nexts;
  // Guards the three maps; the journal has its own lock. It is not recursive, so code that holds
  // it must not call Of, KeepHost or Host. Adding to the journal while holding it is fine, and the
  // receiver factory does so through the Lifecycle constructor.
  std::mutex mu;

  // Returns by value, so the result stays valid once the lock is released. An ID without an entry
  // gets the default and succeeds, so a test lists only the components that should fail.
  Behaviour Of(const std::string& id) {
    std::lock_guard lk(mu);
    return behaviours.count(id) ? behaviours.at(id) : Behaviour{};
  }
  // A later start under the same ID replaces the entry, so after a receiver is rebuilt Host gives
  // the host of its newest instance.
  void KeepHost(const std::string& id, std::shared_ptr<component::Host> h) {
    std::lock_guard lk(mu);
    hosts[id] = std::move(h);
  }
  // Null means that no component with this ID was started; callers assert on it before they report
  // a status through the host.
  std::shared_ptr<component::Host> Host(const std::string& id) {
    std::lock_guard lk(mu);
    return hosts.count(id) ? hosts.at(id) : nullptr;
  }
};

// The lifecycle every test component shares: it writes "<verb> <kind> <id>" into the journal.
class Lifecycle {
 public:
  // The body reads the members, not the parameters, because the parameters have been moved from by
  // then. Creation is journalled here, so building a pipeline graph leaves "create" lines even
  // when nothing is started.
  Lifecycle(World& w, std::string kind, std::string id) : w_(w), kind_(std::move(kind)), id_(std::move(id)) {
    w_.journal.Add("create " + kind_ + " " + id_);
  }
  // The line is written before the error is looked up, so a start that fails still shows in the
  // journal. StartFailures depends on this to see which component was tried last.
  Error DoStart(const std::shared_ptr<component::Host>& host) {
    w_.journal.Add("start " + kind_ + " " + id_);
    w_.KeepHost(id_, host);
    return w_.Of(id_).start_err;
  }
  // Like DoStart, it records the call first and then returns the injected error, so a stuck
  // component still counts as having been told to stop.
  Error DoShutdown() {
    w_.journal.Add("shutdown " + kind_ + " " + id_);
    return w_.Of(id_).shutdown_err;
  }

 protected:
  World& w_;
  std::string kind_, id_;
};

// Produces no data itself. The consumer it would feed is kept in World::nexts by the factory, and
// a test pushes traces into that consumer directly.
class TestReceiver final : public receiver::Traces, public Lifecycle {
 public:
  using Lifecycle::Lifecycle;
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
};

// Hands the traces on in the same call and returns the next consumer's error unchanged.
class TestProcessor final : public processor::Traces, public Lifecycle {
 public:
  TestProcessor(World& w, std::string id, std::shared_ptr<consumer::Traces> next)
      : Lifecycle(w, "processor", std::move(id)), next_(std::move(next)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
  consumer::Capabilities Capabilities() const override { return {false}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return next_->ConsumeTraces(ctx, td); }

 private:
  std::shared_ptr<consumer::Traces> next_;
};

// Accepts traces and drops them. A test that has to look at delivered data configures the example
// exporter instead.
class TestExporter final : public exporter::Traces, public Lifecycle {
 public:
  using Lifecycle::Lifecycle;
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
  consumer::Capabilities Capabilities() const override { return {false}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) override { return Error(); }
};

// An extension that watches pipelines, configuration and component status.
class TestExtension final : public extension::Extension,
                            public Lifecycle,
                            public ec::PipelineWatcher,
                            public ec::ConfigWatcher,
                            public cs::Watcher {
 public:
  TestExtension(World& w, std::string id) : Lifecycle(w, "extension", std::move(id)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
  Error Ready() override {
    w_.journal.Add("ready " + id_);
    return Error();
  }
  Error NotReady() override {
    w_.journal.Add("notready " + id_);
    return Error();
  }
  // Journals the number of keys, not their content, which is enough to tell which configuration
  // arrived: receivers with an empty rcv and exporters with an empty exp give "config ext 2 keys".
  Error NotifyConfig(const Context&, const confmap::Conf& conf) override {
    w_.journal.Add("config " + id_ + " " + std::to_string(conf.AllKeys().size()) + " keys");
    return Error();
  }
  // These lines fall between the lifecycle lines of the components, so tests that compare a whole
  // sequence first drop everything that starts with "status".
  void ComponentStatusChanged(const cs::InstanceIDPtr& src, const cs::EventPtr& ev) override {
    w_.journal.Add("status " + src->ComponentID().String() + " " + std::string(cs::StatusString(ev->Status())));
  }
};

// A configuration record without keys; `bad: true` fails its validation.
struct EmptyConfig {
  bool Bad = false;
  template <class V>
  void Visit(V& v) {
    // Left out when false, so a default record writes no keys at all, while `bad: true` is written
    // back.
    v("bad", Bad, confmap::kOmitEmpty);
  }
  // Decoding accepts `bad: true`; the failure appears only when the configuration is validated or
  // when the extension factory looks at the flag.
  Error Validate() const { return Bad ? NewError("bad configuration") : Error(); }
};
// Makes a separate record on each call, and also serves as the default-configuration function of
// every test factory.
component::ConfigPtr NewEmptyConfig() { return confmap::NewConfig(EmptyConfig{}); }

// ---- the telemetry factory the tests watch -------------------------------------------------------

struct TelemetryProbe {
  // The shutdown hooks write through this pointer. Assigning a fresh TelemetryProbe sets it back
  // to null, so it has to be set again before a service is built.
  World* world = nullptr;
  // Set by Factory and replaced on each call, so it shows the entries of the logger belonging to
  // the newest factory.
  std::shared_ptr<log::ObservedLogs> logs;
  // Read when the service makes the call, not when the factory is built, so a test can set them
  // after Factory() has run.
  Error resource_err, logger_err, meter_err, tracer_err;
  Error logger_shutdown_err, meter_shutdown_err, tracer_shutdown_err;
  int calls = 0;
  // The message of the last entry logged when each shutdown ran.
  std::map<std::string, std::string> last_entry_at_shutdown;

  // Needs logs to be set, that is, Factory() to have been called. The result is empty when nothing
  // was logged.
  std::string LastMessage() const {
    auto all = logs->All();
    return all.empty() ? "" : all.back().entry.message;
  }

  // The callbacks capture this probe's address, so the probe must outlive the factory and any
  // service built from it. Assigning over the probe keeps the address valid. The observer core is
  // captured by value, which ties each factory's logger to its own list of entries.
  std::shared_ptr<const servicetelemetry::Factory> Factory() {
    namespace st = servicetelemetry;
    auto obs = log::NewObserver(log::Level::kDebug);
    logs = obs.second;
    auto core = obs.first;
    return st::NewFactory(
        NewEmptyConfig,
        {st::WithCreateResource([this](const Context&, const st::Settings& set,
                                       const component::Config&) -> Result<st::ResourcePtr> {
           ++calls;
           // The resource is the first thing created, so the settings cannot carry one yet; the
           // logger call below expects it to be there.
           EXPECT_EQ(set.Resource, nullptr);
           if (resource_err) return resource_err;
           auto r = pcommon::NewResource();
           r.Attributes().PutStr("service.name", "kescol");
           return st::ResourcePtr(std::make_shared<const pcommon::OwnedResource>(std::move(r)));
         }),
         st::WithCreateLogger([this, core](const Context&, const st::LoggerSettings& set,
                                           const component::Config&) -> Result<st::LoggerResult> {
           ++calls;
           EXPECT_NE(set.Resource, nullptr);
           // The fixture leaves Settings::BuildZapLogger unset, so this holds because the service
           // fills in the default builder before it calls the factory.
           EXPECT_TRUE(set.BuildZapLogger);
           if (logger_err) return logger_err;
           return st::LoggerResult{log::Logger(core), [this](const Context&) {
                                     // Keeping the last message at the moment of shutdown lets a
                                     // test prove that something was logged before telemetry
                                     // stopped, which the finished log alone could not show.
                                     last_entry_at_shutdown["logger"] = LastMessage();
                                     world->journal.Add("telemetry logger shutdown");
                                     return logger_shutdown_err;
                                   }};
         }),
         st::WithCreateMeterProvider([this](const Context&, const st::MeterSettings& set, const component::Config&)
                                         -> Result<std::shared_ptr<st::MeterProvider>> {
           ++calls;
           EXPECT_TRUE(set.DefaultViews);
           // A failing creation returns before its provider and hook exist, so a cleanup after it
           // has no "telemetry meter shutdown" line. The tracer provider below works the same way.
           if (meter_err) return meter_err;
           return st::NewNoopMeterProvider([this](const Context&) {
             last_entry_at_shutdown["meter"] = LastMessage();
             world->journal.Add("telemetry meter shutdown");
             return meter_shutdown_err;
           });
         }),
         st::WithCreateTracerProvider([this](const Context&, const st::TracerSettings&, const component::Config&)
                                          -> Result<std::shared_ptr<st::TracerProvider>> {
           ++calls;
           if (tracer_err) return tracer_err;
           return st::NewNoopTracerProvider([this](const Context&) {
             last_entry_at_shutdown["tracer"] = LastMessage();
             world->journal.Add("telemetry tracer shutdown");
             return tracer_shutdown_err;
           });
         })});
  }
};

// ---- fixture -------------------------------------------------------------------------------

const component::Type kRcv = component::MustNewType("rcv");
const component::Type kProc = component::MustNewType("proc");
const component::Type kExp = component::MustNewType("exp");
const component::Type kExt = component::MustNewType("ext");

// Services are locals of the test bodies, so they are destroyed before world and probe, which
// their components and hooks still refer to.
class ServiceTest : public ::testing::Test {
 public:
  World world;
  TelemetryProbe probe;
  Settings set;
  Config cfg;
  Error extension_create_err;

  // Can be called again inside a test: it assigns the factories, configurations and the traces
  // pipeline by key, which undoes changes to those entries. It does not reset the journal, the
  // behaviours, the probe's errors or extension_create_err; a loop over cases has to do that
  // itself.
  void SetUp() override {
    probe.world = &world;
    set.BuildInfo = {"kescol", "test collector", "1.2.3"};
    set.TelemetryFactory = probe.Factory();
    World* w = &world;
    set.ReceiversFactories[kRcv] = receiver::NewFactory(
        kRcv, NewEmptyConfig,
        std::vector<receiver::FactoryOption>{receiver::WithTraces(
            [w](const Context&, const receiver::Settings& s, const component::ConfigPtr&,
                std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<receiver::Traces>> {
              // Components may be created while a test or another component uses the maps, so the
              // write to nexts is locked like the World methods. A rebuilt receiver overwrites its
              // entry.
              std::lock_guard lk(w->mu);
              w->nexts[s.ID.String()] = next;
              return std::shared_ptr<receiver::Traces>(std::make_shared<TestReceiver>(*w, "receiver", s.ID.String()));
            },
            component::StabilityLevelStable)});
    set.ProcessorsFactories[kProc] = processor::NewFactory(
        kProc, NewEmptyConfig,
        std::vector<processor::FactoryOption>{processor::WithTraces(
            [w](const Context&, const processor::Settings& s, const component::ConfigPtr&,
                std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
              return std::shared_ptr<processor::Traces>(std::make_shared<TestProcessor>(*w, s.ID.String(), next));
            },
            component::StabilityLevelStable)});
    set.ExportersFactories[kExp] = exporter::NewFactory(
        kExp, NewEmptyConfig,
        std::vector<exporter::FactoryOption>{exporter::WithTraces(
            [w](const Context&, const exporter::Settings& s,
                const component::ConfigPtr&) -> Result<std::shared_ptr<exporter::Traces>> {
              return std::shared_ptr<exporter::Traces>(std::make_shared<TestExporter>(*w, "exporter", s.ID.String()));
            },
            component::StabilityLevelStable)});
    set.ExtensionsFactories[kExt] = extension::NewFactory(
        kExt, NewEmptyConfig,
        [this](const Context&, const extension::Settings& s,
               const component::ConfigPtr& c) -> Result<std::shared_ptr<extension::Extension>> {
          // Both failures happen at creation, so they show whether extensions were built at all.
          // Validate succeeds with a bad extension record because it does not get here.
          if (extension_create_err) return extension_create_err;
          if (confmap::ConfigAs<EmptyConfig>(*c).Bad) return NewError("extension configuration is bad");
          return std::shared_ptr<extension::Extension>(std::make_shared<TestExtension>(world, s.ID.String()));
        },
        component::StabilityLevelStable);

    // traces: rcv -> proc -> exp, with the extension ext.
    set.ReceiversConfigs[MustNewID("rcv")] = NewEmptyConfig();
    set.ProcessorsConfigs[MustNewID("proc")] = NewEmptyConfig();
    set.ExportersConfigs[MustNewID("exp")] = NewEmptyConfig();
    set.ExtensionsConfigs[MustNewID("ext")] = NewEmptyConfig();
    cfg.Telemetry = NewEmptyConfig();
    cfg.Extensions = {MustNewID("ext")};
    // The three lists are receivers, processors and exporters, in that order; an empty middle list
    // gives a pipeline without processors.
    cfg.Pipelines[pipeline::NewID(pipeline::SignalTraces)] = {
        {MustNewID("rcv")}, {MustNewID("proc")}, {MustNewID("exp")}};
  }

  // A failure is recorded without ending the test and gives null, so each caller follows with
  // ASSERT_NE before using the service.
  std::unique_ptr<Service> MustNew() {
    auto s = New(Context(), set, cfg);
    EXPECT_OK(s) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& e : probe.logs->All()) out.push_back(e.entry.message);
    return out;
  }
};

// Turns success into an empty string, so a comparison with an expected text fails cleanly when no
// error was returned.
std::string Msg(const Error& e) { return e ? e.Message() : ""; }

// ---- New ----------------------------------------------------------------------------------

TEST_F(ServiceTest, NewWithoutTelemetryFactoryCreatesNothing) {
  set.TelemetryFactory = nullptr;
  auto s = New(Context(), set, cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "telemetry factory not provided");
  EXPECT_THAT(world.journal.Lines(), ElementsAre());
}

TEST_F(ServiceTest, NewFailuresBeforeTheLoggerLogNothing) {
  struct Case {
    std::string name;
    // Points at a field of the fixture's probe. It stays valid when the probe is reset in the
    // loop, because assignment replaces the values and not the object.
    Error* err;
    std::string want;
  } cases[] = {
      {"resource", &probe.resource_err, "failed to create resource: boom"},
      {"logger", &probe.logger_err, "failed to create logger: boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the reset clears the previous case's error and logs, then world and the
    // factory are set again, and only then is the new error put in. Setting the error first would
    // lose it.
    probe = TelemetryProbe{};
    probe.world = &world;
    set.TelemetryFactory = probe.Factory();
    *c.err = NewError("boom");
    auto s = New(Context(), set, cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
    // This holds for the logger case too: the observer exists, but the service was given no logger
    // to write to it.
    EXPECT_EQ(probe.logs->Len(), 0u);
    EXPECT_THAT(world.journal.Lines(), ElementsAre());
  }
}

// A failure from the meter provider on: what exists is shut down in order, the error is logged
// before the logger stops, and the shutdown failures join the returned error.
TEST_F(ServiceTest, NewFailuresAfterTheLoggerCleanUp) {
  struct Case {
    std::string name;
    std::function<void(ServiceTest&)> arrange;
    // Compared as a prefix, because the text after "failed to build pipelines: " comes from the
    // graph. The shutdown lines are compared exactly.
    std::string want;
    std::vector<std::string> shutdowns;
    bool extension_created = false;
  } cases[] = {
      {"meter provider",
       [](ServiceTest& t) { t.probe.meter_err = NewError("boom"); },
       "failed to create meter provider: boom",
       {"telemetry logger shutdown"}},
      {"tracer provider",
       [](ServiceTest& t) { t.probe.tracer_err = NewError("boom"); },
       "failed to create tracer provider: boom",
       {"telemetry meter shutdown", "telemetry logger shutdown"}},
      {"undefined pipeline component",
       [](ServiceTest& t) {
         // exp/missing has no entry in ExportersConfigs, so the graph cannot be built. By then all
         // three providers exist, so all three are shut down, in the reverse of their creation
         // order.
         t.cfg.Pipelines[pipeline::NewID(pipeline::SignalTraces)].Exporters.push_back(component::MustNewIDWithName("exp", "missing"));
       },
       "failed to build pipelines: ",
       {"telemetry tracer shutdown", "telemetry meter shutdown", "telemetry logger shutdown"}},
      {"extension factory",
       [](ServiceTest& t) { t.extension_create_err = NewError("no extension today"); },
       "failed to build extensions: failed to create extension \"ext\": no extension today",
       {"telemetry tracer shutdown", "telemetry meter shutdown", "telemetry logger shutdown"}},
      {"shutdown failures joined",
       [](ServiceTest& t) {
         // The tracer provider was never made, so cleanup runs the meter hook and then the logger
         // hook. Their errors follow the original one in that order: "boom; meter stuck; logger
         // stuck".
         t.probe.tracer_err = NewError("boom");
         t.probe.meter_shutdown_err = NewError("meter stuck");
         t.probe.logger_shutdown_err = NewError("logger stuck");
       },
       "failed to create tracer provider: boom; meter stuck; logger stuck",
       {"telemetry meter shutdown", "telemetry logger shutdown"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back the plain pipeline after a case that added an exporter. The probe is reset after
    // this call because SetUp does not clear its errors, and arrange comes last so that nothing
    // wipes what it sets.
    SetUp();
    probe = TelemetryProbe{};
    probe.world = &world;
    set.TelemetryFactory = probe.Factory();
    extension_create_err = Error();
    world.journal.Clear();
    c.arrange(*this);

    auto s = New(Context(), set, cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().Message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(world.journal.With("telemetry"), c.shutdowns);
    // Nothing was started, and no extension exists after a pipeline failure.
    EXPECT_THAT(world.journal.With("start"), ElementsAre());
    if (c.name == "undefined pipeline component") {
      // Shows that extensions are built after the pipeline graph.
      EXPECT_THAT(world.journal.With("create extension"), ElementsAre());
    }
    auto logged = probe.logs->FilterMessage("error found during service initialization");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].entry.level, log::Level::kError);
    // The entry was already the newest when the logger's hook ran, so the error was written while
    // the logger still worked.
    EXPECT_EQ(probe.last_entry_at_shutdown["logger"], "error found during service initialization");
  }
}

// ---- Start and Shutdown ------------------------------------------------------------------------

TEST_F(ServiceTest, StartAndShutdownInDependencyOrder) {
  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(world.journal.With("start"), ElementsAre());

  ASSERT_OK(s->Start(Context()));
  // Each consumer starts before whatever feeds it, so data from a receiver finds its processor and
  // exporter running. Extensions come before the pipelines.
  EXPECT_THAT(world.journal.With("start"),
              ElementsAre("start extension ext", "start exporter exp", "start processor proc", "start receiver rcv"));
  EXPECT_THAT(world.journal.With("ready"), ElementsAre("ready ext"));
  // No snapshot and no collector configuration: no configuration is offered.
  EXPECT_THAT(world.journal.With("config"), ElementsAre());

  // The name comes from the first field of BuildInfo and the Version field from its third, both
  // set in the fixture.
  auto starting = probe.logs->FilterMessage("Starting kescol...");
  ASSERT_EQ(starting.size(), 1u);
  auto fields = starting[0].ContextMap();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "Version");
  EXPECT_EQ(fields[0].second, log::Value("1.2.3"));
  EXPECT_EQ(fields[1].first, "NumCPU");
  ASSERT_NE(fields[1].second.Get<int64_t>(), nullptr);
  EXPECT_GE(*fields[1].second.Get<int64_t>(), 1);
  EXPECT_EQ(Messages().back(), "Everything is ready. Begin running and processing data.");

  // Every pipeline component went through Starting and OK; the extension watched it.
  EXPECT_THAT(world.journal.With("status exp"), ElementsAre("status exp StatusStarting", "status exp StatusOK"));

  // Drops the lines of creation and start, so the sequence checked below is that of Shutdown
  // alone.
  world.journal.Clear();
  ASSERT_OK(s->Shutdown(Context()));
  EXPECT_THAT(world.journal.Lines(),
              ::testing::IsSupersetOf({"notready ext", "shutdown receiver rcv", "shutdown processor proc",
                                       "shutdown exporter exp", "shutdown extension ext"}));
  std::vector<std::string> order;
  for (auto& l : world.journal.Lines()) {
    if (l.rfind("status", 0) != 0) order.push_back(l);
  }
  // The reverse of the start order: receivers stop first, so nothing new enters while the later
  // stages stop. Telemetry goes last because the steps before it still log.
  EXPECT_THAT(order, ElementsAre("notready ext", "shutdown receiver rcv", "shutdown processor proc",
                                 "shutdown exporter exp", "shutdown extension ext", "telemetry tracer shutdown",
                                 "telemetry meter shutdown", "telemetry logger shutdown"));
  // The tracer provider is the first telemetry part to stop, so finding the closing message here
  // means it was logged before any of them went down.
  EXPECT_EQ(probe.last_entry_at_shutdown["tracer"], "Shutdown complete.");
  EXPECT_EQ(probe.last_entry_at_shutdown["logger"], "Shutdown complete.");
  EXPECT_THAT(Messages(), ::testing::Contains("Starting shutdown..."));
}

TEST_F(ServiceTest, StartFailures) {
  struct Case {
    std::string failing;
    std::string want;
    std::vector<std::string> started;
  } cases[] = {
      {"ext", "failed to start extensions: boom", {"start extension ext"}},
      {"exp", "cannot start pipelines: failed to start \"exp\" exporter: boom",
       {"start extension ext", "start exporter exp"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.failing);
    world.journal.Clear();
    // Replaces the whole map, so the previous case's component no longer fails.
    world.behaviours = {{c.failing, Behaviour{NewError("boom"), {}}}};
    auto s = MustNew();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Msg(s->Start(Context())), c.want);
    // With exp failing, the extension and the exporter appear but the processor and the receiver
    // do not: Start stops at the first failure.
    EXPECT_EQ(world.journal.With("start"), c.started);
    EXPECT_THAT(world.journal.With("ready"), ElementsAre());
    // The collector shuts a service down after a failed start: every component is told.
    EXPECT_OK(s->Shutdown(Context()));
    // The four are rcv, proc, exp and ext, although at most two were started, so a component must
    // accept Shutdown without a Start. The telemetry lines do not count, as they begin with
    // "telemetry".
    EXPECT_EQ(world.journal.With("shutdown").size(), 4u);
  }
}

TEST_F(ServiceTest, ShutdownJoinsFailuresAndStillStopsTelemetry) {
  world.behaviours = {{"proc", Behaviour{{}, NewError("proc stuck")}}, {"ext", Behaviour{{}, NewError("ext stuck")}}};
  probe.meter_shutdown_err = NewError("meter stuck");
  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Start(Context()));
  // The failures stand in the order of the steps, each with its own prefix. The tracer provider
  // and the logger stopped without error and add nothing.
  EXPECT_EQ(Msg(s->Shutdown(Context())),
            "failed to shutdown pipelines: proc stuck; failed to shutdown extensions: ext stuck; "
            "failed to shutdown meter provider: meter stuck");
  EXPECT_THAT(world.journal.With("telemetry"),
              ElementsAre("telemetry tracer shutdown", "telemetry meter shutdown", "telemetry logger shutdown"));
}

TEST_F(ServiceTest, CollectorConfigurationIsOfferedAsSnapshot) {
  auto v = confmap::ParseYAML("receivers: {rcv: {}}\nexporters: {exp: {}}\n");
  ASSERT_OK(v);
  // ConfigSnapshot stays unset, so the service makes the snapshot from this configuration.
  set.CollectorConf = confmap::Conf::NewFromStringMap(*v);
  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Start(Context()));
  EXPECT_THAT(world.journal.With("config"), ElementsAre("config ext 2 keys"));
  std::vector<std::string> order;
  for (auto& l : world.journal.Lines()) {
    if (l.rfind("status", 0) != 0) order.push_back(l);
  }
  // Extensions, then the configuration, then the pipelines, then ready.
  EXPECT_THAT(order, ElementsAre("create exporter exp", "create processor proc", "create receiver rcv",
                                 "create extension ext", "start extension ext", "config ext 2 keys",
                                 "start exporter exp", "start processor proc", "start receiver rcv", "ready ext"));
  EXPECT_OK(s->Shutdown(Context()));
}

// Data flows from a receiver through a processor and a connector into an exporter of another
// pipeline; every component is started before data can reach it and stopped in Shutdown.
TEST_F(ServiceTest, DataFlowsThroughPipelinesJoinedByAConnector) {
  namespace tc = testcomponents;
  auto proc = tc::NewExampleProcessorFactory();
  auto exp = tc::NewExampleExporterFactory();
  auto conn = tc::NewExampleConnectorFactory();
  set.ProcessorsFactories[proc->Type()] = proc;
  set.ExportersFactories[exp->Type()] = exp;
  set.ConnectorsFactories[conn->Type()] = conn;
  const auto example_proc = MustNewID("exampleprocessor");
  const auto example_exp = MustNewID("exampleexporter");
  const auto example_conn = MustNewID("exampleconnector");
  set.ProcessorsConfigs[example_proc] = proc->CreateDefaultConfig();
  set.ExportersConfigs[example_exp] = exp->CreateDefaultConfig();
  set.ConnectorsConfigs[example_conn] = conn->CreateDefaultConfig();
  const auto in = pipeline::NewIDWithName(pipeline::SignalTraces, "in");
  const auto out = pipeline::NewIDWithName(pipeline::SignalTraces, "out");
  cfg.Pipelines.clear();
  // The connector is listed as an exporter of one pipeline and as a receiver of the other, which
  // is what joins them.
  cfg.Pipelines[in] = {{MustNewID("rcv")}, {example_proc}, {example_conn}};
  cfg.Pipelines[out] = {{example_conn}, {}, {example_exp}};

  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Start(Context()));
  auto host = std::dynamic_pointer_cast<hostcapabilities::ExposeExporters>(world.Host("rcv"));
  ASSERT_NE(host, nullptr);
  auto exporters = host->GetExporters();
  // The connector also stands in an exporter list but is not counted: the host reports the example
  // exporter alone.
  ASSERT_EQ(exporters[pipeline::SignalTraces].size(), 1u);
  auto exporter = std::dynamic_pointer_cast<tc::ExampleExporter>(
      std::shared_ptr<component::Component>(exporters[pipeline::SignalTraces].at(example_exp)));
  ASSERT_NE(exporter, nullptr);
  EXPECT_TRUE(exporter->Started());

  std::shared_ptr<consumer::Traces> next;
  {
    std::lock_guard lk(world.mu);
    // Copied out under the lock and used after it is released, so World is not locked while the
    // data travels through the pipelines.
    next = world.nexts.at("rcv");
  }
  auto td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("span");
  ASSERT_OK(next->ConsumeTraces(Context(), td));
  auto got = exporter->Traces();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SpanCount(), 1);

  ASSERT_OK(s->Shutdown(Context()));
  EXPECT_TRUE(exporter->Stopped());
}

// ---- status reporting ------------------------------------------------------------------------

TEST_F(ServiceTest, FatalErrorReachesTheCollectorsChannel) {
  status::AsyncErrorChannel collector_channel;
  // The copy shares its channel with collector_channel, so the test receives what the service
  // sends, as the collector would.
  set.AsyncErrorChannel = collector_channel;
  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Start(Context()));
  auto host = world.Host("rcv");
  ASSERT_NE(host, nullptr);

  const Error fatal = NewError("receiver lost its socket");
  std::thread reporter([&] { cs::ReportStatus(host, cs::NewFatalErrorEvent(fatal)); });
  // The join makes sure the report has been handled before the channel is read, since TryReceive
  // does not wait.
  reporter.join();
  Error got = collector_channel.TryReceive();
  // Compares by identity through any wrapping, so it holds even if context was added to the error
  // on the way.
  EXPECT_TRUE(errors::Is(got, fatal)) << Msg(got);
  EXPECT_THAT(world.journal.With("status rcv"), ::testing::Contains("status rcv StatusFatalError"));
  EXPECT_OK(s->Shutdown(Context()));
}

TEST_F(ServiceTest, FatalErrorAfterPermanentErrorIsIgnored) {
  status::AsyncErrorChannel collector_channel;
  set.AsyncErrorChannel = collector_channel;
  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Start(Context()));
  auto host = world.Host("exp");
  ASSERT_NE(host, nullptr);
  cs::ReportStatus(host, cs::NewPermanentErrorEvent(NewError("disk full")));
  cs::ReportStatus(host, cs::NewFatalErrorEvent(NewError("too late")));
  // An empty result means nothing was queued. The permanent error is final for the component, so
  // the later fatal event is neither handed over nor shown to the extension.
  EXPECT_OK(collector_channel.TryReceive());
  EXPECT_THAT(world.journal.With("status exp"), ::testing::Not(::testing::Contains("status exp StatusFatalError")));
  EXPECT_OK(s->Shutdown(Context()));
}

// ---- UpdateReceivers -------------------------------------------------------------------------

TEST_F(ServiceTest, UpdateReceiversRebuildsOnlyTheChangedReceiver) {
  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Start(Context()));
  world.journal.Clear();

  builders::Configs receivers = set.ReceiversConfigs;
  // The new record has the same values as the old one. The receiver is rebuilt because its ID is
  // in the changed set, not because the records differ.
  receivers[MustNewID("rcv")] = confmap::NewConfig(EmptyConfig{});
  ASSERT_OK(s->UpdateReceivers(Context(), {MustNewID("rcv")}, receivers, set.ReceiversFactories, cfg.Pipelines));
  std::vector<std::string> order;
  for (auto& l : world.journal.Lines()) {
    if (l.rfind("status", 0) != 0) order.push_back(l);
  }
  // The old receiver is stopped before its replacement is created, so the two do not hold the same
  // resource at once. The processor and the exporter do not appear because they keep running.
  EXPECT_THAT(order, ElementsAre("shutdown receiver rcv", "create receiver rcv", "start receiver rcv"));
  EXPECT_THAT(Messages(), ::testing::Contains("Performing partial receiver reload"));

  // Nothing changed: nothing is touched.
  world.journal.Clear();
  ASSERT_OK(s->UpdateReceivers(Context(), {}, receivers, set.ReceiversFactories, cfg.Pipelines));
  EXPECT_THAT(world.journal.Lines(), ElementsAre());

  // A second receiver is added to the pipeline.
  receivers[component::MustNewIDWithName("rcv", "2")] = NewEmptyConfig();
  pipelines::Config pipes = cfg.Pipelines;
  pipes[pipeline::NewID(pipeline::SignalTraces)].Receivers.push_back(component::MustNewIDWithName("rcv", "2"));
  // The changed set is empty, yet rcv/2 starts: an added receiver is found from the pipeline
  // configuration. rcv is not restarted.
  ASSERT_OK(s->UpdateReceivers(Context(), {}, receivers, set.ReceiversFactories, pipes));
  EXPECT_THAT(world.journal.With("start"), ElementsAre("start receiver rcv/2"));

  world.journal.Clear();
  ASSERT_OK(s->Shutdown(Context()));
  EXPECT_THAT(world.journal.With("shutdown receiver"),
              ::testing::UnorderedElementsAre("shutdown receiver rcv", "shutdown receiver rcv/2"));
}

TEST(ReceiverPartialReloadEnabledTest, NeedsBothGates) {
  auto& reg = featuregate::GlobalRegistry();
  EXPECT_FALSE(ReceiverPartialReloadEnabled());  // the defaults
  struct Case {
    bool reload, receivers, want;
  } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}, {false, false, false}};
  for (auto& c : cases) {
    // Set returns an Error, which is false on success.
    ASSERT_FALSE(reg.Set("service.partialReload", c.reload));
    ASSERT_FALSE(reg.Set("service.partialReloadReceivers", c.receivers));
    EXPECT_EQ(ReceiverPartialReloadEnabled(), c.want) << c.reload << c.receivers;
  }
  // The registry is shared by the whole process, so the test ends with one gate off and later
  // tests see partial reload disabled.
  ASSERT_FALSE(reg.Set("service.partialReload", false));
  ASSERT_FALSE(reg.Set("service.partialReloadReceivers", true));
}

// ---- Validate ---------------------------------------------------------------------------------

TEST_F(ServiceTest, ValidateBuildsThePipelinesOnly) {
  // A wrong extension configuration and no telemetry factory do not matter.
  set.ExtensionsConfigs[MustNewID("ext")] = confmap::NewConfig(EmptyConfig{true});
  set.TelemetryFactory = nullptr;
  EXPECT_OK(Validate(Context(), set, cfg));
  EXPECT_THAT(world.journal.With("create"),
              ElementsAre("create exporter exp", "create processor proc", "create receiver rcv"));
  EXPECT_THAT(world.journal.With("start"), ElementsAre());
  // Components that were only created for the check are released without Shutdown, because none
  // was started.
  EXPECT_THAT(world.journal.With("shutdown"), ElementsAre());

  cfg.Pipelines[pipeline::NewID(pipeline::SignalTraces)].Processors.push_back(component::MustNewIDWithName("proc", "unknown"));
  Error err = Validate(Context(), set, cfg);
  EXPECT_THAT(Msg(err), ::testing::StartsWith("failed to build pipelines: "));
  EXPECT_THAT(Msg(err), HasSubstr("proc/unknown"));
}

// ---- the configured telemetry ----------------------------------------------------------------

Config TelemetryFromYAML(const std::string& yaml) {
  // Decodes over the factory's default record, so keys the text leaves out keep their defaults.
  // The text holds the keys found under service::telemetry, without that prefix. Extensions and
  // Pipelines stay empty.
  Config c;
  c.Telemetry = kesconftelemetry::NewFactory()->CreateDefaultConfig();
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v);
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  EXPECT_OK(c.Telemetry.Unmarshal(conf));
  return c;
}

// The service's own metrics, the process metrics among them, are served for Prometheus at the
// address of the telemetry configuration while the service runs, and no longer after shutdown.
TEST_F(ServiceTest, OwnMetricsAreServedAtTheConfiguredPrometheusAddress) {
  namespace promtest = sdkprometheus::promtest;
  const uint16_t port = promtest::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  // The default telemetry configuration, moved to a free loopback port.
  cfg.Telemetry = kesconftelemetry::NewFactory()->CreateDefaultConfig();
  // A reference into the record that cfg.Telemetry owns, so the changes below reach the service.
  // The record must not be replaced while the reference is in use.
  auto& tc = confmap::ConfigAs<kesconftelemetry::Config>(*cfg.Telemetry);
  tc.Logs.Level = kesconftelemetry::migration::LogLevel(log::Level::kWarn);
  ASSERT_EQ(tc.Metrics.Readers.size(), 1u);
  auto& prom = *tc.Metrics.Readers[0].Pull->Exporter.Prometheus;
  prom.Host = "127.0.0.1";
  prom.Port = port;
  set.TelemetryFactory = kesconftelemetry::NewFactory();
  auto s = MustNew();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Start(Context()));

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  auto r = promtest::Fetch(url);
  ASSERT_EQ(r.status, 200) << r.error;
  for (const char* name : {"kescol_process_uptime", "kescol_process_runtime_heap_alloc_bytes",
                           "kescol_process_runtime_total_alloc_bytes", "kescol_process_runtime_total_sys_memory_bytes",
                           "kescol_process_cpu_seconds", "kescol_process_memory_rss"}) {
    // The leading newline and the trailing space match a sample line without labels, such as
    // "kescol_process_uptime" followed by its value. The HELP and TYPE lines do not match, since
    // there the name follows a space.
    EXPECT_THAT(r.body, HasSubstr(std::string("\n") + name + " ")) << r.body;
  }

  ASSERT_OK(s->Shutdown(Context()));
  EXPECT_NE(promtest::Fetch(url).error, "");
}

// Loggers that the collector handed out with fields before the service existed follow the
// switch to the service's logger, and the service's logging options apply to its logger.
TEST_F(ServiceTest, LoggersDerivedBeforeTheSwitchWriteToTheConfiguredLogger) {
  auto startup = log::NewObserver(log::Level::kDebug);
  auto swappable = std::make_shared<logcore::SwappableCore>(startup.first);
  log::Logger collector_logger(swappable);
  // Derived before the switch on purpose: the field has to stay with this logger and the target
  // has to change underneath it.
  log::Logger provider_logger = collector_logger.With(log::String("provider", "env"));

  auto configured = log::NewObserver(log::Level::kDebug);
  // The tee keeps the core that the service built and adds the observer beside it. The output
  // paths below are empty, so the test reads the entries from the observer.
  set.LoggingOptions = {logcore::WrapCore([core = configured.first](std::shared_ptr<log::Core> c) {
    return std::shared_ptr<log::Core>(log::NewTee({std::move(c), core}));
  })};
  cfg = TelemetryFromYAML("logs: {level: info, output_paths: [], error_output_paths: []}\n"
                          "metrics: {level: none}\n");
  // TelemetryFromYAML returned a fresh Config, so the extensions and pipelines from SetUp are gone
  // and have to be set again.
  cfg.Extensions = {MustNewID("ext")};
  cfg.Pipelines[pipeline::NewID(pipeline::SignalTraces)] = {{MustNewID("rcv")}, {}, {MustNewID("exp")}};
  set.TelemetryFactory = kesconftelemetry::NewFactory();
  auto s = MustNew();
  ASSERT_NE(s, nullptr);

  // From here on, loggers derived from collector_logger write to the service's core, whenever they
  // were made.
  swappable->SetCore(s->Logger().Core());
  provider_logger.Info("Configuration references unset environment variable", log::String("name", "HOME"));

  auto got = configured.second->FilterMessage("Configuration references unset environment variable");
  ASSERT_EQ(got.size(), 1u);
  auto fields = got[0].ContextMap();
  EXPECT_THAT(fields, ::testing::Contains(std::pair<std::string, log::Value>("provider", log::Value("env"))));
  EXPECT_THAT(fields, ::testing::Contains(std::pair<std::string, log::Value>("name", log::Value("HOME"))));
  // One entry with both fields reached the service's logger and none the startup core, so the
  // entry was redirected and not duplicated.
  EXPECT_EQ(startup.second->Len(), 0u);
  ASSERT_OK(s->Shutdown(Context()));
}

// ---- the service section -----------------------------------------------------------------------

TEST(ConfigTest, DecodesTheServiceSection) {
  Config c;
  // The record has to be there before decoding: the section is held type-erased, and without a
  // record Unmarshal returns an error instead of making one.
  c.Telemetry = NewEmptyConfig();
  auto v = confmap::ParseYAML(
      "telemetry: {bad: true}\n"
      "extensions: [ext, ext/b]\n"
      "pipelines: {traces: {receivers: [rcv], exporters: [exp]}}\n");
  ASSERT_OK(v);
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  ASSERT_FALSE(conf.Unmarshal(c)) ;
  EXPECT_TRUE(confmap::ConfigAs<EmptyConfig>(*c.Telemetry).Bad);
  EXPECT_THAT(c.Extensions, ElementsAre(MustNewID("ext"), component::MustNewIDWithName("ext", "b")));
  ASSERT_EQ(c.Pipelines.size(), 1u);
  EXPECT_THAT(Msg(confmap::Validate(c)), HasSubstr("bad configuration"));

  // Written back: the telemetry record's keys under telemetry; an empty extension list is left out.
  c.Extensions.clear();
  confmap::Conf written = confmap::Conf::New();
  ASSERT_OK(written.Marshal(c));
  EXPECT_EQ(written.Get("telemetry::bad"), confmap::Value(true));
  // Left out because the list is empty and its field carries kOmitEmpty; the pipelines field has
  // no such option.
  EXPECT_TRUE(written.Get("extensions").IsNull());
  EXPECT_FALSE(written.Get("pipelines::traces").IsNull());

  // Unknown telemetry keys are the telemetry record's to refuse.
  auto Bad = confmap::ParseYAML("telemetry: {nope: 1}\n");
  ASSERT_TRUE(Bad.ok());
  confmap::Conf bad_conf = confmap::Conf::NewFromStringMap(*Bad);
  EXPECT_THAT(Msg(bad_conf.Unmarshal(c)), HasSubstr("nope"));
}

}  // namespace
}  // namespace kes::service

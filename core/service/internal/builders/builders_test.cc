/*
 * Exercises the builders for receivers, processors, exporters, extensions and connectors against
 * small fake factories. A test builds factories whose creators count calls, check arguments or
 * fail on demand, hands them to a builder together with a map of configurations, then asks for an
 * instance by component ID. Results are judged from three sides: the returned value or error, the
 * log entries captured by an observer, and in several tests the number of creator calls. Log
 * expectations compare whole lists, so an extra, missing or reordered entry fails the test.
 */
#include "core/service/internal/builders/builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/confmap/config_interface.h"
#include "core/consumer/consumertest/nop.h"
#include "core/log/observer.h"
#include "core/pipeline/pipeline.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::builders {
namespace {

using component::MustNewID;
using component::MustNewIDWithName;
using component::MustNewType;

// Visit passes the single field to the visitor under the key "n". It is a template so that it
// accepts whatever visitor type can be called with a name and an int reference.
struct TestConfig {
  int N = 0;
  template <class V>
  void Visit(V& v) {
    v("n", N);
  }
};

// Serves two roles: the factories receive the function itself as their source of default
// configurations, and the tests call it to fill the configuration maps. A call builds a fresh
// object, so map entries do not share one.
component::ConfigPtr NewCfg() { return confmap::NewConfig(TestConfig{}); }

// Fits a Base whose remaining pure virtuals are just Start and Shutdown; with any other left open
// the class would stay abstract and make_shared would not compile. Components that also consume
// data use ConnInst instead.
template <class Base>
class Inst final : public Base {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

// A connector instance of any input signal.
template <class Base>
class ConnInst final : public Base {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  consumer::Capabilities Capabilities() const override { return {}; }
  // The four Consume methods carry no override on purpose: a given Base declares the one for its
  // own signal, which is overridden implicitly, while the others are ordinary extra members.
  // Marking them override would break compilation for the signals Base lacks.
  Error ConsumeTraces(const Context&, const ptrace::Traces&) { return Error(); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) { return Error(); }
  Error ConsumeLogs(const Context&, const plog::Logs&) { return Error(); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) { return Error(); }
};

// Pairs a logger with the observer that records what is written to it. Tests create a new one
// wherever they need to see the entries of a single call, because entries accumulate for the
// lifetime of the object.
struct Logs {
  std::shared_ptr<log::ObservedLogs> observed;
  log::Logger logger;
  Logs() {
    // The observer is opened at debug level because the entries for alpha, beta and stable
    // components are expected at that level; a higher threshold would drop them and Lines() would
    // come back empty.
    auto [core, o] = log::NewObserver(log::Level::kDebug);
    observed = o;
    logger = log::Logger(core);
  }
  // "level:message" of every entry, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : observed->All()) {
      EXPECT_TRUE(e.context.empty()) << e.entry.message;  // the entries carry no fields
      out.push_back(std::string(log::LevelString(e.entry.level)) + ":" + e.entry.message);
    }
    return out;
  }
};

// S cannot be deduced from the arguments, so callers name it, as in
// SettingsFor<receiver::Settings>(id, logger). Members other than ID and Logger keep their default
// values.
template <class S>
S SettingsFor(const component::ID& id, const log::Logger& logger) {
  S set;
  set.ID = id;
  set.Logger = logger;
  return set;
}

// A receiver factory "file_log" (deprecated alias "filelog") offering traces at the given level
// and profiles; creations are counted and may fail.
struct ReceiverFixture {
  // Raised by both creators of x before the traces creator looks at fail, so a failed creation
  // counts as well. Creations through base are not counted.
  int created = 0;
  // While empty it tests false and creation succeeds. Once a test assigns an error, the traces
  // creator of x returns it on each later call; the profiles creator ignores it.
  Error fail;
  std::shared_ptr<xreceiver::Factory> x;
  std::shared_ptr<receiver::Factory> base;
  // The level applies to the traces creators of both factories, while profiles stay at
  // development. The creators capture this, so the fixture has to stay in place and outlive the
  // use of its factories; a copy's factories would still count into the original.
  explicit ReceiverFixture(component::StabilityLevel level = component::StabilityLevelBeta) {
    x = xreceiver::NewFactory(
        MustNewType("file_log"), NewCfg,
        {xreceiver::WithTraces(
             [this](const Context&, const receiver::Settings&, const component::ConfigPtr&,
                    std::shared_ptr<consumer::Traces>) -> Result<std::shared_ptr<receiver::Traces>> {
               ++created;
               if (fail) return fail;
               return std::shared_ptr<receiver::Traces>(std::make_shared<Inst<receiver::Traces>>());
             },
             level),
         xreceiver::WithProfiles(
             [this](const Context&, const receiver::Settings&, const component::ConfigPtr&,
                    std::shared_ptr<xconsumer::Profiles>) -> Result<std::shared_ptr<xreceiver::Profiles>> {
               ++created;
               return std::shared_ptr<xreceiver::Profiles>(std::make_shared<Inst<xreceiver::Profiles>>());
             },
             component::StabilityLevelDevelopment),
         xreceiver::WithDeprecatedTypeAlias(MustNewType("filelog"))});
    // Built with the plain receiver factory function and offering traces alone, so it stands for a
    // factory that cannot create profiles. It has no deprecated alias either, which keeps alias
    // warnings out of tests that use "otlp".
    base =
        receiver::NewFactory(MustNewType("otlp"), NewCfg,
                             {receiver::WithTraces(
                                 [](const Context&, const receiver::Settings&, const component::ConfigPtr&,
                                    std::shared_ptr<consumer::Traces>) -> Result<std::shared_ptr<receiver::Traces>> {
                                   return std::shared_ptr<receiver::Traces>(std::make_shared<Inst<receiver::Traces>>());
                                 },
                                 level)});
  }
  // An ID of type "filelog" and one of type "file_log" reach the same factory object, and so the
  // same counter and the same fail switch. Configurations are up to the caller, so a test can
  // leave out an entry to provoke the lookup error.
  std::shared_ptr<ReceiverBuilder> Builder(Configs cfgs) {
    // The alias is registered too, as the entry point does.
    return NewReceiver(std::move(cfgs),
                       {{MustNewType("file_log"), x}, {MustNewType("filelog"), x}, {MustNewType("otlp"), base}});
  }
};

TEST(ReceiverBuilderTest, LookupFailures) {
  ReceiverFixture f;
  Logs logs;
  // The entry "nosuch/a" has a configuration but no factory under the type "nosuch", which
  // isolates the missing factory error from the missing configuration error.
  auto b = f.Builder({{MustNewID("file_log"), NewCfg()}, {MustNewIDWithName("nosuch", "a"), NewCfg()}});
  auto nop = consumertest::NewNop();
  struct Case {
    const char* name;
    component::ID id;
    std::shared_ptr<consumer::Traces> next;
    std::string want;
  };
  // The first row breaks two rules at once, a null consumer and an unconfigured ID, and its
  // message shows which check comes first. The other two rows pass a real consumer, so they get
  // past that check and fail on the factory or on the configuration.
  const std::vector<Case> cases = {
      {"absent consumer wins over missing configuration", MustNewID("unknown"), nullptr, "nil next Consumer"},
      {"factory missing for a named ID", MustNewIDWithName("nosuch", "a"), nop,
       "receiver factory not available for: \"nosuch/a\""},
      {"not configured although the factory exists", MustNewID("otlp"), nop, "receiver \"otlp\" is not configured"},
  };
  for (const auto& c : cases) {
    auto r = b->CreateTraces(Context::Background(), SettingsFor<receiver::Settings>(c.id, logs.logger), c.next);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The table above compares text; this compares the error value itself, so callers can rely on
  // testing against ErrNilNextConsumer().
  auto nil =
      b->CreateTraces(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("x"), logs.logger), nullptr);
  EXPECT_EQ(nil.error(), ErrNilNextConsumer());
  // A failed lookup must leave no trace: no stability or alias entry is logged and no creator of
  // the fixture has run.
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(f.created, 0);
}

TEST(ReceiverBuilderTest, DeprecatedAliasWarnsOncePerCreationBeforeStability) {
  ReceiverFixture f;
  // Both spellings are configured so that either can be requested below. The blocks share one
  // fixture, which lets the final count cover them together, but each has its own Logs.
  auto b = f.Builder({{MustNewID("filelog"), NewCfg()}, {MustNewID("file_log"), NewCfg()}});
  auto nop = consumertest::NewNop();
  {
    Logs logs;
    auto r =
        b->CreateTraces(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("filelog"), logs.logger), nop);
    ASSERT_OK(r) << r.error().Message();
    // The order matters as well as the text: the alias warning comes ahead of the stability entry.
    // Beta is the fixture's default level.
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                                "warn:\"filelog\" alias is deprecated; use \"file_log\" instead",
                                "debug:Beta component. May change in the future.",
                            }));
  }
  {
    Logs logs;
    ASSERT_OK(b->CreateTraces(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("file_log"), logs.logger), nop)
            );
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"debug:Beta component. May change in the future."});
  }
  {
    // Logged before the factory is called, so also when it fails; its error comes back unchanged.
    Logs logs;
    // The error stays set in the fixture from here on, so a successful traces creation through
    // file_log added after this block would need it cleared first.
    f.fail = NewError("cannot listen");
    auto r =
        b->CreateTraces(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("filelog"), logs.logger), nop);
    EXPECT_EQ(r.error(), f.fail);
    // Two entries, the alias warning and the stability line, as in the successful alias case.
    EXPECT_EQ(logs.Lines().size(), 2u);
  }
  // One creation for each of the three blocks; the last one counts although it returned an error,
  // because the counter is raised first.
  EXPECT_EQ(f.created, 3);
}

TEST(ReceiverBuilderTest, StabilityEntries) {
  struct Case {
    component::StabilityLevel level;
    std::string want;
  };
  // The expected log level splits the stability levels in two: undefined, unmaintained, deprecated
  // and development are reported at info, whereas alpha, beta and stable appear at debug.
  const Case cases[] = {
      {component::StabilityLevelUndefined, "info:Stability level of component is undefined"},
      {component::StabilityLevelUnmaintained,
       "info:Unmaintained component. Actively looking for contributors. Component will become deprecated after 3 "
       "months of remaining unmaintained."},
      {component::StabilityLevelDeprecated, "info:Deprecated component. Will be removed in future releases."},
      {component::StabilityLevelDevelopment, "info:Development component. May change in the future."},
      {component::StabilityLevelAlpha, "debug:Alpha component. May change in the future."},
      {component::StabilityLevelBeta, "debug:Beta component. May change in the future."},
      {component::StabilityLevelStable, "debug:Stable component."},
  };
  for (const auto& c : cases) {
    // The level is bound when the factories are built, so each row needs its own fixture.
    // Requesting "otlp" rather than the alias leaves the stability line as the single entry.
    ReceiverFixture f(c.level);
    Logs logs;
    auto b = f.Builder({{MustNewID("otlp"), NewCfg()}});
    ASSERT_OK(b->CreateTraces(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("otlp"), logs.logger),
                                consumertest::NewNop())
                    );
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.want});
  }
}

TEST(ReceiverBuilderTest, ProfilesNeedTheProfilesCapableFactory) {
  ReceiverFixture f;
  auto b = f.Builder({{MustNewID("otlp"), NewCfg()}, {MustNewID("file_log"), NewCfg()}});
  Logs logs;
  // "otlp" is configured and has a factory, so the lookup succeeds and the refusal comes from the
  // missing profiles support. The refusal must come before any stability entry is written.
  auto no = b->CreateProfiles(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("otlp"), logs.logger),
                              consumertest::NewNop());
  EXPECT_EQ(no.error(), pipeline::ErrSignalNotSupported());
  EXPECT_TRUE(logs.Lines().empty());
  auto yes =
      b->CreateProfiles(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("file_log"), logs.logger),
                        consumertest::NewNop());
  ASSERT_OK(yes) << yes.error().Message();
  // Development is the level given to the profiles creator, not the beta level the fixture uses
  // for traces, so the entry follows the signal requested and not the factory as a whole.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"info:Development component. May change in the future."});
  // Metrics are not offered: the factory says so itself.
  auto m = b->CreateMetrics(Context::Background(), SettingsFor<receiver::Settings>(MustNewID("otlp"), logs.logger),
                            consumertest::NewNop());
  EXPECT_EQ(m.error(), pipeline::ErrSignalNotSupported());
}

TEST(ReceiverBuilderTest, FactoryLookup) {
  ReceiverFixture f;
  // No configurations are given, which shows that finding a factory by type does not depend on
  // one. An unknown type yields a null pointer rather than an error.
  auto b = f.Builder({});
  EXPECT_EQ(b->Factory(MustNewType("otlp")), f.base);
  EXPECT_EQ(b->Factory(MustNewType("nope")), nullptr);
}

TEST(ProcessorAndExporterBuilderTest, CreateAndFail) {
  auto pf =
      xprocessor::NewFactory(MustNewType("batch"), NewCfg,
                             {xprocessor::WithLogs(
                                 [](const Context&, const processor::Settings&, const component::ConfigPtr& cfg,
                                    std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
                                   // These checks show that the builder passes on the
                                   // configuration it found and the consumer it was given. They
                                   // must be EXPECT and not ASSERT, since gtest's fatal checks use
                                   // a plain return, which does not compile in a function that
                                   // returns a Result.
                                   EXPECT_NE(cfg, nullptr);
                                   EXPECT_NE(next, nullptr);
                                   return Errorf("processor failed");
                                 },
                                 component::StabilityLevelStable)});
  auto pb = NewProcessor({{MustNewID("batch"), NewCfg()}}, {{MustNewType("batch"), pf}});
  Logs logs;
  auto set = SettingsFor<processor::Settings>(MustNewID("batch"), logs.logger);
  EXPECT_EQ(pb->CreateLogs(Context::Background(), set, consumertest::NewNop()).error().Message(), "processor failed");
  // The same settings worked one line earlier as far as the creator. With a null consumer the call
  // must stop before it, or the creator's own check on next would fail the test.
  EXPECT_EQ(pb->CreateLogs(Context::Background(), set, nullptr).error(), ErrNilNextConsumer());
  EXPECT_EQ(pb->CreateTraces(Context::Background(), SettingsFor<processor::Settings>(MustNewID("x"), logs.logger),
                             consumertest::NewNop())
                .error()
                .Message(),
            "processor \"x\" is not configured");
  // The factory comes from xprocessor but was given a logs creator alone, so being built by that
  // function is not enough; the profiles creator has to be registered too.
  EXPECT_EQ(pb->CreateProfiles(Context::Background(), set, consumertest::NewNop()).error(),
            pipeline::ErrSignalNotSupported());

  auto ef = exporter::NewFactory(
      MustNewType("debug"), NewCfg,
      {exporter::WithMetrics(
          [](const Context&, const exporter::Settings&,
             const component::ConfigPtr&) -> Result<std::shared_ptr<exporter::Metrics>> {
            // ConnInst is reused because an exporter also has to supply Capabilities and a Consume
            // method, which Inst does not.
            return std::shared_ptr<exporter::Metrics>(std::make_shared<ConnInst<exporter::Metrics>>());
          },
          component::StabilityLevelAlpha)});
  // The configuration is stored under the full ID "debug/1" while the factory is stored under the
  // type "debug", so creation has to look up one by ID and the other by type. "gone" has a
  // configuration and no factory.
  auto eb = NewExporter({{MustNewIDWithName("debug", "1"), NewCfg()}, {MustNewID("gone"), NewCfg()}},
                        {{MustNewType("debug"), ef}});
  Logs elogs;
  auto eset = SettingsFor<exporter::Settings>(MustNewIDWithName("debug", "1"), elogs.logger);
  EXPECT_OK(eb->CreateMetrics(Context::Background(), eset));
  auto prof = eb->CreateProfiles(Context::Background(), eset);
  EXPECT_EQ(prof.error(), pipeline::ErrSignalNotSupported());
  // Still a single entry after two calls: the metrics creation logged its alpha line and the
  // refused profiles request added nothing.
  EXPECT_EQ(elogs.Lines(), std::vector<std::string>{"debug:Alpha component. May change in the future."});
  EXPECT_EQ(eb->CreateLogs(Context::Background(), SettingsFor<exporter::Settings>(MustNewID("gone"), elogs.logger))
                .error()
                .Message(),
            "exporter factory not available for: \"gone\"");
}

TEST(ExtensionBuilderTest, Create) {
  // Captured by reference in the creator below, so it must outlive the factory's use.
  int created = 0;
  auto xf = extension::NewFactory(
      MustNewType("health_check"), NewCfg,
      [&](const Context&, const extension::Settings& set,
          const component::ConfigPtr&) -> Result<std::shared_ptr<extension::Extension>> {
        ++created;
        // The ID has to arrive in the creator as the caller set it.
        EXPECT_EQ(set.ID, MustNewID("health_check"));
        return std::shared_ptr<extension::Extension>(std::make_shared<Inst<extension::Extension>>());
      },
      component::StabilityLevelDevelopment);
  // "pprof" is configured without a factory, and "zpages", requested further down, is not
  // configured at all, so the two lookup errors can be told apart.
  auto b = NewExtension({{MustNewID("health_check"), NewCfg()}, {MustNewID("pprof"), NewCfg()}},
                        {{MustNewType("health_check"), xf}});
  // Calls go through a const reference to the Extension interface, so the test stops compiling if
  // Create or Factory is no longer usable that way.
  const Extension& contract = *b;
  Logs logs;
  EXPECT_OK(contract.Create(Context::Background(), SettingsFor<extension::Settings>(MustNewID("health_check"), logs.logger))
          );
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"info:Development component. May change in the future."});
  EXPECT_EQ(contract.Create(Context::Background(), SettingsFor<extension::Settings>(MustNewID("zpages"), logs.logger))
                .error()
                .Message(),
            "extension \"zpages\" is not configured");
  EXPECT_EQ(contract.Create(Context::Background(), SettingsFor<extension::Settings>(MustNewID("pprof"), logs.logger))
                .error()
                .Message(),
            "extension factory not available for: \"pprof\"");
  EXPECT_EQ(contract.Factory(MustNewType("health_check")), xf);
  EXPECT_EQ(contract.Factory(MustNewType("pprof")), nullptr);
  // The requests for "zpages" and "pprof" failed during lookup and never reached the creator.
  EXPECT_EQ(created, 1);
}

// The sixteen pairs, each created through the builder.
struct PairCase {
  std::string from, to;
  // Returns just the error, because the creation methods return different Result types and the
  // cases could not share one function type otherwise.
  std::function<Error(const ConnectorBuilder&, const connector::Settings&)> create;
};

// Reduces a Result to its error, with an empty Error for success, so error() is not read from a
// successful result.
template <class R>
Error ErrOf(const R& r) {
  return r.ok() ? Error() : r.error();
}

// Pastes the pair onto Create, so LogsToTraces calls b.CreateLogsToTraces. The macro expects a
// local variable named nop where it is used; the lambda copies that pointer, which keeps the
// consumer alive after AllPairs has returned.
#define KES_PAIR(From, To, Pair)                                               \
  PairCase {                                                                   \
    From, To, [nop](const ConnectorBuilder& b, const connector::Settings& s) { \
      return ErrOf(b.Create##Pair(Context::Background(), s, nop));             \
    }                                                                          \
  }

// The from and to strings must match the pair on their row, since the connector test uses them to
// choose the expected outcome and to compose the expected message.
std::vector<PairCase> AllPairs() {
  auto nop = consumertest::NewNop();
  return {
      KES_PAIR("traces", "traces", TracesToTraces),
      KES_PAIR("traces", "metrics", TracesToMetrics),
      KES_PAIR("traces", "logs", TracesToLogs),
      KES_PAIR("traces", "profiles", TracesToProfiles),
      KES_PAIR("metrics", "traces", MetricsToTraces),
      KES_PAIR("metrics", "metrics", MetricsToMetrics),
      KES_PAIR("metrics", "logs", MetricsToLogs),
      KES_PAIR("metrics", "profiles", MetricsToProfiles),
      KES_PAIR("logs", "traces", LogsToTraces),
      KES_PAIR("logs", "metrics", LogsToMetrics),
      KES_PAIR("logs", "logs", LogsToLogs),
      KES_PAIR("logs", "profiles", LogsToProfiles),
      KES_PAIR("profiles", "traces", ProfilesToTraces),
      KES_PAIR("profiles", "metrics", ProfilesToMetrics),
      KES_PAIR("profiles", "logs", ProfilesToLogs),
      KES_PAIR("profiles", "profiles", ProfilesToProfiles),
  };
}
#undef KES_PAIR

// Inst here is the template parameter and hides the class template of that name above. Inst is the
// connector's input side and Next its output side. The returned lambda keeps a reference to
// created, so the counter must outlive the factory holding it.
template <class Inst, class Next>
auto Creator(int& created) {
  return [&created](const Context&, const connector::Settings&, const component::ConfigPtr&,
                    std::shared_ptr<Next>) -> Result<std::shared_ptr<Inst>> {
    ++created;
    return std::shared_ptr<Inst>(std::make_shared<ConnInst<Inst>>());
  };
}

TEST(ConnectorBuilderTest, AllSixteenPairs) {
  int created = 0;
  // One level for all the pairs, so that the loop can expect the same log line whichever pair it
  // creates.
  const auto lvl = component::StabilityLevelAlpha;
  using namespace xconnector;
  auto full = NewFactory(MustNewType("routing"), NewCfg,
                         {WithTracesToTraces(Creator<connector::Traces, consumer::Traces>(created), lvl),
                          WithTracesToMetrics(Creator<connector::Traces, consumer::Metrics>(created), lvl),
                          WithTracesToLogs(Creator<connector::Traces, consumer::Logs>(created), lvl),
                          WithTracesToProfiles(Creator<connector::Traces, xconsumer::Profiles>(created), lvl),
                          WithMetricsToTraces(Creator<connector::Metrics, consumer::Traces>(created), lvl),
                          WithMetricsToMetrics(Creator<connector::Metrics, consumer::Metrics>(created), lvl),
                          WithMetricsToLogs(Creator<connector::Metrics, consumer::Logs>(created), lvl),
                          WithMetricsToProfiles(Creator<connector::Metrics, xconsumer::Profiles>(created), lvl),
                          WithLogsToTraces(Creator<connector::Logs, consumer::Traces>(created), lvl),
                          WithLogsToMetrics(Creator<connector::Logs, consumer::Metrics>(created), lvl),
                          WithLogsToLogs(Creator<connector::Logs, consumer::Logs>(created), lvl),
                          WithLogsToProfiles(Creator<connector::Logs, xconsumer::Profiles>(created), lvl),
                          WithProfilesToTraces(Creator<xconnector::Profiles, consumer::Traces>(created), lvl),
                          WithProfilesToMetrics(Creator<xconnector::Profiles, consumer::Metrics>(created), lvl),
                          WithProfilesToLogs(Creator<xconnector::Profiles, consumer::Logs>(created), lvl),
                          WithProfilesToProfiles(Creator<xconnector::Profiles, xconsumer::Profiles>(created), lvl)});
  // A base factory that offers only traces to metrics.
  auto count = connector::NewFactory(
      MustNewType("count"), NewCfg,
      {connector::WithTracesToMetrics(Creator<connector::Traces, consumer::Metrics>(created), lvl)});
  // "routing" offers the full set of pairs and "count" a single one from a base factory, so
  // running each pair against both covers success and refusal.
  auto b = NewConnector({{MustNewID("routing"), NewCfg()}, {MustNewID("count"), NewCfg()}},
                        {{MustNewType("routing"), full}, {MustNewType("count"), count}});
  // The match is on the whole ID: "count" is configured, but "count/other" is not, although the
  // type is the same.
  EXPECT_TRUE(b->IsConfigured(MustNewID("count")));
  EXPECT_FALSE(b->IsConfigured(MustNewIDWithName("count", "other")));
  EXPECT_EQ(b->Factory(MustNewType("routing")), full);
  EXPECT_EQ(b->Factory(MustNewType("forward")), nullptr);

  for (const auto& p : AllPairs()) {
    Logs logs;
    // An Error that holds nothing converts to false, so this expects success.
    EXPECT_FALSE(p.create(*b, SettingsFor<connector::Settings>(MustNewID("routing"), logs.logger)))
        << p.from << " to " << p.to;
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"debug:Alpha component. May change in the future."});

    Logs clogs;
    Error err = p.create(*b, SettingsFor<connector::Settings>(MustNewID("count"), clogs.logger));
    // Seven of the sixteen pairs have profiles on at least one side. These need more than the base
    // factory offers, so their error carries the connector ID and both signals, for example:
    // connector "count" cannot connect from logs to profiles.
    const bool profiles = p.from == "profiles" || p.to == "profiles";
    if (p.from == "traces" && p.to == "metrics") {
      EXPECT_OK(err);
    } else if (profiles) {
      EXPECT_EQ(err.Message(), "connector \"count\" cannot connect from " + p.from + " to " + p.to +
                                   ": telemetry type is not supported");
      // The message has the pair in front of the general error, so the cause is looked for with
      // errors::Is and not by equality.
      EXPECT_TRUE(errors::Is(err, pipeline::ErrSignalNotSupported()));
      EXPECT_TRUE(clogs.Lines().empty());  // nothing logged before that error
    } else {
      // The base factory reports a pair it does not offer itself.
      ASSERT_TRUE(err) << p.from << " to " << p.to;
      EXPECT_TRUE(errors::Is(err, pipeline::ErrSignalNotSupported()));
    }
    // Holds for the profiles pairs too, so an unconfigured ID is reported in the same way
    // whichever signals are involved.
    EXPECT_EQ(p.create(*b, SettingsFor<connector::Settings>(MustNewID("nope"), clogs.logger)).Message(),
              "connector \"nope\" is not configured");
  }
  // Sixteen creations by "routing" plus the one traces to metrics creation by "count". The refused
  // pairs and the unconfigured ID must not reach a creator.
  EXPECT_EQ(created, 17);
  Logs logs;
  // Logs to logs works for "routing" in the loop above, so the null consumer is the one thing left
  // that can make this call fail.
  EXPECT_EQ(b->CreateLogsToLogs(Context::Background(),
                                SettingsFor<connector::Settings>(MustNewID("routing"), logs.logger), nullptr)
                .error(),
            ErrNilNextConsumer());
}

}  // namespace
}  // namespace kes::service::builders

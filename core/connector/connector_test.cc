/*
 * Checks connector factories, both the base one and the xconnector one that adds profiles.
 * AllPairs wraps each pair's create method and stability getter in a row of one common type, so a
 * single loop can run them against a factory with sixteen options and one with none. Creator and
 * TestConnector supply instances that do nothing, and SettingsFor supplies the ID that the type
 * check reads. The other two tests cover repeated options and a deprecated type alias.
 */
#include "core/connector/connector.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/confmap/config_interface.h"
#include "core/connector/xconnector.h"
#include "core/consumer/consumertest/nop.h"
#include "tools/testmain/status_matchers.h"

namespace kes::connector {
namespace {

// A config with a single field, enough to give the factories a default config. Visit passes the
// field to the visitor under its key.
struct TestConfig {
  int n = 0;
  template <class V>
  void Visit(V& v) {
    v("n", n);
  }
};

// Used in two ways: passed by name as the factory's default config function, and called directly
// for the cfg argument, where each call makes a new config.
component::ConfigPtr DefaultConfig() { return confmap::NewConfig(TestConfig{}); }

// One template stands in for the connector classes of the different input signals. Start, Shutdown
// and Capabilities carry override because each base used here declares them.
template <class Base>
class TestConnector final : public Base {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  consumer::Capabilities Capabilities() const override { return {}; }
  // The four Consume methods carry no override on purpose: the one that matches a virtual of Base
  // overrides it implicitly, while the others are plain extra methods. Marking them override would
  // not compile, since Base consumes only its own signal. Keep the signatures in step with the
  // consumer interfaces, as the compiler has no override here to check.
  Error ConsumeTraces(const Context&, const ptrace::Traces&) { return Error(); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) { return Error(); }
  Error ConsumeLogs(const Context&, const plog::Logs&) { return Error(); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) { return Error(); }
};

// Makes a create function that ignores its arguments and returns a new TestConnector. Inst is the
// class of the input signal; Next appears only in the lambda's signature, so that it fits the slot
// of the wanted output signal.
template <class Inst, class Next>
auto Creator() {
  return [](const Context&, const Settings&, const component::ConfigPtr&,
            std::shared_ptr<Next>) -> Result<std::shared_ptr<Inst>> {
    // The explicit conversion to the base pointer gives the return statement the exact value type
    // of the Result.
    return std::shared_ptr<Inst>(std::make_shared<TestConnector<Inst>>());
  };
}

// With an empty name the ID prints as the type alone, such as routing; with a name it prints as
// type/name, such as count/c. The remaining settings keep their defaults.
Settings SettingsFor(std::string_view type, std::string name = "") {
  Settings set;
  set.ID = component::ID(component::MustNewType(type), std::move(name));
  return set;
}

// One row of the pair table. The create methods differ in instance and consumer types, so the row
// hides them behind functions with one signature. The names from and to must be spelled as the
// error message prints the signals, because the test builds its expected text from them.
struct Pair {
  std::string from, to;
  // Creates through the factory; the error or success.
  std::function<Error(const xconnector::Factory&, const Settings&)> create;
  // Takes the factory as an argument, as create does, so the same row serves both the full and the
  // empty factory.
  std::function<component::StabilityLevel(const xconnector::Factory&)> stability;
};

// The order of the rows matters: SixteenPairs derives the expected stability level from a row's
// position, so a row added or moved here needs the same change in that test's option list.
std::vector<Pair> AllPairs() {
  // One consumer serves as the next consumer of all the rows. The lambdas capture it by value, so
  // it outlives this function.
  auto nop = consumertest::NewNop();
  std::vector<Pair> p;
  p.push_back({"traces", "traces",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateTracesToTraces(Context(), s, DefaultConfig(), nop);
                 // Drops the created instance and keeps only the outcome; an empty Error stands
                 // for success, and error() is read only after a failure.
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.TracesToTracesStability(); }});
  p.push_back({"traces", "metrics",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateTracesToMetrics(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.TracesToMetricsStability(); }});
  p.push_back({"traces", "logs",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateTracesToLogs(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.TracesToLogsStability(); }});
  p.push_back({"metrics", "traces",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateMetricsToTraces(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.MetricsToTracesStability(); }});
  p.push_back({"metrics", "metrics",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateMetricsToMetrics(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.MetricsToMetricsStability(); }});
  p.push_back({"metrics", "logs",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateMetricsToLogs(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.MetricsToLogsStability(); }});
  p.push_back({"logs", "traces",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateLogsToTraces(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.LogsToTracesStability(); }});
  p.push_back({"logs", "metrics",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateLogsToMetrics(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.LogsToMetricsStability(); }});
  p.push_back({"logs", "logs",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateLogsToLogs(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.LogsToLogsStability(); }});
  // The nine rows above pair traces, metrics and logs with each other; the seven from here on have
  // profiles on at least one side. The levels simply run on: row nine has level 3, so this one has
  // 4.
  p.push_back({"traces", "profiles",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateTracesToProfiles(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.TracesToProfilesStability(); }});
  p.push_back({"metrics", "profiles",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateMetricsToProfiles(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.MetricsToProfilesStability(); }});
  p.push_back({"logs", "profiles",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateLogsToProfiles(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.LogsToProfilesStability(); }});
  // Profiles become the input signal from this row on. It is the thirteenth, after two full rounds
  // of six levels, so its level is 1 again.
  p.push_back({"profiles", "profiles",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateProfilesToProfiles(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.ProfilesToProfilesStability(); }});
  p.push_back({"profiles", "traces",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateProfilesToTraces(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.ProfilesToTracesStability(); }});
  p.push_back({"profiles", "metrics",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateProfilesToMetrics(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.ProfilesToMetricsStability(); }});
  p.push_back({"profiles", "logs",
               [nop](const xconnector::Factory& f, const Settings& s) {
                 auto r = f.CreateProfilesToLogs(Context(), s, DefaultConfig(), nop);
                 return r.ok() ? Error() : r.error();
               },
               [](const xconnector::Factory& f) { return f.ProfilesToLogsStability(); }});
  return p;
}

// Every pair, supported or not, on factories given every option or none.
TEST(ConnectorFactoryTest, SixteenPairs) {
  // The levels run 1 to 6 and start over, in the row order of AllPairs. Neighbouring pairs
  // therefore have different levels, and a getter that read the slot next to its own would fail
  // the test.
  auto full = xconnector::NewFactory(
      component::MustNewType("forward"), DefaultConfig,
      {
          xconnector::WithTracesToTraces(Creator<connector::Traces, consumer::Traces>(), component::StabilityLevel(1)),
          xconnector::WithTracesToMetrics(Creator<connector::Traces, consumer::Metrics>(),
                                          component::StabilityLevel(2)),
          xconnector::WithTracesToLogs(Creator<connector::Traces, consumer::Logs>(), component::StabilityLevel(3)),
          xconnector::WithMetricsToTraces(Creator<connector::Metrics, consumer::Traces>(),
                                          component::StabilityLevel(4)),
          xconnector::WithMetricsToMetrics(Creator<connector::Metrics, consumer::Metrics>(),
                                           component::StabilityLevel(5)),
          xconnector::WithMetricsToLogs(Creator<connector::Metrics, consumer::Logs>(), component::StabilityLevel(6)),
          xconnector::WithLogsToTraces(Creator<connector::Logs, consumer::Traces>(), component::StabilityLevel(1)),
          xconnector::WithLogsToMetrics(Creator<connector::Logs, consumer::Metrics>(), component::StabilityLevel(2)),
          xconnector::WithLogsToLogs(Creator<connector::Logs, consumer::Logs>(), component::StabilityLevel(3)),
          xconnector::WithTracesToProfiles(Creator<connector::Traces, xconsumer::Profiles>(),
                                           component::StabilityLevel(4)),
          xconnector::WithMetricsToProfiles(Creator<connector::Metrics, xconsumer::Profiles>(),
                                            component::StabilityLevel(5)),
          xconnector::WithLogsToProfiles(Creator<connector::Logs, xconsumer::Profiles>(), component::StabilityLevel(6)),
          xconnector::WithProfilesToProfiles(Creator<xconnector::Profiles, xconsumer::Profiles>(),
                                             component::StabilityLevel(1)),
          xconnector::WithProfilesToTraces(Creator<xconnector::Profiles, consumer::Traces>(),
                                           component::StabilityLevel(2)),
          xconnector::WithProfilesToMetrics(Creator<xconnector::Profiles, consumer::Metrics>(),
                                            component::StabilityLevel(3)),
          xconnector::WithProfilesToLogs(Creator<xconnector::Profiles, consumer::Logs>(), component::StabilityLevel(4)),
      });
  // Without options each slot keeps its defaults: no create function and an undefined level.
  auto empty = xconnector::NewFactory(component::MustNewType("forward"), DefaultConfig);
  auto pairs = AllPairs();
  // Four input signals times four output signals. Without this check a row missing from the end of
  // the table would go unnoticed, as the loop would just stop earlier.
  ASSERT_EQ(pairs.size(), 16u);
  int level = 0;
  for (const auto& p : pairs) {
    // The rows share the same assertions, so this adds the pair to a failure's output to tell
    // which one broke.
    SCOPED_TRACE(p.from + " to " + p.to);
    // Gives 1 for the first row, 6 for the sixth, 1 again for the seventh (6 % 6 + 1) and 4 for
    // the sixteenth.
    level = (level % 6) + 1;
    EXPECT_EQ(p.stability(*full), component::StabilityLevel(level));
    // An Error converts to true when it holds a failure, so false here means the instance was
    // created.
    EXPECT_FALSE(p.create(*full, SettingsFor("forward", "a")));
    // The full factory has a create function for the pair, so the call gets past the pair check
    // and fails on the ID's type. No alias is set, so the message names only the factory's own
    // type.
    Error mismatch = p.create(*full, SettingsFor("routing"));
    EXPECT_EQ(mismatch.Message(), "component type mismatch: component ID \"routing\" does not have type \"forward\"");

    EXPECT_EQ(p.stability(*empty), component::StabilityLevelUndefined);
    // The pair error comes before the type check.
    for (const auto& id : {SettingsFor("forward", "x"), SettingsFor("routing")}) {
      // Both IDs must give the same pair error: the first has the right type, and the second would
      // fail the type check if that ran first.
      Error err = p.create(*empty, id);
      EXPECT_EQ(err.Message(), "connector " + text::Quote(id.ID.String()) + " cannot connect from " + p.from + " to " +
                                   p.to + ": telemetry type is not supported");
      // The text alone does not prove that the cause is attached, so look for it in the error
      // itself.
      EXPECT_TRUE(errors::Is(err, pipeline::ErrSignalNotSupported()));
    }
  }
}

// Uses the base NewFactory, with two options for the same pair that differ in both create function
// and level, to show that the later one replaces the two together. The variable which records the
// create function that ran and stays 0 until one does.
TEST(ConnectorFactoryTest, BaseFactoryLaterOptionWins) {
  int which = 0;
  auto make = [&](int n) {
    // The captures differ for a reason: n is a parameter of make and is gone once make returns, so
    // it is copied, while which lives in the test body, outlives the factory's use and must be
    // written through.
    return [&which, n](const Context&, const Settings&, const component::ConfigPtr&,
                       std::shared_ptr<consumer::Metrics>) -> Result<std::shared_ptr<Traces>> {
      which = n;
      return std::shared_ptr<Traces>(std::make_shared<TestConnector<Traces>>());
    };
  };
  auto f = NewFactory(component::MustNewType("count"), DefaultConfig,
                      {WithTracesToMetrics(make(1), component::StabilityLevelAlpha),
                       WithTracesToMetrics(make(2), component::StabilityLevelBeta)});
  EXPECT_EQ(f->TracesToMetricsStability(), component::StabilityLevelBeta);
  EXPECT_OK(f->CreateTracesToMetrics(Context(), SettingsFor("count"), DefaultConfig(), consumertest::NewNop()));
  EXPECT_EQ(which, 2);
  // Only the traces to metrics slot was filled, so this pair has no create function although the
  // ID's type is right.
  auto missing = f->CreateLogsToTraces(Context(), SettingsFor("count", "c"), DefaultConfig(), consumertest::NewNop());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "connector \"count/c\" cannot connect from logs to traces: telemetry type is not supported");
  // Unwrap gives the directly attached causes, and the first must be the shared signal error
  // itself, not just one with similar text.
  EXPECT_EQ(errors::Unwrap(missing.error()).at(0), pipeline::ErrSignalNotSupported());
}

// The alias is given once for the whole factory, not per pair. One pair from the base module and
// one that involves profiles are tried with the alias as the ID's type, since both kinds of create
// must honour it.
TEST(ConnectorFactoryTest, ExtendedAliasReachesEveryPair) {
  auto f = xconnector::NewFactory(
      component::MustNewType("routing"), DefaultConfig,
      {xconnector::WithLogsToLogs(Creator<Logs, consumer::Logs>(), component::StabilityLevelAlpha),
       xconnector::WithProfilesToProfiles(Creator<xconnector::Profiles, xconsumer::Profiles>(),
                                          component::StabilityLevelAlpha),
       xconnector::WithDeprecatedTypeAlias(component::MustNewType("router"))});
  EXPECT_EQ(f->DeprecatedAlias().String(), "router");
  EXPECT_OK(f->CreateLogsToLogs(Context(), SettingsFor("router"), DefaultConfig(), consumertest::NewNop()));
  EXPECT_OK(f->CreateProfilesToProfiles(Context(), SettingsFor("router"), DefaultConfig(), consumertest::NewNop()));
  // This type is neither the factory's own nor its alias; once an alias is set, the mismatch
  // message names both.
  auto bad = f->CreateLogsToLogs(Context(), SettingsFor("other"), DefaultConfig(), consumertest::NewNop());
  EXPECT_EQ(bad.error().Message(),
            "component type mismatch: component ID \"other\" does not have type \"routing\" or deprecated alias type "
            "\"router\"");
  // Without the alias option the alias is an empty type. This factory has no create functions
  // either, so a matching ID still ends in the pair error.
  auto plain = xconnector::NewFactory(component::MustNewType("routing"), DefaultConfig);
  EXPECT_TRUE(plain->DeprecatedAlias().empty());
  EXPECT_EQ(plain->CreateProfilesToProfiles(Context(), SettingsFor("routing"), DefaultConfig(), consumertest::NewNop())
                .error()
                .Message(),
            "connector \"routing\" cannot connect from profiles to profiles: telemetry type is not supported");
}

}  // namespace
}  // namespace kes::connector

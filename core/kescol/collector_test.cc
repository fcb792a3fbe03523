/*
 * Runs real collectors against a configuration file in a temporary directory and judges them by
 * their state, returned error and log messages. The fixture adds an observer to the logging
 * options, so lines from the service logger and the fallback logger both land in logs_. Tests that
 * steer a running collector put Run on a second thread, wait for a state or message, and then
 * rewrite the file or deliver a signal. The error that Run stores is read only after the join. One
 * test sends a real signal with kill; the others call DeliverSignal.
 */
#include "core/kescol/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/component/componentstatus/componentstatus.h"
#include "core/confmap/provider/envprovider/provider.h"
#include "core/confmap/provider/fileprovider/provider.h"
#include "core/confmap/provider/yamlprovider/provider.h"
#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "core/receiver/receiver.h"
#include "core/service/internal/testcomponents/testcomponents.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescol {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A configuration type with no fields, for a receiver that has nothing to set.
struct Empty {
  template <class V>
  void Visit(V&) {}
};

// A receiver that reports a fatal error from its start.
class FatalReceiver final : public receiver::Traces {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& host) override {
    // Start itself still succeeds, so the failure reaches Run through the asynchronous error
    // channel and not as an error from starting the service.
    componentstatus::ReportStatus(host, componentstatus::NewFatalErrorEvent(NewError("port went away")));
    return Error();
  }
  Error Shutdown(const Context&) override { return Error(); }
};

// Registers one example component of each pipeline kind, plus the failing receiver under the type
// name fatalreceiver. No extension factories are set.
Result<Factories> TestFactories() {
  Factories f;
  f.Telemetry = service::kesconftelemetry::NewFactory();
  auto fatal = receiver::NewFactory(
      component::MustNewType("fatalreceiver"), [] { return confmap::NewConfig(Empty{}); },
      {receiver::WithTraces(
          [](const Context&, const receiver::Settings&, const component::ConfigPtr&,
             std::shared_ptr<consumer::Traces>) -> Result<std::shared_ptr<receiver::Traces>> {
            return std::shared_ptr<receiver::Traces>(std::make_shared<FatalReceiver>());
          },
          component::StabilityLevelAlpha)});
  if (Error err = MakeFactoryMap<receiver::Factory>({service::testcomponents::NewExampleReceiverFactory(), fatal},
                                                    f.Receivers)) {
    return err;
  }
  if (Error err = MakeFactoryMap<processor::Factory>({service::testcomponents::NewExampleProcessorFactory()}, f.Processors)) {
    return err;
  }
  if (Error err = MakeFactoryMap<exporter::Factory>({service::testcomponents::NewExampleExporterFactory()}, f.Exporters)) {
    return err;
  }
  if (Error err = MakeFactoryMap<connector::Factory>({service::testcomponents::NewExampleConnectorFactory()}, f.Connectors)) {
    return err;
  }
  return f;
}

// Tests edit this text, so its layout matters. It ends inside the pipelines map, so a block
// indented by four spaces can be appended as another pipeline. The strings "examplereceiver: {}"
// and "exampleexporter: {}" are each 19 characters long, the length PartialReceiverReload passes
// to replace, and each occurs once.
constexpr char kConfig[] = R"(
receivers:
  examplereceiver: {}
exporters:
  exampleexporter: {}
service:
  telemetry:
    metrics:
      level: none
    logs:
      level: debug
  pipelines:
    traces:
      receivers: [examplereceiver]
      exporters: [exampleexporter]
)";

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As main does: the signals are blocked before the collector's threads exist.
    BlockSignals();
    // The process ID keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kescol_collector_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "config.yaml").string();
    WriteConfig(kConfig);
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    logs_ = logs;
    set_.Factories = TestFactories;
    set_.BuildInfo = {"kescol", "test", "0.0.1"};
    auto& rs = set_.ConfigProviderSettings.ResolverSettings;
    rs.URIs = {"file:" + path_};
    rs.DefaultScheme = "env";
    rs.ProviderFactories = {fileprovider::NewFactory(), envprovider::NewFactory(), yamlprovider::NewFactory()};
    // Every logger the collector builds also writes to the observer.
    set_.LoggingOptions = {logcore::WrapCore([core = core](std::shared_ptr<log::Core> c) {
      return log::NewTee({std::move(c), core});
    })};
    // Keeps the collector from installing its logger as the gRPC logger during the tests.
    set_.SkipSettingGRPCLogger = true;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConfig(const std::string& yaml) { std::ofstream(path_) << yaml; }

  // Matches the whole message against everything logged since SetUp. Nothing is cleared, so once a
  // message has appeared, waiting for a second occurrence needs a count instead.
  bool Logged(const std::string& msg) const {
    for (const auto& e : logs_->All()) {
      if (e.entry.message == msg) return true;
    }
    return false;
  }
  // Waits until the collector runs.
  void WaitRunning(Collector& c) {
    // Polls for at most 1000 × 5 ms, about five seconds plus overhead, and then fails. A failed
    // assertion here leaves only this helper, not the test that called it.
    for (int i = 0; i < 1000 && c.GetState() != State::kRunning; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c.GetState(), State::kRunning);
  }

  std::filesystem::path dir_;
  std::string path_;
  CollectorSettings set_;
  std::shared_ptr<log::ObservedLogs> logs_;
};

TEST_F(CollectorTest, TerminateShutsDownCleanly) {
  auto c = NewCollector(set_);
  ASSERT_OK(c) << c.error().Message();
  Error run_err;
  std::thread t([&] { run_err = (*c)->Run(Context::Background()); });
  WaitRunning(**c);
  (*c)->DeliverSignal(SIGTERM);
  // Run returns only after the shutdown, so from here on the error and the final state can be read
  // without a race.
  t.join();
  EXPECT_OK(run_err) << run_err.Message();
  EXPECT_EQ((*c)->GetState(), State::kClosed);
  EXPECT_TRUE(Logged("Received signal from OS"));
  EXPECT_TRUE(Logged("Shutdown complete."));
}

TEST_F(CollectorTest, HangupReloadsAndAFailedReloadEndsTheRun) {
  auto c = NewCollector(set_);
  ASSERT_OK(c);
  Error run_err;
  std::thread t([&] { run_err = (*c)->Run(Context::Background()); });
  WaitRunning(**c);
  (*c)->DeliverSignal(SIGHUP);
  // The state still reads kRunning until the loop takes the signal, so the log message is what
  // shows that the reload has begun.
  for (int i = 0; i < 1000 && !Logged("Config updated, restart service"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Logged("Config updated, restart service"));
  WaitRunning(**c);
  // This file has a receiver but no exporter or service section. It is written before the second
  // SIGHUP, because the reload reads the file again.
  WriteConfig("receivers:\n  examplereceiver: {}\n");
  (*c)->DeliverSignal(SIGHUP);
  t.join();
  ASSERT_TRUE(run_err);
  // The outer prefix comes from ReloadConfiguration and the inner one from
  // SetupConfigurationComponents.
  EXPECT_THAT(run_err.Message(), ::testing::StartsWith("failed to setup configuration components: invalid configuration: "));
  EXPECT_THAT(run_err.Message(), HasSubstr("no exporter configuration specified in config"));
}

// A fatal component error ends the run through an orderly shutdown, and the run reports it, so the
// process exits with code 1.
TEST_F(CollectorTest, FatalComponentErrorIsReturnedAfterShutdown) {
  WriteConfig(R"(
receivers:
  fatalreceiver: {}
exporters:
  exampleexporter: {}
service:
  telemetry:
    metrics:
      level: none
  pipelines:
    traces:
      receivers: [fatalreceiver]
      exporters: [exampleexporter]
)");
  auto c = NewCollector(set_);
  ASSERT_OK(c);
  // Run can stay on the test's own thread, since the receiver's error ends it without a signal.
  Error err = (*c)->Run(Context::Background());
  ASSERT_TRUE(err);
  // An exact match works because a clean shutdown adds nothing: CombineShutdown then returns the
  // fatal error as it is.
  EXPECT_EQ(err.Message(), "port went away");
  EXPECT_TRUE(Logged("Asynchronous error received, terminating process"));
  EXPECT_TRUE(Logged("Shutdown complete."));
  EXPECT_EQ((*c)->GetState(), State::kClosed);
}

// A real signal that arrives while the collector starts waits for the run loop.
TEST_F(CollectorTest, OSSignalDuringStartupIsTakenByTheLoop) {
  // The factories are requested during setup, after Run has blocked the signals and started its
  // signal thread. The SIGTERM is therefore sent before the loop exists, and has to wait in the
  // kernel or in the queue until the service is up.
  set_.Factories = [] {
    kill(getpid(), SIGTERM);
    return TestFactories();
  };
  auto c = NewCollector(set_);
  ASSERT_OK(c);
  Error err = (*c)->Run(Context::Background());
  EXPECT_OK(err) << err.Message();
  EXPECT_TRUE(Logged("Received signal from OS"));
  // Set when the entry carries a field named "signal"; the field's value is not compared.
  bool terminated = false;
  for (const auto& e : logs_->All()) {
    if (e.entry.message != "Received signal from OS") continue;
    for (const auto& [k, v] : e.ContextMap()) terminated |= (k == "signal");
  }
  EXPECT_TRUE(terminated);
}

TEST_F(CollectorTest, SignalHandOffHoldsThree) {
  set_.Factories = [] { return TestFactories(); };
  auto c = NewCollector(set_);
  ASSERT_OK(c);
  // Nothing takes from the queue before Run, so the first three SIGHUPs fill it and the last two
  // are dropped.
  for (int i = 0; i < 5; ++i) (*c)->DeliverSignal(SIGHUP);
  (*c)->DeliverSignal(SIGTERM);  // dropped: the hand-off is full
  // Run occupies the test's thread, so the watching and the final SIGINT need a thread of their
  // own.
  std::thread t([&] {
    for (int i = 0; i < 2000 && !(Logged("Config updated, restart service") && (*c)->GetState() == State::kRunning);
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // Three reloads, then the loop waits until told to stop.
    for (int i = 0; i < 2000; ++i) {
      size_t n = 0;
      for (const auto& e : logs_->All()) n += e.entry.message == "Config updated, restart service";
      // Three messages alone are not enough, because each is logged before its restart; the state
      // must be back at kRunning too. By then the queue is empty and has room for the SIGINT.
      if (n == 3 && (*c)->GetState() == State::kRunning) break;
      std::this_thread::sleep_for(5ms);
    }
    (*c)->DeliverSignal(SIGINT);
  });
  Error err = (*c)->Run(Context::Background());
  t.join();
  EXPECT_OK(err) << err.Message();
  size_t reloads = 0;
  for (const auto& e : logs_->All()) reloads += e.entry.message == "Config updated, restart service";
  // Five SIGHUPs were delivered, but only the three that fitted in the queue cause reloads.
  EXPECT_EQ(reloads, 3u);
}

TEST_F(CollectorTest, FailedFirstSetupReplaysStartupLogsToTheFallbackLogger) {
  // The configuration fails while it is being resolved, before any service exists, so the warning
  // can be only in the start-up buffer at that point.
  WriteConfig("receivers:\n  examplereceiver:\n    x: ${env:KESCOL_TEST_SURELY_UNSET}\n");
  auto c = NewCollector(set_);
  ASSERT_OK(c);
  Error err = (*c)->Run(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to get config: cannot unmarshal the configuration: "));
  EXPECT_EQ((*c)->GetState(), State::kClosed);
  // The environment provider's warning was buffered, then replayed into the fallback logger
  // (which carries the logging options, hence the observer).
  EXPECT_TRUE(Logged("Configuration references unset environment variable"));
}

// One collector serves all three checks, since each DryRun resolves the file again.
TEST_F(CollectorTest, DryRun) {
  auto c = NewCollector(set_);
  ASSERT_OK(c);
  EXPECT_OK((*c)->DryRun(Context::Background()));
  WriteConfig("receivers:\n  nope: {}\n");
  Error err = (*c)->DryRun(Context::Background());
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to get config: cannot unmarshal the configuration: "));
  EXPECT_THAT(err.Message(), HasSubstr("unknown type: \"nope\" for id: \"nope\""));
  // Becomes a second pipeline beside traces. It names a processor although the file has no
  // processors section, so it parses but fails validation.
  WriteConfig(std::string(kConfig) + "    metrics:\n      receivers: [examplereceiver]\n      exporters: [exampleexporter]\n"
              "      processors: [exampleprocessor]\n");
  EXPECT_THAT((*c)->DryRun(Context::Background()).Message(),
              HasSubstr("service::pipelines::metrics: references processor \"exampleprocessor\" which is not configured"));
  // This is the initial value of state_, which DryRun does not change.
  EXPECT_EQ((*c)->GetState(), State::kStarting);
}

TEST_F(CollectorTest, PartialReceiverReload) {
  auto& reg = featuregate::GlobalRegistry();
  // Set returns an error, so false means success. The gate has to be on before Run, because setup
  // records the fingerprint needed for a partial reload only then.
  ASSERT_FALSE(reg.Set("service.partialReload", true));
  auto c = NewCollector(set_);
  ASSERT_OK(c);
  Error run_err;
  std::thread t([&] { run_err = (*c)->Run(Context::Background()); });
  WaitRunning(**c);
  // Only a receiver changes: the running service keeps going.
  WriteConfig(std::string(kConfig).replace(std::string(kConfig).find("examplereceiver: {}"), 19,
                                           "examplereceiver: {}\n  examplereceiver/2: {}"));
  (*c)->DeliverSignal(SIGHUP);
  // The file was already resolved when this message is logged, so rewriting it next cannot change
  // what this partial reload works from. A signal sent meanwhile waits in the queue, as the loop
  // handles one at a time.
  for (int i = 0; i < 1000 && !Logged("Config updated, performing partial receiver reload"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(Logged("Config updated, performing partial receiver reload"));
  // An exporter changes: full reload.
  WriteConfig(std::string(kConfig).replace(std::string(kConfig).find("exampleexporter: {}"), 19,
                                           "exampleexporter: {}\n  exampleexporter/2: {}"));
  (*c)->DeliverSignal(SIGHUP);
  for (int i = 0; i < 1000 && !Logged("Config updated, restart service"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Logged("Config updated, restart service"));
  WaitRunning(**c);
  (*c)->DeliverSignal(SIGTERM);
  t.join();
  // The registry is shared by the whole process, so the gate is switched off again for tests that
  // run later.
  ASSERT_FALSE(reg.Set("service.partialReload", false));
  EXPECT_OK(run_err) << run_err.Message();
}

}  // namespace
}  // namespace kes::kescol

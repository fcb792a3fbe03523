/*
 * Runs the processor end to end through its factory: a YAML text becomes a configuration, the
 * factory builds a processor over a capturing consumer, and the tests read the attributes and
 * schema address that come out. The detected values come from one process-wide environment
 * variable, which a test sets through EnvVar before Start. Detection counts are read from the
 * in-memory meter provider in the settings, which makes the refresh loop observable from outside.
 */
#include "collection/processor/resourcedetectionprocessor/resource_detection_processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "collection/processor/resourcedetectionprocessor/config.h"
#include "collection/processor/resourcedetectionprocessor/factory.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/log/observer.h"
#include "core/processor/processortest/processortest.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor {
namespace {

using namespace std::chrono_literals;

// Holds the environment variable for one scope. The destructor removes it and restores no earlier
// value, so two of these must not overlap: the end of one would unset the other's text.
class EnvVar {
 public:
  explicit EnvVar(const std::string& v) { Set(v); }
  ~EnvVar() { ::unsetenv("RIZI_RESOURCE_ATTRIBUTES"); }
  void Set(const std::string& v) { ::setenv("RIZI_RESOURCE_ATTRIBUTES", v.c_str(), 1); }
};

// Decodes over the defaults, so a test names just the keys it changes and "{}" gives the default
// configuration.
component::ConfigPtr Cfg(std::string_view yaml) {
  auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
  EXPECT_OK(cfg);
  return confmap::NewConfig(*cfg);
}

// The name decides who shares a provider: processors of one factory with the same ID get the same
// one, so tests pass different names where they want separate detections.
processor::Settings Settings(std::string name = "") {
  auto set = processortest::NewNopSettings(NewFactory()->Type());
  set.ID = component::NewIDWithName(NewFactory()->Type(), std::move(name));
  return set;
}

// A traces processor of the factory whose output lands in *out.
struct TracesUnderTest {
  std::shared_ptr<processor::Traces> proc;
  std::shared_ptr<ptrace::Traces> out = std::make_shared<ptrace::Traces>(ptrace::NewTraces());
};

Result<TracesUnderTest> NewTraces(const std::shared_ptr<xprocessor::Factory>& f, const processor::Settings& set,
                                  const component::ConfigPtr& cfg) {
  TracesUnderTest t;
  // The sink holds its own reference to the output, so t can be returned by value while the
  // consumer goes on writing to the same Traces.
  auto sink = consumer::NewTraces([out = t.out](const Context&, const ptrace::Traces& td) {
    *out = td;
    return Error();
  });
  auto p = f->CreateTraces(Context(), set, cfg, *sink);
  if (!p.ok()) return p.error();
  t.proc = *p;
  return t;
}

// One resource with the given attributes and schema address, through the processor; the
// resulting attributes as "k=v" in order and the schema address.
std::pair<std::string, std::string> Pass(TracesUnderTest& t, std::vector<std::pair<std::string, std::string>> attrs,
                                         std::string schema = "") {
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.SetSchemaUrl(schema);
  for (const auto& [k, v] : attrs) rs.Resource().Attributes().PutStr(k, v);
  // The batch has reached the sink when this returns, so t.out can be read right away. It holds
  // the last batch alone, since the sink assigns and does not append.
  EXPECT_OK(t.proc->ConsumeTraces(Context(), td));
  std::string out;
  auto got = t.out->ResourceSpans().At(0);
  // The attributes come in stored order, so an expected text such as
  // "host.name=mine,os.type=linux" also checks that existing attributes stay in front and added
  // ones follow.
  for (auto [k, v] : got.Resource().Attributes().All())
    out += (out.empty() ? "" : ",") + std::string(k) + "=" + v.AsString();
  return {out, std::string(got.SchemaUrl())};
}

TEST(ResourceDetectionProcessorTest, FactoryShape) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "resource_detection");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelDevelopment);
}

TEST(ResourceDetectionProcessorTest, OverrideAndSchemaAddress) {
  EnvVar env("host.name=detected,os.type=linux");
  struct Case {
    std::string name, yaml;
    std::vector<std::pair<std::string, std::string>> in;
    std::string schema_in, want, want_schema;
  };
  // With override on, the incoming host.name=mine becomes host.name=detected; with it off, "mine"
  // stays and just the absent os.type is added. The env detector alone gives no schema address,
  // while system brings one. The padded ' env ' is accepted as env, and host.name is still the one
  // from the environment although system runs too.
  const Case cases[] = {
      {"override by default", "{}", {{"host.name", "mine"}}, "", "host.name=detected,os.type=linux", ""},
      {"no override keeps existing",
       "override: false\n",
       {{"host.name", "mine"}},
       "",
       "host.name=mine,os.type=linux",
       ""},
      {"the system detector's schema address",
       "detectors: [' env ', system]\n",
       {},
       "",
       "host.name=detected,os.type=linux",
       std::string(internal::kSemConvSchemaURL)},
      {"an own schema address stays", "detectors: [system]\nsystem: {hostname_sources: [os]}\n", {}, "A", "", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same ID, so a new factory for each, together with the Shutdown at the end,
    // keeps one case's provider out of the next.
    auto f = NewFactory();
    auto t = NewTraces(f, Settings(), Cfg(c.yaml));
    ASSERT_OK(t);
    ASSERT_OK(t->proc->Start(Context(), nullptr));
    auto [attrs, schema] = Pass(*t, c.in, c.schema_in);
    // An empty want leaves the attributes unchecked: the last case runs the system detector alone,
    // whose values depend on the machine.
    if (!c.want.empty()) {
      EXPECT_EQ(attrs, c.want);
    }
    EXPECT_EQ(schema, c.want_schema);
    EXPECT_OK(t->proc->Shutdown(Context()));
  }
}

TEST(ResourceDetectionProcessorTest, CreateAndStartFailures) {
  auto f = NewFactory();
  // An unknown key is refused at creation, before any detection runs.
  auto bad = NewTraces(f, Settings(), Cfg("detectors: [env, foo]\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid detector key: foo");

  // An empty list passes creation and fails in Start. Shutdown after the failed Start must still
  // succeed.
  auto empty = NewTraces(f, Settings("empty"), Cfg("detectors: []\n"));
  ASSERT_OK(empty);
  Error err = empty->proc->Start(Context(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "resource detection failed: no detectors succeeded");
  EXPECT_OK(empty->proc->Shutdown(Context()));

  // The first pair is well formed and the second has no "=", so the whole text is refused; a=b is
  // not kept on its own.
  EnvVar env("a=b,broken");
  auto failing = NewTraces(f, Settings("failing"), Cfg("timeout: 200ms\n"));
  ASSERT_OK(failing);
  // The 3 s limit leaves slack over the configured 200 ms and still catches a Start that keeps
  // trying.
  const auto start = std::chrono::steady_clock::now();
  err = failing->proc->Start(Context(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid resource format, invalid text: \"broken\"");
  EXPECT_OK(failing->proc->Shutdown(Context()));
}

// The detections the provider built with these settings has run so far.
int64_t Detections(const processor::Settings& set) {
  // The cast holds only for settings whose MeterProvider is an InMemoryMeterProvider.
  auto metrics = static_cast<telemetry::InMemoryMeterProvider&>(*set.MeterProvider).Collect();
  const auto* results = metrics.Find("kescol.resourcedetection.detector.results");
  int64_t n = 0;
  // A counter that is not there yet means no detection has been recorded, so the result is 0.
  if (results != nullptr) {
    for (const auto& pt : results->int_points) n += pt.value;
  }
  return n;
}

// Two pipelines naming one processor id share one provider: the logs processor, not started yet,
// already adds what the traces processor's start detected, and each start runs a detection. The
// first shutdown stops the shared refresh loop. Once both are shut down, a new creation gets a
// fresh provider (built with its own settings) whose refresh loop runs. The environment is only
// changed while no refresh loop runs.
TEST(ResourceDetectionProcessorTest, OneProviderPerIdUntilItsLastShutdown) {
  // Declared ahead of the processors, so it is destroyed after them and the variable stays set
  // while they are in scope.
  EnvVar env("v=1");
  auto f = NewFactory();
  auto cfg = Cfg("refresh_interval: 20ms\n");
  // Kept in a variable because the shared provider reports to the meter of the settings it was
  // built with, those of this first creation.
  const processor::Settings first = Settings("x");
  auto traces = NewTraces(f, first, cfg);
  ASSERT_OK(traces);
  auto logs_out = std::make_shared<plog::Logs>(plog::NewLogs());
  auto logs =
      f->CreateLogs(Context(), Settings("x"), cfg, *consumer::NewLogs([logs_out](const Context&, const plog::Logs& ld) {
                      *logs_out = ld;
                      return Error();
                    }));
  ASSERT_OK(logs);
  ASSERT_OK(traces->proc->Start(Context(), nullptr));
  EXPECT_EQ(Pass(*traces, {}).first, "v=1");
  auto ld = plog::NewLogs();
  ld.ResourceLogs().AppendEmpty();
  ASSERT_OK((*logs)->ConsumeLogs(Context(), ld));
  EXPECT_EQ(logs_out->ResourceLogs().At(0).Resource().Attributes().Get("v").first.AsString(), "1");
  ASSERT_OK((*logs)->Start(Context(), nullptr));
  // Two starts give two detections, so reaching 4 takes at least two ticks of the 20 ms loop. The
  // deadline ends the wait if the loop is dead, and the check after it then fails.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Detections(first) < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(Detections(first), 4);  // two starts and the loop's ticks
  EXPECT_OK(traces->proc->Shutdown(Context()));
  const int64_t after_stop = Detections(first);
  // 60 ms is three refresh intervals, time enough for a loop that still runs to raise the count.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(Detections(first), after_stop);
  EXPECT_OK((*logs)->Shutdown(Context()));

  // setenv must not run beside a getenv in another thread, so the change waits until the refresh
  // loop is stopped.
  env.Set("v=3");
  const processor::Settings second = Settings("x");
  auto again = NewTraces(f, second, cfg);
  ASSERT_OK(again);
  ASSERT_OK(again->proc->Start(Context(), nullptr));
  EXPECT_EQ(Pass(*again, {}).first, "v=3");
  // One start and two ticks make 3, so this needs a live loop. The deadline is extended because
  // the first wait may have used part of it.
  while (Detections(second) < 3 && std::chrono::steady_clock::now() < deadline + 5s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(Detections(second), 3);
  EXPECT_OK(again->proc->Shutdown(Context()));
}

TEST(ResourceDetectionProcessorTest, DeprecatedPerDetectorFlagIsWarnedAtEveryCreation) {
  auto f = NewFactory();
  // The vultr section is filled in although env is the one detector listed, so the warning follows
  // the section and not the detectors in use.
  auto cfg = Cfg("detectors: [env]\nvultr:\n  fail_on_missing_metadata: true\n");
  auto [core, logs] = log::NewObserver(log::Level::kWarn);
  auto set = Settings("flags");
  set.Logger = log::Logger(core);
  for (int i = 0; i < 2; ++i) {
    auto t = NewTraces(f, set, cfg);
    ASSERT_OK(t);
    // Shutdown is valid without a Start, and it lets go of the provider before the next creation.
    EXPECT_OK(t->proc->Shutdown(Context()));
  }
  auto warned = logs->FilterMessage(
      "per-detector fail_on_missing_metadata fields are deprecated; use the top-level fail_on_missing_metadata "
      "instead");
  ASSERT_EQ(warned.size(), 2u);
  auto fields = warned[0].ContextMap();
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.back().first, "affected_detectors");
}

// Traces and logs are covered by the tests above; this one adds metrics and profiles. Both have
// the same ID on one factory, so they share a provider as well.
TEST(ResourceDetectionProcessorTest, EverySignal) {
  EnvVar env("a=1");
  auto f = NewFactory();
  auto cfg = Cfg("{}");
  auto md_out = std::make_shared<pmetric::Metrics>(pmetric::NewMetrics());
  auto m = f->CreateMetrics(Context(), Settings(), cfg,
                            *consumer::NewMetrics([md_out](const Context&, const pmetric::Metrics& md) {
                              *md_out = md;
                              return Error();
                            }));
  ASSERT_OK(m);
  auto pd_out = std::make_shared<pprofile::Profiles>(pprofile::NewProfiles());
  auto p = f->CreateProfiles(Context(), Settings(), cfg,
                             *xconsumer::NewProfiles([pd_out](const Context&, const pprofile::Profiles& pd) {
                               *pd_out = pd;
                               return Error();
                             }));
  ASSERT_OK(p);
  ASSERT_OK((*m)->Start(Context(), nullptr));
  ASSERT_OK((*p)->Start(Context(), nullptr));
  auto md = pmetric::NewMetrics();
  md.ResourceMetrics().AppendEmpty();
  ASSERT_OK((*m)->ConsumeMetrics(Context(), md));
  EXPECT_EQ(md_out->ResourceMetrics().At(0).Resource().Attributes().Get("a").first.AsString(), "1");
  auto pd = pprofile::NewProfiles();
  pd.ResourceProfiles().AppendEmpty();
  ASSERT_OK((*p)->ConsumeProfiles(Context(), pd));
  EXPECT_EQ(pd_out->ResourceProfiles().At(0).Resource().Attributes().Get("a").first.AsString(), "1");
  EXPECT_OK((*m)->Shutdown(Context()));
  EXPECT_OK((*p)->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor

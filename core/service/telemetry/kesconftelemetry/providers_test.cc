/*
 * Builds meter and tracer providers from short YAML snippets and checks what shows on the outside:
 * scraped Prometheus text, log entries, span state and error messages. ProviderFixture turns the
 * YAML into a config, creates the resource first because both kinds of settings carry it, and
 * captures log output in memory. The meter tests then read results over loopback HTTP or from an
 * instrument's Enabled, while the tracer tests start spans and inspect them. Several tests depend
 * on their order of steps, since a port, a resource or a registered processor changes state
 * halfway through.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/log/observer.h"
#include "core/internal/telemetrysdk/sdkprometheus/exporter.h"
#include "core/internal/telemetrysdk/sdkprometheus/promtest.h"
#include "core/internal/telemetrysdk/sdktrace/propagation.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"
#include "core/service/internal/componentattribute/componentattribute.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::kesconftelemetry {
namespace {

namespace promtest = sdkprometheus::promtest;

// Keeps one parsed config next to settings for both signals. The two settings share one resource
// and one log observer, so logs shows what either creator wrote.
struct ProviderFixture {
  component::ConfigPtr cfg = CreateDefaultConfig();
  std::shared_ptr<log::ObservedLogs> logs;
  servicetelemetry::MeterSettings meter_set;
  servicetelemetry::TracerSettings tracer_set;

  explicit ProviderFixture(std::string_view yaml) {
    auto v = confmap::ParseYAML(yaml);
    EXPECT_OK(v);
    confmap::Conf c = confmap::Conf::NewFromStringMap(*v);
    EXPECT_OK(cfg->UnmarshalConfig(c, {}));
    auto obs = log::NewObserver(log::Level::kDebug);
    logs = obs.second;
    servicetelemetry::Settings base{{"kescol", "", "1.0"}, nullptr};
    // CreateResource reads just the build info from its settings, so it can run while base still
    // has a null resource. The result has to be in base before the copies below, or both providers
    // would be refused.
    base.Resource = *CreateResource(Context(), base, *cfg);
    // Assigning through the base type fills in the common part and leaves the members that the
    // derived settings add as they were.
    static_cast<servicetelemetry::Settings&>(meter_set) = base;
    meter_set.Logger = log::Logger(obs.first);
    static_cast<servicetelemetry::Settings&>(tracer_set) = base;
    tracer_set.Logger = log::Logger(obs.first);
  }
};

// Yields a key and its value without enclosing braces, so a test can put other keys of the metrics
// mapping around it, such as level before and views after.
std::string PullReaderOn(uint16_t port) {
  return "readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, port: " + std::to_string(port) + "}}}}]";
}

TEST(MeterProviderTest, PrometheusEndpointWithTheLevelsDefaultViews) {
  // The port is chosen up front because the YAML and the scrape address must both name it.
  const uint16_t port = promtest::FreeLoopbackPort();
  ProviderFixture f("metrics: {level: basic, " + PullReaderOn(port) + "}");
  std::vector<configtelemetry::Level> asked;
  // Records the levels it is asked for and returns one view that drops a single instrument, so the
  // test can tell that the hook ran and also that its result was applied.
  f.meter_set.DefaultViews = [&](configtelemetry::Level l) {
    asked.push_back(l);
    sdkconfig::View v;
    v.Selector.emplace().InstrumentName = "dropped_by_default";
    v.Stream.emplace().Aggregation.emplace().Drop.emplace();
    return std::vector<sdkconfig::View>{v};
  };
  auto mp = CreateMeterProvider(Context(), f.meter_set, *f.cfg);
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  // Comparing the whole vector checks the count too: one call, with the level taken from the YAML.
  EXPECT_EQ(asked, std::vector<configtelemetry::Level>{configtelemetry::LevelBasic});
  auto meter = (*mp)->Meter("kescol/service");
  (*meter->Int64Counter("kescol.receiver.accepted.items", {kes::telemetry::WithUnit("{item}")}))->Add(Context(), 4);
  (*meter->Int64Counter("dropped_by_default"))->Add(Context(), 1);
  auto r = promtest::Fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics");
  ASSERT_EQ(r.status, 200) << r.error;
  // The newlines on both sides pin a complete sample line: dots became underscores, the {item}
  // unit added no suffix, there are no labels, and the value is the 4 added above.
  EXPECT_NE(r.body.find("\nkescol_receiver_accepted_items 4\n"), std::string::npos) << r.body;
  // This counter was incremented as well, so its absence comes from the drop view and not from a
  // lack of data.
  EXPECT_EQ(r.body.find("dropped_by_default"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("target_info{service_instance_id="), std::string::npos) << "the collector's resource: " << r.body;
  EXPECT_OK((*mp)->Shutdown(Context()));
  // A non-empty error means the scrape itself failed, which shows that Shutdown also closed the
  // HTTP endpoint.
  EXPECT_NE(promtest::Fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics").error, "");
}

TEST(MeterProviderTest, ConfiguredViewsReplaceTheDefaults) {
  const uint16_t port = promtest::FreeLoopbackPort();
  ProviderFixture f("metrics: {level: detailed, " + PullReaderOn(port) +
                    ", views: [{selector: {instrument_name: gone}, stream: {aggregation: {drop: {}}}}]}");
  bool asked = false;
  // Returns no views, so if the hook were used by mistake, "gone" would stay enabled and the
  // checks below would fail along with the flag.
  f.meter_set.DefaultViews = [&](configtelemetry::Level) {
    asked = true;
    return std::vector<sdkconfig::View>{};
  };
  auto mp = CreateMeterProvider(Context(), f.meter_set, *f.cfg);
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  EXPECT_FALSE(asked);
  // An instrument whose stream is dropped reports itself as disabled. The "kept" counter is the
  // control that shows the view hits just the name it selects.
  EXPECT_FALSE((*(*mp)->Meter("m")->Int64Counter("gone"))->Enabled(Context()));
  EXPECT_TRUE((*(*mp)->Meter("m")->Int64Counter("kept"))->Enabled(Context()));
  EXPECT_OK((*mp)->Shutdown(Context()));
}

// With level none the creator still succeeds and hands back a provider that can be used and shut
// down, but its instruments are disabled and one log entry says so.
TEST(MeterProviderTest, LevelNoneOpensNothing) {
  ProviderFixture f("metrics: {level: none, readers: []}");
  auto mp = CreateMeterProvider(Context(), f.meter_set, *f.cfg);
  ASSERT_TRUE(mp.ok());
  EXPECT_EQ(f.logs->FilterMessage("Internal metrics telemetry disabled").size(), 1u);
  EXPECT_FALSE((*(*mp)->Meter("m")->Int64Counter("c"))->Enabled(Context()));
  EXPECT_OK((*mp)->Shutdown(Context()));
}

TEST(MeterProviderTest, FailuresAndTheDeprecatedForm) {
  const uint16_t port = promtest::FreeLoopbackPort();
  // Occupies the port for the rest of the test, so the provider's own Prometheus reader cannot
  // listen on it.
  auto blocker = sdkprometheus::Exporter::New({"127.0.0.1", port, {}});
  ASSERT_OK(blocker);
  ProviderFixture f("metrics: {" + PullReaderOn(port) + "}");
  auto mp = CreateMeterProvider(Context(), f.meter_set, *f.cfg);
  ASSERT_FALSE(mp.ok());
  EXPECT_NE(mp.error().Message().find("for Prometheus exporter"), std::string::npos);
  // The port is still taken here, so getting the resource message shows that the missing resource
  // is reported ahead of the reader failure. The text is the one CreateFixedResourceConfig
  // returns.
  f.meter_set.Resource = nullptr;
  EXPECT_EQ(CreateMeterProvider(Context(), f.meter_set, *f.cfg).error().Message(),
            "collector resource must be initialized before creating telemetry providers");

  // Level none keeps this case from needing a reachable OTLP endpoint, and it shows that the
  // deprecation warning is logged even when metrics are off.
  ProviderFixture old("metrics: {level: none, readers: [{periodic: {exporter: {otlp: {protocol: grpc, endpoint: x, headers: {a: b}}}}}]}");
  ASSERT_TRUE(confmap::ConfigAs<Config>(*old.cfg).Metrics.MigratedFromV02);
  ASSERT_TRUE(CreateMeterProvider(Context(), old.meter_set, *old.cfg).ok());
  auto warned = old.logs->FilterLevelExact(log::Level::kWarn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.message,
            "Telemetry metrics configuration is using the deprecated v0.2.0 Declarative Configuration format, please "
            "migrate to the v0.3.0 format");
  // ContextMap is read by position here, so the first field attached to the warning must be the
  // one keyed "url".
  EXPECT_EQ(warned[0].ContextMap().at(0).first, "url");
}

// An empty config has no processors, which turns tracing off. The parent holds an invalid span
// context, so a valid one in the returned context could only have come from the provider.
TEST(TracerProviderTest, OffByDefault) {
  ProviderFixture f("{}");
  auto tp = CreateTracerProvider(Context(), f.tracer_set, *f.cfg);
  ASSERT_TRUE(tp.ok());
  EXPECT_EQ(f.logs->FilterMessage("Internal trace telemetry disabled").size(), 1u);
  Context parent = trace::ContextWithSpanContext(Context(), trace::SpanContext());
  auto [ctx, span] = (*tp)->Tracer("t")->Start(parent, "s");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->SpanContext().IsValid());
  EXPECT_FALSE(trace::SpanContextFromContext(ctx).IsValid()) << "the caller's context comes back as it was";
  EXPECT_OK((*tp)->Shutdown(Context()));
}

TEST(TracerProviderTest, ProcessorsPropagatorsAndFailures) {
  const std::string processors = "processors: [{simple: {exporter: {console: {}}}}]";
  ProviderFixture on("traces: {" + processors + ", propagators: [tracecontext, b3], sampler: {always_on: {}}}");
  auto tp = CreateTracerProvider(Context(), on.tracer_set, *on.cfg);
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  // The propagator is read from a global accessor, not from the provider, so creating the provider
  // must have installed it process-wide.
  auto fields = sdktrace::GetTextMapPropagator()->Fields();
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[0], "traceparent");
  // Propagators keep their configured order: tracecontext takes the first two fields, traceparent
  // and tracestate, which puts b3 at index 2.
  EXPECT_EQ(fields[2], "b3");
  auto tracer = (*tp)->Tracer("t");
  auto [ctx, span] = tracer->Start(Context(), "s");
  EXPECT_TRUE(span->IsRecording());
  EXPECT_TRUE(trace::SpanContextFromContext(ctx).IsValid());
  EXPECT_OK((*tp)->Shutdown(Context()));

  // The unsupported propagator matters only once processors make tracing active. The same name in
  // the config without processors below is no error.
  ProviderFixture bad("traces: {" + processors + ", propagators: [jaeger]}");
  auto failed = CreateTracerProvider(Context(), bad.tracer_set, *bad.cfg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "error creating propagator: unsupported trace propagator");

  ProviderFixture unused("traces: {propagators: [jaeger]}");
  EXPECT_TRUE(CreateTracerProvider(Context(), unused.tracer_set, *unused.cfg).ok()) << "without processors tracing is off";
  // Level none wins over configured processors: creation succeeds and the disabled message is
  // logged once.
  ProviderFixture none("traces: {level: none, " + processors + "}");
  EXPECT_TRUE(CreateTracerProvider(Context(), none.tracer_set, *none.cfg).ok());
  EXPECT_EQ(none.logs->FilterMessage("Internal trace telemetry disabled").size(), 1u);
}

// Test processor that stores the names of ended spans and counts its shutdowns, so a test can see
// when it was attached and how it was released.
class NameRecorder final : public sdktrace::SpanProcessor {
 public:
  void OnEnd(const sdktrace::SpanData& span) override {
    std::lock_guard lock(mu);
    names.push_back(span.name);
  }
  // Nothing is buffered, since OnEnd stores the name at once.
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override {
    ++shutdowns;
    return Error();
  }
  // Guards names, which OnEnd may append to from whichever thread ends a span.
  std::mutex mu;
  std::vector<std::string> names;
  std::atomic<int> shutdowns{0};
};

// A component that adds span processors while the collector runs reaches the SDK's provider by
// unwrapping the service's; the provider that records nothing offers nothing to unwrap.
TEST(TracerProviderTest, UnwrapsToTheSDKProviderThatTakesSpanProcessors) {
  ProviderFixture on("traces: {processors: [{simple: {exporter: {console: {}}}}], sampler: {always_on: {}}}");
  auto tp = CreateTracerProvider(Context(), on.tracer_set, *on.cfg);
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  const auto* unwrapper = dynamic_cast<const componentattribute::TracerProviderUnwrapper*>(tp->get());
  ASSERT_NE(unwrapper, nullptr);
  // Kept in a named local for as long as registerable, a raw pointer obtained from it, is in use.
  auto sdk = unwrapper->Unwrap();
  auto* registerable = dynamic_cast<sdktrace::RegisterableTracerProvider*>(sdk.get());
  ASSERT_NE(registerable, nullptr);

  auto rec = std::make_shared<NameRecorder>();
  registerable->RegisterSpanProcessor(rec);
  (*tp)->Tracer("t")->Start(Context(), "seen").second->End();
  EXPECT_OK(registerable->UnregisterSpanProcessor(rec));
  // Unregistering shuts the processor down, which gives the first count. Registering it again and
  // shutting down the service's provider gives the second.
  EXPECT_EQ(rec->shutdowns, 1);
  (*tp)->Tracer("t")->Start(Context(), "after unregistration").second->End();
  registerable->RegisterSpanProcessor(rec);
  EXPECT_OK((*tp)->Shutdown(Context()));
  EXPECT_EQ(rec->shutdowns, 2) << "the service's Shutdown reaches registered processors";
  // The second span ended between unregistering and registering again, so its name must not
  // appear.
  EXPECT_EQ(rec->names, std::vector<std::string>{"seen"});

  ProviderFixture off("{}");
  auto noop = CreateTracerProvider(Context(), off.tracer_set, *off.cfg);
  ASSERT_TRUE(noop.ok());
  EXPECT_EQ(dynamic_cast<const componentattribute::TracerProviderUnwrapper*>(noop->get()), nullptr);
  EXPECT_EQ(dynamic_cast<sdktrace::RegisterableTracerProvider*>(noop->get()), nullptr);
}

// Goes through the factory instead of the free functions, in the order a caller needs: config,
// then resource, then a provider given that resource. The default config has tracing off, hence
// the span that does not record.
TEST(FactoryTest, InstallsAllFourCreators) {
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  ASSERT_NE(confmap::TryConfigAs<Config>(*cfg), nullptr);
  auto res = f->CreateResource(Context(), servicetelemetry::Settings{{"kescol", "", "v"}, nullptr}, *cfg);
  ASSERT_OK(res);
  // The three defaults: service.name, service.version and service.instance.id.
  EXPECT_EQ((*res)->Attributes().Len(), 3);
  servicetelemetry::TracerSettings ts;
  ts.Resource = *res;
  auto tp = f->CreateTracerProvider(Context(), ts, *cfg);
  ASSERT_OK(tp);
  EXPECT_FALSE((*tp)->Tracer("t")->Start(Context(), "s").second->IsRecording());
}

}  // namespace
}  // namespace kes::service::kesconftelemetry

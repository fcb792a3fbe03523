/*
 * Checks two stages in turn: YAML text decoding into the configuration structs, and NewSDK turning
 * those structs into providers. Decode parses and unmarshals a small root document, ReadersDoc or
 * ProcessorsDoc, and the SDK tests copy its lists into an SDKConfiguration. From there they build
 * the SDK, use its meters and tracers or fetch its Prometheus endpoint, and shut it down. The
 * failure tests compare error texts, so a change of wording in the builder shows up here.
 */
#include <gtest/gtest.h>
#include <thread>
#include <mutex>

#include "core/internal/telemetrysdk/sdkconfig/sdk.h"
#include "core/internal/telemetrysdk/sdkprometheus/promtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::sdkconfig {
namespace {

namespace attribute = telemetry::attribute;

// Runs the YAML through the parser, a Conf and Unmarshal, and stops at the first stage that fails.
// Parse and unmarshal errors both come back as the Result's error, so a test can inspect the
// message as well as the success.
template <class T>
Result<T> Decode(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf c = confmap::Conf::NewFromStringMap(*v);
  T out{};
  if (Error e = c.Unmarshal(out)) return e;
  return out;
}

// Root document for the metric tests. Visit ties each YAML key to its member, and since "readers"
// is the top key, error paths start there, as in 'readers[0].pull'.
struct ReadersDoc {
  std::vector<MetricReader> Readers;
  std::vector<View> Views;
  template <class V>
  void Visit(V& v) {
    v("readers", Readers);
    v("views", Views);
  }
};

struct ProcessorsDoc {
  std::vector<SpanProcessor> Processors;
  // The type is qualified because the member bears the same name; unqualified, Sampler would
  // change meaning within the struct.
  std::optional<sdkconfig::Sampler> Sampler;
  template <class V>
  void Visit(V& v) {
    v("processors", Processors);
    v("sampler", Sampler, confmap::kOmitEmpty);
  }
};

TEST(ConfigTest, DecodesTheSchemaAndKeepsUnknownKeysAside) {
  // The second reader sets two exporter keys, a known one and an invented one, to show that an
  // unknown exporter kind is kept and not refused.
  auto r = Decode<ReadersDoc>(R"(
readers:
  - pull:
      exporter:
        prometheus: {host: 127.0.0.1, port: 0, without_units: true, with_resource_constant_labels: {included: [service.name]}}
  - periodic:
      interval: 1000
      exporter:
        otlp: {protocol: grpc, endpoint: "http://localhost:4317", temporality_preference: delta,
               headers: [{name: a, value: b}]}
        future_exporter: {x: 1}
views:
  - selector: {instrument_name: "kescol_*", meter_name: m}
    stream: {aggregation: {drop: {}}, attribute_keys: {excluded: [error.type]}}
)");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Readers.size(), 2u);
  EXPECT_EQ(r->Readers[0].Pull->Exporter.Prometheus->Host, "127.0.0.1");
  EXPECT_TRUE(*r->Readers[0].Pull->Exporter.Prometheus->WithoutUnits);
  EXPECT_EQ(r->Readers[0].Pull->Exporter.Prometheus->WithResourceConstantLabels->Included,
            std::vector<std::string>{"service.name"});
  const PeriodicMetricReader& p = *r->Readers[1].Periodic;
  EXPECT_EQ(*p.Interval, 1000);
  // The OTLP metric exporter nests the settings it shares with others in an inner OTLP struct,
  // while temporality_preference sits beside it; in YAML both are on one level.
  EXPECT_EQ(*p.Exporter.OTLP->OTLP.Protocol, "grpc");
  EXPECT_EQ(*p.Exporter.OTLP->TemporalityPreference, "delta");
  EXPECT_EQ(p.Exporter.OTLP->OTLP.Headers[0].Value->value(), "b");
  // The unknown kind is kept under its own key, which lets NewSDK name it later in an
  // "unsupported" error.
  EXPECT_EQ(p.Exporter.Additional.count("future_exporter"), 1u);
  // "drop: {}" has no settings, so the presence of the optional is all that carries the choice.
  EXPECT_TRUE(r->Views[0].Stream->Aggregation->Drop.has_value());

  // Within a known exporter the rule is the opposite: the misspelt key "hots" fails the decoding,
  // and the message must give the full path down to it.
  auto bad = Decode<ReadersDoc>("readers: [{pull: {exporter: {prometheus: {hots: x}}}}]");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("'readers[0].pull.exporter.prometheus' has invalid keys: hots"), std::string::npos)
      << bad.error().Message();
}

TEST(ConfigTest, NestedSamplersRoundTrip) {
  auto p = Decode<ProcessorsDoc>(R"(
processors: [{simple: {exporter: {console: {}}}}]
sampler:
  parent_based:
    root: {trace_id_ratio_based: {ratio: 0.25}}
    remote_parent_not_sampled: {always_on: {}}
)");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const ParentBasedSampler& pb = *p->Sampler->ParentBased;
  // Nested samplers sit behind a holder whose get() returns a pointer, null when the key was
  // absent: root is set here, local_parent_sampled is not.
  ASSERT_NE(pb.Root.get(), nullptr);
  EXPECT_DOUBLE_EQ(*pb.Root.get()->TraceIDRatioBased->Ratio, 0.25);
  EXPECT_TRUE(pb.RemoteParentNotSampled.get()->AlwaysOn.has_value());
  EXPECT_EQ(pb.LocalParentSampled.get(), nullptr);

  ProcessorsDoc copy = *p;  // deep copy
  // Different addresses prove that the copy owns its nested sampler and does not share the
  // original's.
  EXPECT_NE(copy.Sampler->ParentBased->Root.get(), pb.Root.get());
  auto enc = confmap::Encode(copy);
  ASSERT_OK(enc);
  // The rendering lists keys in sorted order, so remote_parent_not_sampled precedes root although
  // the YAML has them the other way round. The empty always_on survives as "map[]", and branches
  // that were never set do not appear.
  EXPECT_EQ(confmap::FormatValue(enc->AsMap().at("sampler")),
            "map[parent_based:map[remote_parent_not_sampled:map[always_on:map[]] root:map[trace_id_ratio_based:map[ratio:0.25]]]]");
}

TEST(SDKTest, BuildsProvidersFromTheConfiguration) {
  SDKConfiguration cfg;
  Resource res;
  // Gives one attribute of each kind that keeps its type, a list that has to become text, and
  // service.name twice so that the later "edge" must replace "kescol".
  res.Attributes = {{"service.name", confmap::Value("kescol"), {}},
                    {"flag", confmap::Value(true), {}},
                    {"count", confmap::Value(int64_t{3}), {}},
                    {"ratio", confmap::Value(0.5), {}},
                    {"list", confmap::Value(confmap::List{"a", "b"}), {}},
                    {"service.name", confmap::Value("edge"), {}}};
  res.SchemaURL = "https://example.com/schema";
  cfg.Resource = res;
  // Port 0 lets the system pick a free port, so this test cannot collide with another listener; it
  // never needs the address because it fetches nothing.
  auto readers = Decode<ReadersDoc>(R"(
readers:
  - pull:
      exporter:
        prometheus: {host: 127.0.0.1, port: 0, without_units: true, without_type_suffix: true, without_scope_info: true}
views:
  - selector: {instrument_name: dropped}
    stream: {aggregation: {drop: {}}}
)");
  ASSERT_TRUE(readers.ok());
  cfg.MeterProvider = MeterProvider{readers->Readers, readers->Views};
  // The tracer and logger sections are present but empty, which must build working providers and
  // not count as an error.
  cfg.TracerProvider = TracerProvider{};
  cfg.LoggerProvider = LoggerProvider{};

  auto sdk = NewSDK(Context(), cfg);
  ASSERT_OK(sdk) << sdk.error().Message();
  const auto& a = sdk->Resource().Attributes();
  EXPECT_EQ(a.Value("service.name")->AsString(), "edge");
  EXPECT_TRUE(a.Value("flag")->AsBool());
  EXPECT_EQ(a.Value("count")->AsInt64(), 3);
  EXPECT_DOUBLE_EQ(a.Value("ratio")->AsFloat64(), 0.5);
  // A list is not among the kinds that are kept, so it arrives as its text rendering.
  EXPECT_EQ(a.Value("list")->AsString(), "[a b]");
  EXPECT_EQ(sdk->Resource().SchemaURL(), "https://example.com/schema");

  auto meter = sdk->MeterProvider()->Meter("m");
  (*meter->Int64Counter("kept"))->Add(Context(), 2);
  // The view matches the instrument by name and drops its aggregation; with nothing left to feed,
  // the counter reports itself disabled, which lets callers skip the work of measuring.
  EXPECT_FALSE((*meter->Int64Counter("dropped"))->Enabled(Context()));
  sdkmetric::ResourceMetrics rm;
  EXPECT_OK(sdk->MeterProvider()->ForceFlush(Context()));
  EXPECT_FALSE(sdk->LoggerProvider()->HasProcessors());
  auto [ctx, span] = sdk->TracerProvider()->Tracer("t")->Start(Context(), "s");
  // No span processor is configured either, so recording is decided by the sampler alone.
  EXPECT_TRUE(span->IsRecording()) << "without a sampler the parent-based default applies";
  EXPECT_OK(sdk->Shutdown(Context()));
}

TEST(SDKTest, PullReaderServesWhileTheSDKLives) {
  // The port is chosen before the SDK is built, because the test has to know the URL that it
  // fetches.
  const uint16_t port = sdkprometheus::promtest::FreeLoopbackPort();
  auto readers = Decode<ReadersDoc>("readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, port: " +
                                 std::to_string(port) + "}}}}]");
  ASSERT_OK(readers);
  SDKConfiguration cfg;
  cfg.MeterProvider = MeterProvider{readers->Readers, {}};
  auto sdk = NewSDK(Context(), cfg);
  ASSERT_OK(sdk) << sdk.error().Message();
  (*sdk->MeterProvider()->Meter("m")->Int64Counter("hits", {telemetry::WithUnit("1")}))->Add(Context(), 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  auto r = sdkprometheus::promtest::Fetch(url);
  EXPECT_EQ(r.status, 200);
  // The exported name is put together from the instrument: "hits", then "_ratio" for the unit "1",
  // then "_total" for a counter. The scope labels are there because this reader, unlike the one in
  // the test above, sets none of the without_ options.
  EXPECT_NE(r.body.find("hits_ratio_total{kescol_scope_name=\"m\",kescol_scope_version=\"\"} 1\n"), std::string::npos)
      << r.body;
  EXPECT_OK(sdk->Shutdown(Context()));
  // After Shutdown the fetch itself must fail, which shows that the listener is closed and not
  // just serving an empty page.
  EXPECT_NE(sdkprometheus::promtest::Fetch(url).error, "");
}

// A remote sampler built from the configuration samples by its initial sampler until the server
// answers, and reports fetch failures to the SDK's error handler.
TEST(SDKTest, JaegerRemoteSampler) {
  // The sampler address points at loopback port 1, where no server is expected, so fetches fail
  // and the initial sampler stays in charge.
  auto doc = Decode<ProcessorsDoc>(
      "processors: []\nsampler: {jaeger_remote: {endpoint: 'http://127.0.0.1:1/sampling', interval: 50, "
      "initial_sampler: {always_off: {}}}}");
  ASSERT_OK(doc);
  SDKConfiguration cfg;
  cfg.TracerProvider = TracerProvider{doc->Processors, {}, doc->Sampler};
  // The handler runs on a background thread while the test polls, hence the mutex. Both variables
  // are declared before the SDK so that they outlive it, as the handler holds references to them.
  std::mutex mu;
  std::vector<std::string> errors;
  auto sdk = NewSDK(Context(), cfg, [&](const Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.Message());
  });
  ASSERT_OK(sdk) << sdk.error().Message();
  auto [ctx, span] = sdk->TracerProvider()->Tracer("t")->Start(Context(), "op");
  // always_off as initial sampler makes the result distinctive: the default that applies without a
  // sampler would have recorded this root span.
  EXPECT_FALSE(span->SpanContext().IsSampled()) << "the initial sampler decides";
  span->End();
  // Waits for the first reported failure for up to 1000 rounds of 5 ms, about five seconds. The
  // lock is released before each sleep so that the handler can add its message.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(mu);
      if (!errors.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("jaeger remote sampler: fetching http://127.0.0.1:1/sampling"), std::string::npos)
        << errors[0];
  }
  EXPECT_OK(sdk->Shutdown(Context()));
}

// Each case edits an empty configuration, and NewSDK must refuse it with exactly the wanted
// message. The YAML itself has to decode, since these failures belong to the building stage.
TEST(SDKTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(SDKConfiguration&)> edit;
    std::string want;
  };
  // Returns an edit that installs the processors and sampler of a YAML text. The text is copied
  // into the closure, which is stored in the case table and run later.
  auto span_processor = [](std::string_view yaml) {
    return [y = std::string(yaml)](SDKConfiguration& c) {
      c.TracerProvider = TracerProvider{Decode<ProcessorsDoc>(y)->Processors, {}, Decode<ProcessorsDoc>(y)->Sampler};
    };
  };
  const Case cases[] = {
      {"no protocol", span_processor("processors: [{simple: {exporter: {otlp: {endpoint: 'http://x:1'}}}}]"),
       "field protocol in OTLP: required"},
      {"unknown exporter", span_processor("processors: [{batch: {exporter: {kafka: {}}}}]"),
       "unsupported span exporter type \"kafka\""},
      {"unknown processor", span_processor("processors: [{fancy: {}}]"), "unsupported span processor type \"fancy\""},
      {"no exporter", span_processor("processors: [{simple: {exporter: {}}}]"), "no valid span exporter"},
      {"jaeger remote without a URL", span_processor("processors: []\nsampler: {jaeger_remote: {endpoint: x}}"),
       "jaeger_remote sampler: endpoint \"x\" must be an http or https URL"},
      {"jaeger remote interval", span_processor("processors: []\nsampler: {jaeger_remote: {endpoint: 'http://h', "
                                                "interval: 0}}"),
       "jaeger_remote sampler: interval must be positive"},
      {"jaeger remote initial sampler",
       span_processor("processors: []\nsampler: {jaeger_remote: {endpoint: 'http://h', initial_sampler: {fancy: {}}}}"),
       "unsupported sampler type \"fancy\""},
      {"producers", [](SDKConfiguration& c) {
         // Producers decode without complaint and are refused only when the reader is built.
         c.MeterProvider = MeterProvider{Decode<ReadersDoc>("readers: [{pull: {producers: [{opencensus: {}}], exporter: "
                                                          "{prometheus: {port: 0}}}}]\nviews: []")->Readers, {}};
       }, "unsupported metric producer"},
      {"log exporter", [](SDKConfiguration& c) {
         // An emplaced but empty Simple selects the processor kind without naming an exporter, so
         // the check for the exporter is the one that fails.
         LogRecordProcessor p;
         p.Simple.emplace();
         c.LoggerProvider = LoggerProvider{{p}};
       }, "no valid log exporter"},
      {"two span processor kinds",
       span_processor("processors: [{batch: {exporter: {console: {}}}, simple: {exporter: {console: {}}}}]"),
       "must not specify multiple span processor types"},
      {"no log processor kind", [](SDKConfiguration& c) { c.LoggerProvider = LoggerProvider{{LogRecordProcessor{}}}; },
       "unsupported log processor type, must be one of simple or batch"},
      {"two log processor kinds", [](SDKConfiguration& c) {
         // Both kinds lack an exporter as well; the expected message shows that the check for a
         // single kind comes first.
         LogRecordProcessor p;
         p.Batch.emplace();
         p.Simple.emplace();
         c.LoggerProvider = LoggerProvider{{p}};
       }, "must not specify multiple log processor types"},
  };
  for (const auto& c : cases) {
    SDKConfiguration cfg;
    c.edit(cfg);
    auto sdk = NewSDK(Context(), cfg);
    ASSERT_FALSE(sdk.ok()) << c.name;
    // Compares the whole message, so text added around it by an outer layer would fail the case
    // too.
    EXPECT_EQ(sdk.error().Message(), c.want) << c.name;
  }
}

TEST(SDKTest, AnOccupiedPortFailsAndReleasesEarlierReaders) {
  SDKConfiguration cfg;
  const uint16_t port = sdkprometheus::promtest::FreeLoopbackPort();
  // Both readers ask for the same port: the first binds it and the second must fail, which leaves
  // a half-built SDK to be undone.
  auto twice = Decode<ReadersDoc>("readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, port: " + std::to_string(port) +
                               "}}}}, {pull: {exporter: {prometheus: {host: 127.0.0.1, port: " + std::to_string(port) +
                               "}}}}]");
  ASSERT_TRUE(twice.ok());
  cfg.MeterProvider = MeterProvider{twice->Readers, {}};
  auto sdk = NewSDK(Context(), cfg);
  ASSERT_FALSE(sdk.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is the system's own reason
  // and differs between platforms.
  EXPECT_EQ(sdk.error().Message().rfind("binding address 127.0.0.1:" + std::to_string(port) + " for Prometheus exporter: ", 0),
            0u)
      << sdk.error().Message();
  // The first reader's endpoint was closed again: the port is free for another SDK.
  cfg.MeterProvider->Readers.pop_back();
  // With one reader left, the same port has to bind at once; a listener leaked by the failed
  // attempt would make this fail.
  auto again = NewSDK(Context(), cfg);
  ASSERT_OK(again) << again.error().Message();
  EXPECT_OK(again->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::sdkconfig

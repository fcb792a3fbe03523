/*
 * Checks how telemetry YAML turns into the logs, metrics and traces records, by reading small
 * documents and comparing the fields that come out. Read parses and unmarshals a document into a
 * record, and Print encodes a record back to text so that redaction can be seen. A document either
 * fits the current form or fits the older one, in which case the record comes back with
 * MigratedFromV02 set. The cases follow both paths and check endpoint schemes, Prometheus
 * defaults, converted headers and the error text when neither form fits.
 */
#include "core/service/telemetry/kesconftelemetry/internal/migration/migration.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::service::kesconftelemetry::migration {
namespace {

// The start value is both the default and the result: Unmarshal writes into it, so keys missing
// from the YAML keep what it held. Parse and unmarshal failures both come back as the Result's
// error, which lets a test inspect the message.
template <class T>
Result<T> Read(std::string_view yaml, T start = T{}) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf c = confmap::Conf::NewFromStringMap(*v);
  if (Error e = c.Unmarshal(start)) return e;
  return start;
}

// A failed encoding marks the test as failed and yields an empty string, so the caller carries on
// with its own checks. The flag reveals opaque strings such as headers_list, but not header
// values.
template <class T>
std::string Print(const T& rec, bool unredacted = false) {
  confmap::MarshalOptions o;
  o.OpaqueUnredacted = unredacted;
  auto v = confmap::Encode(rec, o);
  EXPECT_OK(v);
  return v.ok() ? confmap::FormatValue(*v) : "";
}

TEST(MigrationTest, CurrentFormNeedsNoMigration) {
  auto logs = Read<LogsConfigV030>("level: debug");
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  EXPECT_EQ(logs->Level.value(), log::Level::kDebug);
  EXPECT_FALSE(logs->MigratedFromV02);
  // The document gives no encoding, so this value comes from the T{} that Read starts with.
  EXPECT_EQ(logs->Encoding, "console") << "values not given keep what the record held";

  auto bad = Read<LogsConfigV030>("level: loud");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("unrecognized level: \"loud\""), std::string::npos) << bad.error().Message();
}

TEST(MigrationTest, HeadersAsAMapAreReadInTheOldForm) {
  // Here headers is a map, while the current form takes a list of name and value pairs. That one
  // mismatch sends the whole document through the old form, so the batch, simple and zipkin parts
  // are converted as well.
  auto traces = Read<TracesConfigV030>(R"(
level: normal
propagators: [tracecontext]
processors:
  - batch:
      schedule_delay: 100
      exporter:
        otlp: {protocol: grpc, endpoint: "collector:4317", insecure: true, headers: {authorization: secret, x-b: two}}
        future: {x: 1}
  - simple:
      exporter:
        zipkin: {endpoint: "http://zipkin:9411/api/v2/spans", timeout: 5000}
)");
  ASSERT_OK(traces) << traces.error().Message();
  EXPECT_TRUE(traces->MigratedFromV02);
  EXPECT_EQ(traces->Level, configtelemetry::LevelNormal);
  EXPECT_EQ(traces->Propagators, std::vector<std::string>{"tracecontext"});
  ASSERT_EQ(traces->Processors.size(), 2u);
  const auto& b = *traces->Processors[0].Batch;
  EXPECT_EQ(*b.ScheduleDelay, 100);
  const sdkconfig::OTLP& o = *b.Exporter.OTLP;
  // The YAML gave no scheme; insecure: true selects http during the conversion.
  EXPECT_EQ(*o.Endpoint, "http://collector:4317");
  EXPECT_EQ(*o.Protocol, "grpc");
  ASSERT_EQ(o.Headers.size(), 2u);
  // Gathered into a map so that the check does not depend on the order in which the converted
  // headers are listed.
  std::map<std::string, std::string> headers;
  for (const auto& h : o.Headers) headers[h.Name] = h.Value->value();
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"authorization", "secret"}, {"x-b", "two"}}));
  EXPECT_FALSE(o.HeadersList.has_value());
  EXPECT_EQ(b.Exporter.Additional.count("future"), 1u) << "unknown exporter kinds are carried along";
  EXPECT_EQ(*traces->Processors[1].Simple->Exporter.Zipkin->Endpoint, "http://zipkin:9411/api/v2/spans");
  EXPECT_EQ(*traces->Processors[1].Simple->Exporter.Zipkin->Timeout, 5000);
}

TEST(MigrationTest, EndpointsGainAScheme) {
  struct Case {
    std::string endpoint;
    std::optional<bool> insecure;
    std::string want;
  };
  // Without a scheme, insecure: true gives http, while false or unset gives https. A scheme
  // already present wins, even https together with insecure: true.
  const Case cases[] = {
      {"host:4317", true, "http://host:4317"},
      {"host:4317", false, "https://host:4317"},
      {"host:4317", std::nullopt, "https://host:4317"},
      {"http://host:4317", std::nullopt, "http://host:4317"},
      {"https://host:4317", true, "https://host:4317"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeEndpoint(c.endpoint, c.insecure), c.want) << c.endpoint;
    // Each case is checked twice, by a direct call and through a whole document. An unset insecure
    // leaves the key out of the YAML instead of writing false, so both spellings of "not insecure"
    // are covered.
    std::string yaml = "processors: [{simple: {exporter: {otlp: {protocol: grpc, endpoint: '" + c.endpoint + "'" +
                       (c.insecure ? std::string(", insecure: ") + (*c.insecure ? "true" : "false") : "") + "}}}}]";
    auto logs = Read<LogsConfigV030>(yaml);
    ASSERT_OK(logs) << logs.error().Message();
    EXPECT_FALSE(logs->MigratedFromV02);
    EXPECT_EQ(*logs->Processors[0].Simple->Exporter.OTLP->Endpoint, c.want);
  }
  // A missing endpoint has to stay unset; normalizing it would leave a scheme with no host.
  auto no_endpoint = Read<LogsConfigV030>("processors: [{batch: {exporter: {otlp: {protocol: grpc}}}}]");
  ASSERT_TRUE(no_endpoint.ok());
  EXPECT_FALSE(no_endpoint->Processors[0].Batch->Exporter.OTLP->Endpoint.has_value());
}

TEST(MigrationTest, PullReadersGetTheCollectorsPrometheusDefaults) {
  // The first reader sets none of the three without_ flags and gets them all as true. The second
  // sets without_units: false, which must survive while its other flags are still filled in.
  auto m = Read<MetricsConfigV030>(R"(
readers:
  - pull: {exporter: {prometheus: {port: 9999}}}
  - pull: {exporter: {prometheus: {port: 9998, without_units: false}}}
  - periodic: {exporter: {otlp: {protocol: http/protobuf, endpoint: "collector:4318"}}}
)");
  ASSERT_OK(m) << m.error().Message();
  EXPECT_FALSE(m->MigratedFromV02);
  const auto& p0 = *m->Readers[0].Pull->Exporter.Prometheus;
  EXPECT_TRUE(*p0.WithoutScopeInfo && *p0.WithoutUnits && *p0.WithoutTypeSuffix);
  const auto& p1 = *m->Readers[1].Pull->Exporter.Prometheus;
  EXPECT_FALSE(*p1.WithoutUnits);
  EXPECT_TRUE(*p1.WithoutTypeSuffix);
  // With no insecure key the periodic reader's endpoint gets https, so metric exporters follow the
  // same rule as the logs processors above.
  EXPECT_EQ(*m->Readers[2].Periodic->Exporter.OTLP->OTLP.Endpoint, "https://collector:4318");
}

TEST(MigrationTest, OldMetricReaders) {
  // The headers maps make this the old form. Readers are converted one for one and in order, so
  // the indexes below match the document even where a reader loses its exporter.
  auto m = Read<MetricsConfigV030>(R"(
level: detailed
readers:
  - periodic:
      interval: 500
      exporter:
        otlp: {protocol: grpc, endpoint: "host:4317", headers: {a: b}, temporality_preference: delta}
  - periodic: {exporter: {prometheus: {port: 1}}}
  - pull:
      exporter:
        prometheus: {host: 0.0.0.0, port: 8889}
        otlp: {protocol: grpc, endpoint: "host:4317", headers: {a: b}}
)");
  ASSERT_OK(m) << m.error().Message();
  EXPECT_TRUE(m->MigratedFromV02);
  EXPECT_EQ(m->Level, configtelemetry::LevelDetailed);
  ASSERT_EQ(m->Readers.size(), 3u);
  const auto& p = *m->Readers[0].Periodic;
  EXPECT_EQ(*p.Interval, 500);
  EXPECT_EQ(*p.Exporter.OTLP->OTLP.Endpoint, "https://host:4317");
  EXPECT_FALSE(p.Exporter.OTLP->TemporalityPreference.has_value()) << "not carried over";
  EXPECT_FALSE(m->Readers[1].Periodic->Exporter.OTLP.has_value());
  EXPECT_FALSE(m->Readers[1].Periodic->Exporter.Console.has_value()) << "prometheus under periodic is dropped";
  const auto& pull = *m->Readers[2].Pull;
  EXPECT_EQ(*pull.Exporter.Prometheus->Host, "0.0.0.0");
  EXPECT_FALSE(pull.Exporter.Prometheus->WithoutUnits.has_value()) << "no defaults on the migration path";
}

TEST(MigrationTest, InvalidInBothFormsReportsTheCurrentFormsError) {
  // A text port fits neither form, so the old one cannot rescue the document. The message must
  // still give the full path to the value and the type expected there.
  auto m = Read<MetricsConfigV030>("readers: [{pull: {exporter: {prometheus: {port: x}}}}]");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("'readers[0].pull.exporter.prometheus.port' expected type 'int64'"), std::string::npos)
      << m.error().Message();
}

TEST(MigrationTest, HeaderValuesAreNeverPrinted) {
  // Headers are a list here, so the current form applies. The document holds sensitive text in two
  // places, a header value and headers_list, and the two are treated differently when printed
  // unredacted.
  auto t = Read<TracesConfigV030>(R"(
processors:
  - batch:
      exporter:
        otlp: {protocol: grpc, endpoint: "http://h:1", headers: [{name: authorization, value: secret}],
               headers_list: "x-api-key=k1"}
)");
  ASSERT_OK(t) << t.error().Message();
  const std::string redacted = Print(*t);
  EXPECT_NE(redacted.find("headers:[map[name:authorization value:[REDACTED]]]"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("headers_list:[REDACTED]"), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find("secret"), std::string::npos);
  const std::string clear = Print(*t, true);
  EXPECT_NE(clear.find("value:[REDACTED]"), std::string::npos) << "header values stay hidden in both modes";
  EXPECT_NE(clear.find("headers_list:x-api-key=k1"), std::string::npos) << clear;

  // Reading the printed form back gives the same shape.
  auto back = Read<TracesConfigV030>("processors: [{batch: {exporter: {otlp: {protocol: grpc, headers: [{name: a, value: b}]}}}}]");
  ASSERT_OK(back);
  // The cut starts at the space before "processors", which is why the expected text begins with
  // one. Fields that were not set, such as the endpoint, are left out of the print, and headers
  // come before protocol although the document gave them the other way round.
  EXPECT_EQ(Print(*back).substr(Print(*back).find(" processors")), " processors:[map[batch:map[exporter:map[otlp:map[headers:[map[name:a "
                                                           "value:[REDACTED]]] protocol:grpc]]]]]]");
}

}  // namespace
}  // namespace kes::service::kesconftelemetry::migration

#include "core/service/telemetry/kesconftelemetry/internal/migration/migration.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::service::kesconftelemetry::migration {
namespace {

template <class T>
Result<T> Read(std::string_view yaml, T start = T{}) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf c = confmap::Conf::NewFromStringMap(*v);
  if (Error e = c.Unmarshal(start)) return e;
  return start;
}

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
  ASSERT_OK(logs) << logs.error().Message();
  EXPECT_EQ(logs->level.value(), log::Level::kDebug);
  EXPECT_FALSE(logs->MigratedFromV02);
  EXPECT_EQ(logs->encoding, "console") << "values not given keep what the record held";

  auto bad = Read<LogsConfigV030>("level: loud");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("unrecognized level: \"loud\""), std::string::npos) << bad.error().Message();
}

TEST(MigrationTest, HeadersAsAMapAreReadInTheOldForm) {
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
  EXPECT_EQ(traces->level, configtelemetry::LevelNormal);
  EXPECT_EQ(traces->propagators, std::vector<std::string>{"tracecontext"});
  ASSERT_EQ(traces->processors.size(), 2u);
  const auto& b = *traces->processors[0].batch;
  EXPECT_EQ(*b.schedule_delay, 100);
  const sdkconfig::OTLP& o = *b.exporter.otlp;
  EXPECT_EQ(*o.endpoint, "http://collector:4317");
  EXPECT_EQ(*o.protocol, "grpc");
  ASSERT_EQ(o.headers.size(), 2u);
  std::map<std::string, std::string> headers;
  for (const auto& h : o.headers) headers[h.name] = h.value->value();
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"authorization", "secret"}, {"x-b", "two"}}));
  EXPECT_FALSE(o.headers_list.has_value());
  EXPECT_EQ(b.exporter.additional.count("future"), 1u) << "unknown exporter kinds are carried along";
  EXPECT_EQ(*traces->processors[1].simple->exporter.zipkin->endpoint, "http://zipkin:9411/api/v2/spans");
  EXPECT_EQ(*traces->processors[1].simple->exporter.zipkin->timeout, 5000);
}

TEST(MigrationTest, EndpointsGainAScheme) {
  struct Case {
    std::string endpoint;
    std::optional<bool> insecure;
    std::string want;
  };
  const Case cases[] = {
      {"host:4317", true, "http://host:4317"},
      {"host:4317", false, "https://host:4317"},
      {"host:4317", std::nullopt, "https://host:4317"},
      {"http://host:4317", std::nullopt, "http://host:4317"},
      {"https://host:4317", true, "https://host:4317"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeEndpoint(c.endpoint, c.insecure), c.want) << c.endpoint;
    std::string yaml = "processors: [{simple: {exporter: {otlp: {protocol: grpc, endpoint: '" + c.endpoint + "'" +
                       (c.insecure ? std::string(", insecure: ") + (*c.insecure ? "true" : "false") : "") + "}}}}]";
    auto logs = Read<LogsConfigV030>(yaml);
    ASSERT_OK(logs) << logs.error().Message();
    EXPECT_FALSE(logs->MigratedFromV02);
    EXPECT_EQ(*logs->processors[0].simple->exporter.otlp->endpoint, c.want);
  }
  auto no_endpoint = Read<LogsConfigV030>("processors: [{batch: {exporter: {otlp: {protocol: grpc}}}}]");
  ASSERT_OK(no_endpoint);
  EXPECT_FALSE(no_endpoint->processors[0].batch->exporter.otlp->endpoint.has_value());
}

TEST(MigrationTest, PullReadersGetTheCollectorsPrometheusDefaults) {
  auto m = Read<MetricsConfigV030>(R"(
readers:
  - pull: {exporter: {prometheus: {port: 9999}}}
  - pull: {exporter: {prometheus: {port: 9998, without_units: false}}}
  - periodic: {exporter: {otlp: {protocol: http/protobuf, endpoint: "collector:4318"}}}
)");
  ASSERT_OK(m) << m.error().Message();
  EXPECT_FALSE(m->MigratedFromV02);
  const auto& p0 = *m->readers[0].pull->exporter.prometheus;
  EXPECT_TRUE(*p0.without_scope_info && *p0.without_units && *p0.without_type_suffix);
  const auto& p1 = *m->readers[1].pull->exporter.prometheus;
  EXPECT_FALSE(*p1.without_units);
  EXPECT_TRUE(*p1.without_type_suffix);
  EXPECT_EQ(*m->readers[2].periodic->exporter.otlp->otlp.endpoint, "https://collector:4318");
}

TEST(MigrationTest, OldMetricReaders) {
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
  EXPECT_EQ(m->level, configtelemetry::LevelDetailed);
  ASSERT_EQ(m->readers.size(), 3u);
  const auto& p = *m->readers[0].periodic;
  EXPECT_EQ(*p.interval, 500);
  EXPECT_EQ(*p.exporter.otlp->otlp.endpoint, "https://host:4317");
  EXPECT_FALSE(p.exporter.otlp->temporality_preference.has_value()) << "not carried over";
  EXPECT_FALSE(m->readers[1].periodic->exporter.otlp.has_value());
  EXPECT_FALSE(m->readers[1].periodic->exporter.console.has_value()) << "prometheus under periodic is dropped";
  const auto& pull = *m->readers[2].pull;
  EXPECT_EQ(*pull.exporter.prometheus->host, "0.0.0.0");
  EXPECT_FALSE(pull.exporter.prometheus->without_units.has_value()) << "no defaults on the migration path";
}

TEST(MigrationTest, InvalidInBothFormsReportsTheCurrentFormsError) {
  auto m = Read<MetricsConfigV030>("readers: [{pull: {exporter: {prometheus: {port: x}}}}]");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("'readers[0].pull.exporter.prometheus.port' expected type 'int64'"), std::string::npos)
      << m.error().Message();
}

TEST(MigrationTest, HeaderValuesAreNeverPrinted) {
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
  EXPECT_EQ(Print(*back).substr(Print(*back).find(" processors")), " processors:[map[batch:map[exporter:map[otlp:map[headers:[map[name:a "
                                                           "value:[REDACTED]]] protocol:grpc]]]]]]");
}

}  // namespace
}  // namespace kes::service::kesconftelemetry::migration

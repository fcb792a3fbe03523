/*
 * Tests the Prometheus exporter as a scraper sees it and through its text output. Endpoint ties a
 * running exporter to a meter provider and records a fixed set of values, which the tests then
 * look for in the exposition. One test goes through HTTP and ends with the shutdown, one provokes
 * failures to bind, and one passes the text to promtool. Ports are picked by the system, so tests
 * do not collide.
 */
#include "core/internal/telemetrysdk/sdkprometheus/exporter.h"

#include <gtest/gtest.h>

#include "core/internal/telemetrysdk/sdkmetric/provider.h"
#include "core/internal/telemetrysdk/sdkprometheus/promtest.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::sdkprometheus {
namespace {

namespace attribute = telemetry::attribute;

// A served exporter with data already recorded. The exporter comes first because it is the reader
// that the provider is built with, and the URL needs the port it was given.
struct Endpoint {
  std::shared_ptr<Exporter> exporter;
  std::shared_ptr<sdkmetric::MeterProvider> mp;
  std::string url;

  explicit Endpoint(sdkmetric::ExpositionOptions exposition = {}) {
    auto e = Exporter::New(ExporterOptions{"127.0.0.1", 0, std::move(exposition)});
    EXPECT_OK(e) << e.error().Message();
    exporter = *e;
    mp = *sdkmetric::NewMeterProvider(sdkmetric::MeterProviderOptions{
        sdkresource::New({attribute::String("service.name", "kescol"), attribute::String("service.version", "1.0.0")}),
        {exporter},
        {}});
    url = "http://127.0.0.1:" + std::to_string(exporter->Port());
    Record();
  }

  // The counter and the histogram get their values here, once, while the two observable
  // instruments produce theirs in a callback at collection. Their handles go out of scope on
  // return, yet the uptime still appears in later scrapes.
  void Record() {
    auto meter = mp->Meter("kescol/exporter/exporterhelper");
    auto sent = *meter->Int64Counter("kescol_exporter_sent_spans",
                                     {telemetry::WithDescription("Number of spans successfully sent to destination. [Alpha]"),
                                      telemetry::WithUnit("{span}")});
    sent->Add(Context(), 7, attribute::NewSet({attribute::String("exporter", "otlp")}));
    auto size = *meter->Int64Histogram("kescol_exporter_send_size_bytes",
                                       {telemetry::WithDescription("Size of sent batches."), telemetry::WithUnit("By"),
                                        telemetry::WithExplicitBucketBoundaries({100, 1000})});
    // With bounds 100 and 1000, the 50 falls in the first bucket and the 5000 beyond the last.
    // Prometheus buckets are cumulative, so le="100" and le="1000" both show 1 and only le="+Inf"
    // shows 2.
    size->Record(Context(), 50, attribute::NewSet({attribute::String("exporter", "otlp")}));
    size->Record(Context(), 5000, attribute::NewSet({attribute::String("exporter", "otlp")}));
    auto uptime = *meter->Float64ObservableCounter(
        "kescol_process_uptime", {telemetry::WithDescription("Uptime of the process [Alpha]"), telemetry::WithUnit("s"),
                                  telemetry::WithFloat64Callback([](const Context&, telemetry::Float64Observer& o) {
                                    o.Observe(12.5);
                                    return Error();
                                  })});
    auto rss = *meter->Int64ObservableGauge(
        "kescol_process_memory_rss",
        {telemetry::WithDescription("Total physical memory (resident set size) [Alpha]"), telemetry::WithUnit("By"),
         telemetry::WithInt64Callback([](const Context&, telemetry::Int64Observer& o) {
           o.Observe(4096);
           return Error();
         })});
  }
};

// Leaves names as they were registered, with no unit or type suffix and no scope labels, so that
// the expected lines can be written out literally.
sdkmetric::ExpositionOptions Plain() {
  sdkmetric::ExpositionOptions o;
  o.without_units = o.without_type_suffix = o.without_scope_info = true;
  return o;
}

TEST(ExporterTest, ServesTheExpositionOverHTTP) {
  Endpoint ep(Plain());
  auto r = promtest::Fetch(ep.url + "/metrics");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("# TYPE kescol_process_uptime counter\nkescol_process_uptime 12.5\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("kescol_exporter_sent_spans{exporter=\"otlp\"} 7\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("kescol_exporter_send_size_bytes_bucket{exporter=\"otlp\",le=\"100\"} 1\n"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("target_info{service_name=\"kescol\",service_version=\"1.0.0\"} 1\n"), std::string::npos) << r.body;
  // The exporter compares the path with "/metrics" exactly, so the query has to be removed before
  // its handler is asked.
  EXPECT_EQ(promtest::Fetch(ep.url + "/metrics?debug=1").status, 200);

  struct Case {
    std::string path, method;
    long status;
  };
  // "/metricsx" shows that a mere prefix is not enough. The 405 comes from the HTTP server, since
  // the exporter's handler is given only the path and cannot see the method.
  for (const auto& c : {Case{"/", "GET", 404}, Case{"/metricsx", "GET", 404}, Case{"/metrics", "POST", 405},
                        Case{"/metrics", "HEAD", 200}}) {
    auto x = promtest::Fetch(ep.url + c.path, c.method);
    EXPECT_EQ(x.status, c.status) << c.method << " " << c.path;
    if (c.method == "HEAD") {
      EXPECT_EQ(x.body, "");
    }
  }

  // The provider passes the shutdown on to its reader, the exporter, which stops the server; a
  // later fetch fails to connect rather than getting a status.
  EXPECT_OK(ep.mp->Shutdown(Context()));
  EXPECT_NE(promtest::Fetch(ep.url + "/metrics").error, "") << "the endpoint closes at shutdown";
}

// The first endpoint holds the port while the second exporter asks for it. Only the prefix of the
// message is compared, as the cause after it depends on the system.
TEST(ExporterTest, AnAddressInUseFailsCreation) {
  Endpoint ep;
  auto second = Exporter::New(ExporterOptions{"127.0.0.1", ep.exporter->Port(), {}});
  ASSERT_FALSE(second.ok());
  const std::string prefix = "binding address 127.0.0.1:" + std::to_string(ep.exporter->Port()) + " for Prometheus exporter: ";
  EXPECT_EQ(second.error().Message().rfind(prefix, 0), 0u) << second.error().Message();
  // Names under ".invalid" are reserved and never resolve, so this fails on any network.
  auto bad_host = Exporter::New(ExporterOptions{"no-such-host.invalid", 0, {}});
  EXPECT_FALSE(bad_host.ok());
}

TEST(ExporterTest, PromtoolAcceptsTheExposition) {
  auto promtool = promtest::FindTool("promtool");
  KES_REQUIRE_PEER_IF(promtool.has_value(), "promtool is not installed");
  {
    // With the unit and type suffixes every lint rule holds.
    Endpoint ep;
    auto r = promtest::PromtoolCheckMetrics(*promtool, ep.exporter->Exposition(Context()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  {
    // Without suffixes (the collector's default) the text still parses; only the counter-suffix
    // lint rule remarks on counters named without "_total".
    Endpoint ep(Plain());
    auto r = promtest::PromtoolCheckMetrics(*promtool, ep.exporter->Exposition(Context()));
    // promtool exits with 1 when it cannot parse the text and with another code for lint remarks,
    // which are expected here.
    EXPECT_NE(r.exit_code, 1) << r.output;
    std::string rest = r.output;
    for (std::string_view counter : {"kescol_process_uptime", "kescol_exporter_sent_spans"}) {
      std::string remark = std::string(counter) + " counter metrics should have \"_total\" suffix\n";
      // Each expected remark is cut out wherever it stands, so their order does not matter;
      // anything left over is an unexpected complaint and fails the test.
      auto at = rest.find(remark);
      EXPECT_NE(at, std::string::npos) << r.output;
      if (at != std::string::npos) rest.erase(at, remark.size());
    }
    EXPECT_EQ(rest, "") << r.output;
  }
}

}  // namespace
}  // namespace kes::sdkprometheus

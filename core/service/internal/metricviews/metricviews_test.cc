/*
 * Checks the default views twice: as a plain list, by its size and a few rows, and in use, by
 * building a real meter provider and reading its Prometheus page. ExposedAt does the second part
 * for one level: it configures a free loopback port, records counters the views affect plus some
 * they should spare, fetches the page and shuts the provider down. The tests then search the
 * returned text for exact lines.
 */
#include "core/service/internal/metricviews/metricviews.h"

#include <gtest/gtest.h>

#include "core/internal/telemetrysdk/sdkprometheus/promtest.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::metricviews {
namespace {

namespace attribute = kes::telemetry::attribute;
namespace promtest = sdkprometheus::promtest;

// Basic and normal share 13 views. Normal adds one for the batch size instrument, giving 14; basic
// adds three arrow drops and one drop of the whole batch processor meter, giving 17. A new row in
// DefaultViews has to be reflected in these sizes.
TEST(DefaultViewsTest, RowsPerLevel) {
  EXPECT_EQ(DefaultViews(configtelemetry::LevelBasic).size(), 17u);
  EXPECT_EQ(DefaultViews(configtelemetry::LevelNormal).size(), 14u);
  EXPECT_TRUE(DefaultViews(configtelemetry::LevelDetailed).empty());
  EXPECT_TRUE(DefaultViews(configtelemetry::LevelNone).empty());
  auto normal = DefaultViews(configtelemetry::LevelNormal);
  EXPECT_EQ(*normal[0].Selector->MeterName, kGRPCInstrumentationScope);
  EXPECT_FALSE(normal[0].Selector->InstrumentName.has_value()) << "every instrument of the library";
  EXPECT_EQ(*normal.back().Selector->InstrumentName, "kescol.*.produced.size");
}

// What the endpoint of a meter provider built with the level's default views exposes, after
// recording the instruments the views select.
std::string ExposedAt(configtelemetry::Level level) {
  // A port picked at run time avoids a clash with the default port or with tests running
  // alongside.
  const uint16_t port = promtest::FreeLoopbackPort();
  auto cfg = kesconftelemetry::CreateDefaultConfig();
  auto& c = confmap::ConfigAs<kesconftelemetry::Config>(*cfg);
  c.Metrics.Level = level;
  c.Metrics.Readers[0].Pull->Exporter.Prometheus->Host = "127.0.0.1";
  c.Metrics.Readers[0].Pull->Exporter.Prometheus->Port = port;
  servicetelemetry::MeterSettings set;
  set.BuildInfo = {"kescol", "", "1"};
  set.Resource = std::make_shared<const pcommon::OwnedResource>(pcommon::NewResource());
  // The function itself is handed over, not a list, so the level set in the configuration above
  // decides which views apply.
  set.DefaultViews = DefaultViews;
  auto mp = kesconftelemetry::CreateMeterProvider(Context(), set, *cfg);
  EXPECT_TRUE(mp.ok()) << mp.error().Message();
  // EXPECT_TRUE does not end the function, so this return keeps a failed result from being
  // dereferenced below.
  if (!mp.ok()) return "";
  auto failed = *(*mp)->Meter(kExporterHelperScope)->Int64Counter("kescol_exporter_send_failed_spans");
  // The exporter attribute is not excluded by the view and must survive; the two error attributes
  // must vanish below the detailed level.
  failed->Add(Context(), 1, attribute::NewSet({attribute::String("exporter", "otlp"), attribute::String("error.type", "x"),
                                               attribute::Bool("error.permanent", true)}));
  auto batch = (*mp)->Meter(kBatchProcessorScope);
  (*batch->Int64Counter("kescol_processor_batch_batch_send_size_bytes"))->Add(Context(), 5);
  (*batch->Int64Counter("kescol_processor_batch_timeout_trigger_send"))->Add(Context(), 1);
  // The two names differ only in their ending: "kescol.*.produced.size" matches the first and must
  // leave the second alone.
  auto service = (*mp)->Meter(kServiceScope);
  (*service->Int64Counter("kescol.receiver.produced.size"))->Add(Context(), 100);
  (*service->Int64Counter("kescol.receiver.produced.items"))->Add(Context(), 2);
  // The page is fetched before Shutdown, while the provider still serves it.
  auto r = promtest::Fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics");
  EXPECT_OK((*mp)->Shutdown(Context()));
  return r.body;
}

TEST(DefaultViewsTest, AppliedByTheMeterProvider) {
  std::string basic = ExposedAt(configtelemetry::LevelBasic);
  // The closing brace right after the exporter label shows that no error label is left.
  EXPECT_NE(basic.find("kescol_exporter_send_failed_spans{exporter=\"otlp\"} 1\n"), std::string::npos) << basic;
  // The shared prefix covers both batch counters, since basic drops their whole meter.
  EXPECT_EQ(basic.find("kescol_processor_batch"), std::string::npos) << basic;
  // The page shows dots as underscores, so this is the counter recorded as
  // kescol.receiver.produced.size.
  EXPECT_EQ(basic.find("kescol_receiver_produced_size"), std::string::npos) << basic;
  EXPECT_NE(basic.find("kescol_receiver_produced_items 2\n"), std::string::npos) << basic;

  std::string normal = ExposedAt(configtelemetry::LevelNormal);
  EXPECT_NE(normal.find("kescol_exporter_send_failed_spans{exporter=\"otlp\"} 1\n"), std::string::npos) << normal;
  EXPECT_EQ(normal.find("kescol_processor_batch_batch_send_size_bytes"), std::string::npos) << normal;
  EXPECT_NE(normal.find("kescol_processor_batch_timeout_trigger_send 1\n"), std::string::npos) << normal;

  std::string detailed = ExposedAt(configtelemetry::LevelDetailed);
  // With no views both error labels return, which shows that their absence above was the views'
  // doing.
  EXPECT_NE(detailed.find("kescol_exporter_send_failed_spans{error_permanent=\"true\",error_type=\"x\",exporter=\"otlp\"} 1\n"),
            std::string::npos)
      << detailed;
  EXPECT_NE(detailed.find("kescol_processor_batch_batch_send_size_bytes 5\n"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("kescol_receiver_produced_size 100\n"), std::string::npos) << detailed;
}

}  // namespace
}  // namespace kes::service::metricviews

/*
 * Tests the conversion both through the wrapper and by a direct call, on one small batch whose
 * resource and first point disagree about a key. A recording exporter stands behind the wrapper,
 * so the tests can look at what arrives there and count the forwarded calls. The settings are also
 * decoded from a configuration map.
 */
#include "collection/pkg/resourcetotelemetry/resourcetotelemetry.h"

#include <gtest/gtest.h>

#include "core/confmap/confmap.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcetotelemetry {
namespace {

class Sink final : public exporter::Metrics {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    ++starts;
    return Error();
  }
  Error Shutdown(const Context&) override {
    ++stops;
    return Error();
  }
  // The default leaves MutatesData false, so a true value seen from outside can only come from the
  // wrapper.
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override {
    got.push_back(md);
    return Error();
  }
  int starts = 0, stops = 0;
  std::vector<pmetric::Metrics> got;
};

// The gauge point clashes with the resource on host and has a key of its own; the histogram point
// starts with no attributes, so whatever it holds later came from the resource; the last metric
// has no type and must pass through untouched.
pmetric::Metrics Batch() {
  auto md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("host", "b");
  rm.Resource().Attributes().PutStr("service.name", "svc");
  rm.Resource().Attributes().PutStr("region", "eu");
  auto ms = rm.ScopeMetrics().AppendEmpty().Metrics();
  auto dp = ms.AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
  dp.Attributes().PutStr("host", "a");
  dp.Attributes().PutStr("own", "x");
  ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  ms.AppendEmpty();  // no data
  return md;
}

TEST(WrapTest, ResourceAttributesWin) {
  auto sink = std::make_shared<Sink>();
  auto exp = WrapMetricsExporter(Settings{.Enabled = true}, sink);
  EXPECT_TRUE(exp->Capabilities().MutatesData);
  ASSERT_OK(exp->Start(Context(), nullptr));
  ASSERT_OK(exp->ConsumeMetrics(Context(), Batch()));
  ASSERT_OK(exp->Shutdown(Context()));
  EXPECT_EQ(sink->starts, 1);
  EXPECT_EQ(sink->stops, 1);
  ASSERT_EQ(sink->got.size(), 1u);
  auto rm = sink->got[0].ResourceMetrics().At(0);
  auto attrs = rm.ScopeMetrics().At(0).Metrics().At(0).Gauge().DataPoints().At(0).Attributes();
  // host changes from a to b, own survives, and the two other resource keys are added.
  EXPECT_EQ(attrs.AsRaw(), (pcommon::RawMap{{"host", "b"}, {"own", "x"}, {"region", "eu"}, {"service.name", "svc"}}));
  EXPECT_EQ(rm.ScopeMetrics().At(0).Metrics().At(1).Histogram().DataPoints().At(0).Attributes().Len(), 3);
  EXPECT_EQ(rm.Resource().Attributes().Len(), 3);  // the resource keeps its attributes
}

// Two more service keys bring the resource to five attributes; with the three service ones left
// out, the histogram point gets two.
TEST(WrapTest, ExcludeServiceAttributes) {
  auto md = Batch();
  md.ResourceMetrics().At(0).Resource().Attributes().PutStr("service.namespace", "ns");
  md.ResourceMetrics().At(0).Resource().Attributes().PutStr("service.instance.id", "i");
  ConvertToMetricsAttributes(md, true);
  auto attrs = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(1).Histogram().DataPoints().At(0).Attributes();
  EXPECT_EQ(attrs.AsRaw(), (pcommon::RawMap{{"host", "b"}, {"region", "eu"}}));
}

TEST(WrapTest, DisabledKeepsTheExporter) {
  auto sink = std::make_shared<Sink>();
  // Compares pointers: a disabled conversion adds no layer at all.
  EXPECT_EQ(WrapMetricsExporter(Settings{}, sink), sink);
  EXPECT_FALSE(WrapMetricsExporter(Settings{}, sink)->Capabilities().MutatesData);
}

// Both fields default to false, so true can only have come from the map.
TEST(SettingsTest, Decodes) {
  Settings s;
  auto conf = confmap::Conf::NewFromStringMap(confmap::Map{{"enabled", confmap::Value(true)}, {"exclude_service_attributes", confmap::Value(true)}});
  ASSERT_OK(conf.Unmarshal(s));
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.ExcludeServiceAttributes);
}

}  // namespace
}  // namespace kes::resourcetotelemetry

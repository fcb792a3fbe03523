/*
 * Tests of the function-built metrics scraper and of the scraper factory. The scraper tests give
 * NewMetrics lambdas that count or list their calls, drive Start, ScrapeMetrics and Shutdown, and
 * compare what comes back with what the lambdas returned. The factory tests treat create functions
 * the same way: one factory has none and refuses both signals, the other captures its arguments to
 * show that they arrive unchanged.
 */
#include "core/scraper/scraper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/confmap/confmap.h"
#include "core/pipeline/pipeline.h"
#include "tools/testmain/status_matchers.h"

namespace kes::scraper {
namespace {

struct Config {
  // Not zero, so that a configuration made by the default function can be told from one whose
  // field was never filled.
  int Depth = 3;
  template <class V>
  void Visit(V& v) {
    v("depth", Depth);
  }
};

TEST(MetricsScraperTest, NeedsAScrapeFunction) {
  auto r = NewMetrics(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "nil scrape func");
}

TEST(MetricsScraperTest, WithoutOptionsItOnlyScrapes) {
  int calls = 0;
  auto r = NewMetrics([&](const Context&) {
    ++calls;
    auto md = pmetric::NewMetrics();
    md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetName("m");
    return ScrapeResult<pmetric::Metrics>{md, Error()};
  });
  ASSERT_OK(r);
  auto& s = *r.value();
  EXPECT_OK(s.Start(Context(), nullptr));
  // Start must not scrape by itself; the count moves only when ScrapeMetrics is called.
  EXPECT_EQ(calls, 0);
  auto [md, err] = s.ScrapeMetrics(Context());
  EXPECT_OK(err);
  EXPECT_EQ(md.MetricCount(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_OK(s.Shutdown(Context()));
  EXPECT_EQ(calls, 1);
}

TEST(MetricsScraperTest, StartAndShutdownOptionsRunTheirFunctions) {
  // Three different errors, so that a result handed back by the wrong function fails its
  // comparison.
  const Error start_err = NewError("no such device");
  const Error stop_err = NewError("busy");
  const Error scrape_err = NewError("scrape failed");
  // Filled through references held by the scraper's functions, so it has to outlive r.
  std::vector<std::string> calls;
  auto r = NewMetrics(
      [&](const Context&) {
        calls.push_back("scrape");
        return ScrapeResult<pmetric::Metrics>{pmetric::NewMetrics(), scrape_err};
      },
      {WithStart([&](const Context&, const std::shared_ptr<component::Host>&) {
         calls.push_back("start");
         return start_err;
       }),
       WithShutdown([&](const Context&) {
         calls.push_back("shutdown");
         return stop_err;
       })});
  ASSERT_OK(r);
  EXPECT_EQ(r.value()->Start(Context(), nullptr), start_err);
  EXPECT_EQ(r.value()->ScrapeMetrics(Context()).err, scrape_err);
  EXPECT_EQ(r.value()->Shutdown(Context()), stop_err);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "scrape", "shutdown"}));
}

TEST(FactoryTest, WithoutCreateFunctions) {
  auto f = NewFactory(component::MustNewType("cpu"), [] { return confmap::NewConfig(Config{}); });
  EXPECT_EQ(f->Type(), component::MustNewType("cpu"));
  ASSERT_NE(f->CreateDefaultConfig(), nullptr);
  EXPECT_EQ(confmap::ConfigAs<Config>(*f->CreateDefaultConfig()).Depth, 3);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelUndefined);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelUndefined);

  Settings set;
  set.ID = component::MustNewID("cpu");
  // The configuration may be null here because there is no create function to read it. The list
  // holds copies of both errors, so the loop does not depend on the temporary results.
  for (const auto& err : {f->CreateMetrics(Context(), set, nullptr).error(), f->CreateLogs(Context(), set, nullptr).error()}) {
    EXPECT_EQ(err, pipeline::ErrSignalNotSupported());
    EXPECT_EQ(err.Message(), "telemetry type is not supported");
  }
}

TEST(FactoryTest, WithMetricsCreatesThroughItsFunction) {
  // Built beforehand, so that the create function can return this very scraper and the test can
  // compare pointers.
  auto scraper = NewMetrics([](const Context&) { return ScrapeResult<pmetric::Metrics>{pmetric::NewMetrics(), Error()}; });
  ASSERT_OK(scraper);
  const Error refused = NewError("bad config");
  component::ConfigPtr seen_cfg;
  component::ID seen_id;
  auto f = NewFactory(component::MustNewType("cpu"), [] { return confmap::NewConfig(Config{}); },
                      {WithMetrics(
                          [&](const Context&, const Settings& set, const component::ConfigPtr& cfg)
                              -> Result<std::shared_ptr<Metrics>> {
                            seen_cfg = cfg;
                            seen_id = set.ID;
                            // Gives the function both outcomes: the default depth of 3 passes, the
                            // -1 used further down is refused.
                            if (confmap::ConfigAs<Config>(*cfg).Depth < 0) return refused;
                            return scraper.value();
                          },
                          component::StabilityLevelBeta)});
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelUndefined);

  Settings set;
  set.ID = component::MustNewID("cpu");
  auto cfg = f->CreateDefaultConfig();
  auto got = f->CreateMetrics(Context(), set, cfg);
  ASSERT_OK(got);
  EXPECT_EQ(got.value(), scraper.value());
  EXPECT_EQ(seen_cfg, cfg);
  EXPECT_EQ(seen_id, set.ID);

  auto bad = f->CreateMetrics(Context(), set, confmap::NewConfig(Config{.Depth = -1}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), refused);
  // A create function for metrics leaves logs unsupported, even with valid settings and
  // configuration.
  EXPECT_EQ(f->CreateLogs(Context(), set, cfg).error(), pipeline::ErrSignalNotSupported());
}

}  // namespace
}  // namespace kes::scraper

/*
 * Tests of the scrape controller, from its configuration to the counters, spans and log entries a
 * cycle leaves behind. The fixture connects a receiver's settings to in-memory telemetry and an
 * observed logger; scrapers with scripted outcomes feed the controller and a recording consumer
 * takes the batches. Cycles run on the controller's own thread, so a test that needs one waits on
 * a condition variable and then calls Shutdown, which joins that thread, before it reads totals.
 * The fixture's interval of one hour lets only the first cycle run, which makes exact counts
 * possible.
 */
#include "core/scraper/scraperhelper/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "core/receiver/receiverhelper/internal/metadata/telemetry.h"
#include "core/scraper/scrapererror/scrapererror.h"
#include "core/scraper/scraperhelper/internal/metadata/telemetry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::scraperhelper {
namespace {

using namespace std::chrono_literals;
namespace attr = telemetry::attribute;

// Bounded waits for conditions that another thread makes true; never a timing assertion.
constexpr auto kPatience = 30s;

// Builds metrics with one resource entry holding the given number of data points per metric.
pmetric::Metrics MakeMetrics(const std::vector<int>& points_per_metric, const std::string& resource = "r") {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  // Survives the merge into one batch, so Sink can tell which scraper a resource entry came from.
  rm.Resource().Attributes().PutStr("source", resource);
  auto metrics = rm.ScopeMetrics().AppendEmpty().Metrics();
  // Each number adds one gauge: {2, 1} gives two metrics with 3 data points in total, and {} gives
  // a resource entry without metrics.
  for (int n : points_per_metric) {
    auto g = metrics.AppendEmpty().SetEmptyGauge();
    for (int i = 0; i < n; ++i) g.DataPoints().AppendEmpty().SetIntValue(i);
  }
  return md;
}

// The configuration of the test scrapers' factories.
struct Config {
  // Tells one factory's configuration from another's, as in "memory:1" and "cpu:2".
  int N = 0;
  template <class V>
  void Visit(V& v) {
    v("n", N);
  }
};

// A scraper whose outcome the test sets, and that records what happens to it.
class TestScraper final : public scraper::Metrics {
 public:
  // Called on the controller's loop thread without mu_ held, so it has to be set before Start.
  // Unless replaced, it returns an empty batch and no error.
  std::function<scraper::ScrapeResult<pmetric::Metrics>(const Context&)> outcome = [](const Context&) {
    return scraper::ScrapeResult<pmetric::Metrics>{pmetric::NewMetrics(), Error()};
  };
  // What Start and Shutdown return after counting the call; left empty, both succeed.
  Error start_err;
  Error shutdown_err;

  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    std::lock_guard lock(mu_);
    ++starts_;
    return start_err;
  }
  Error Shutdown(const Context&) override {
    std::lock_guard lock(mu_);
    ++shutdowns_;
    return shutdown_err;
  }
  scraper::ScrapeResult<pmetric::Metrics> ScrapeMetrics(const Context& ctx) override {
    // Counts the calls running right now. A call that enters before another has left sees 2 and
    // sets the flag, which is never cleared. This works on atomics because holding mu_ around
    // outcome would force the calls into a row and hide the very overlap it looks for.
    const int inside = ++inside_;
    if (inside > 1) overlapped_ = true;
    auto res = outcome(ctx);
    --inside_;
    {
      // Counted after outcome has returned, so a waiter knows that the scrape is finished and not
      // merely begun. The batch may not have reached the consumer yet at that point.
      std::lock_guard lock(mu_);
      ++scrapes_;
      contexts_.push_back(ctx);
    }
    // The block above has released mu_, so a woken waiter can take the lock at once.
    cv_.notify_all();
    return res;
  }

  // True once n scrapes have finished in total, false when kPatience runs out first. The condition
  // is checked before waiting, so scrapes that ended before the call count too.
  bool WaitForScrapes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return scrapes_ >= n; });
  }
  int scrapes() const {
    std::lock_guard lock(mu_);
    return scrapes_;
  }
  int starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }
  // Returns a copy, which the caller can inspect without holding the lock.
  std::vector<Context> contexts() const {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  // Mutable so that the const getters can lock it. It guards the counts and contexts_, but not
  // outcome or the two atomics.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int scrapes_ = 0;
  int starts_ = 0;
  int shutdowns_ = 0;
  std::vector<Context> contexts_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

// The next consumer: records the batches it gets.
class Sink final : public consumer::Metrics {
 public:
  struct Batch {
    int64_t data_points;
    std::vector<std::string> sources;  // the resource entries, in order
    // Has to be read during ConsumeMetrics: with a timeout set, the controller cancels the context
    // when the cycle ends, so a later look would not show whether the deadline had already passed.
    bool ctx_done;
  };
  // Returned by every ConsumeMetrics call, after the batch was recorded, so a refused batch still
  // wakes WaitForBatches.
  Error err;

  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    Batch b{md.DataPointCount(), {}, ctx.Done()};
    for (int64_t i = 0; i < md.ResourceMetrics().Len(); ++i) {
      auto [v, ok] = md.ResourceMetrics().At(i).Resource().Attributes().Get("source");
      // An entry without the attribute is kept as "?", so it upsets a comparison of sources
      // instead of vanishing from it.
      b.sources.push_back(ok ? std::string(v.Str()) : "?");
    }
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(b));
    }
    cv_.notify_all();
    return err;
  }
  // The batch is recorded before ConsumeMetrics returns, so the cycle may still be finishing when
  // this reports true. Counters are final only after Shutdown has joined the loop.
  bool WaitForBatches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return batches_.size() >= n; });
  }
  std::vector<Batch> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
};

// Holds everything a controller is built from. Changes to cfg_, set_ or sink_ must come before
// Make, because the controller takes its durations and its consumer at construction.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    logs_ = logs;
    // Reads as "hostmetrics/a", the receiver attribute that both counter helpers search for.
    set_.ID = component::MustNewIDWithName("hostmetrics", "a");
    set_.Logger = log::Logger(core);
    // The providers exist already, since default member initializers run before the constructor's
    // body.
    set_.MeterProvider = meters_;
    set_.TracerProvider = tracers_;
    cfg_.CollectionInterval = 1h;  // only the first cycle runs unless a test asks for more
  }

  Result<std::shared_ptr<receiver::Metrics>> Make(std::vector<ControllerOption> opts) {
    return NewMetricsController(cfg_, set_, sink_, opts);
  }

  // Starts a controller of the given scrapers (types "s0", "s1", ...), waits for n cycles and shuts
  // it down.
  void RunCycles(const std::vector<std::shared_ptr<TestScraper>>& scrapers, size_t n) {
    std::vector<ControllerOption> opts;
    for (size_t i = 0; i < scrapers.size(); ++i) {
      // The type carries the index, so the scraper at position 1 reports its counters under "s1".
      opts.push_back(AddMetricsScraper(component::MustNewType("s" + std::to_string(i)), scrapers[i]));
    }
    auto c = Make(opts);
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_OK(c) << c.error().Message();
    ASSERT_OK(c.value()->Start(Context(), nullptr));
    // Not an ASSERT, so that Shutdown is still called when the wait runs out.
    EXPECT_TRUE(sink_->WaitForBatches(n));
    EXPECT_OK(c.value()->Shutdown(Context()));
  }

  // Finds the metric by scope and name, then the point whose attributes match exactly. A missing
  // metric or point gives nullopt, which is not equal to 0, so a test that expects 0 also requires
  // that the zero was recorded.
  std::optional<int64_t> ScraperCounter(std::string_view name, std::string_view scraper) {
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, name);
    if (m == nullptr) return std::nullopt;
    const auto want = attr::NewSet({attr::String("receiver", "hostmetrics/a"), attr::String("scraper", std::string(scraper))});
    for (const auto& p : m->int_points) {
      if (p.attributes == want) return p.value;
    }
    return std::nullopt;
  }

  // The same lookup in the receiver helper's scope, where points are keyed by receiver and
  // transport instead of by receiver and scraper.
  std::optional<int64_t> ReceiverCounter(std::string_view name) {
    auto got = meters_->Collect();
    const auto* m = got.Find(receiverhelper::metadata::kScopeName, name);
    if (m == nullptr) return std::nullopt;
    const auto want = attr::NewSet({attr::String("receiver", "hostmetrics/a"), attr::String("transport", "")});
    for (const auto& p : m->int_points) {
      if (p.attributes == want) return p.value;
    }
    return std::nullopt;
  }

  ControllerConfig cfg_;
  receiver::Settings set_;
  std::shared_ptr<log::ObservedLogs> logs_;
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_ = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::shared_ptr<telemetry::InMemoryTracerProvider> tracers_ = std::make_shared<telemetry::InMemoryTracerProvider>();
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

TEST(ControllerConfigTest, KeysAndValidation) {
  auto conf = confmap::Conf::NewFromStringMap(
      confmap::Map{{"collection_interval", "30s"}, {"initial_delay", "1s"}, {"timeout", "5s"}});
  ControllerConfig cfg;
  ASSERT_OK(conf.Unmarshal(cfg));
  EXPECT_EQ(cfg.CollectionInterval, 30s);
  EXPECT_EQ(cfg.InitialDelay, 1s);
  EXPECT_EQ(cfg.Timeout, 5s);

  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds timeout;
    const char* want;  // null: valid
  };
  // The edges of both rules: 1ns is the smallest interval that passes, and 0 is refused as an
  // interval but accepted as a timeout. The last case breaks both rules and expects both texts,
  // the interval's first.
  const std::vector<Case> cases = {
      {10s, 0s, nullptr},
      {1ns, 1s, nullptr},
      {0s, 0s, "\"collection_interval\": requires positive value"},
      {-1s, 0s, "\"collection_interval\": requires positive value"},
      {10s, -1s, "\"timeout\": requires positive value"},
      {0s, -1s, "\"collection_interval\": requires positive value; \"timeout\": requires positive value"},
  };
  for (const auto& c : cases) {
    // The initial delay is negative in every case, valid ones included: it only means no wait and
    // must not cause an error.
    ControllerConfig v{.CollectionInterval = c.interval, .InitialDelay = -5s, .Timeout = c.timeout};
    Error err = v.Validate();
    if (c.want == nullptr) {
      EXPECT_OK(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_EQ(ValidateControllerConfig(v).Message(), c.want);
    }
  }
}

TEST_F(ControllerTest, GetSettingsDerivesTheScraperSettingsFromTheReceiver) {
  set_.BuildInfo.Version = "1.2.3";
  scraper::Settings got = GetSettings(component::MustNewType("cpu"), set_);
  EXPECT_EQ(got.ID, component::MustNewID("cpu"));
  EXPECT_EQ(got.MeterProvider, set_.MeterProvider);
  EXPECT_EQ(got.TracerProvider, set_.TracerProvider);
  EXPECT_EQ(got.BuildInfo.Version, "1.2.3");
  // One logged entry reveals the fields of the derived logger: exactly one, holding the scraper's
  // type.
  got.Logger.Info("Hello");
  auto entries = logs_->All();
  ASSERT_EQ(entries.size(), 1u);
  auto fields = entries[0].ContextMap();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].first, "scraper");
  EXPECT_EQ(fields[0].second, log::Value("cpu"));
}

TEST_F(ControllerTest, ConstructionErrors) {
  const Error refused = NewError("bad scraper config");
  auto failing = scraper::NewFactory(
      component::MustNewType("bad"), [] { return component::ConfigPtr(); },
      {scraper::WithMetrics([&](const Context&, const scraper::Settings&, const component::ConfigPtr&)
                                -> Result<std::shared_ptr<scraper::Metrics>> { return refused; },
                            component::StabilityLevelAlpha)});
  // The first scraper is created without trouble; the error of the second must still fail the
  // whole construction and come back unchanged.
  auto c = Make({AddMetricsScraper(component::MustNewType("ok"), std::make_shared<TestScraper>()),
                 AddFactoryWithConfig(failing, nullptr)});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), refused);

  // A factory without a metrics create function.
  auto logs_only = scraper::NewFactory(component::MustNewType("logsonly"), [] { return component::ConfigPtr(); });
  c = Make({AddFactoryWithConfig(logs_only, nullptr)});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "telemetry type is not supported");

  // No scraper is involved, so the refusal can come only from the interval check, which runs
  // before the options are applied.
  cfg_.CollectionInterval = 0s;
  c = Make({});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "\"collection_interval\": requires positive value");
}

TEST_F(ControllerTest, FactoriesGetTheirConfigurationAndSettingsInOrder) {
  std::vector<std::string> created;
  auto make_factory = [&](const char* type) {
    return scraper::NewFactory(
        component::MustNewType(type), [] { return confmap::NewConfig(Config{}); },
        {scraper::WithMetrics(
            [&](const Context& ctx, const scraper::Settings& set,
                const component::ConfigPtr& cfg) -> Result<std::shared_ptr<scraper::Metrics>> {
              EXPECT_FALSE(ctx.Done());
              // One string joins ID and configuration and the vector keeps the order, so a swapped
              // configuration or a changed order shows up in a single comparison.
              created.push_back(set.ID.String() + ":" + std::to_string(confmap::ConfigAs<Config>(*cfg).N));
              return std::shared_ptr<scraper::Metrics>(std::make_shared<TestScraper>());
            },
            component::StabilityLevelBeta)});
  };
  auto c = Make({AddFactoryWithConfig(make_factory("memory"), confmap::NewConfig(Config{.N = 1})),
                 AddFactoryWithConfig(make_factory("cpu"), confmap::NewConfig(Config{.N = 2}))});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(created, (std::vector<std::string>{"memory:1", "cpu:2"}));
  // The controller was never started: there is no loop to join, and Shutdown only goes through the
  // scrapers.
  EXPECT_OK(c.value()->Shutdown(Context()));
}

TEST_F(ControllerTest, FirstCycleRunsAtStartWithoutInitialDelay) {
  auto s = std::make_shared<TestScraper>();
  // Two metrics with 2 and 1 points, so that a count of metrics (2) differs from a count of points
  // (3).
  s->outcome = [](const Context&) { return scraper::ScrapeResult<pmetric::Metrics>{MakeMetrics({2, 1}), Error()}; };
  RunCycles({s}, 1);
  // The interval is an hour: the only cycle is the one before the first tick.
  EXPECT_EQ(s->scrapes(), 1);
  auto batches = sink_->batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].data_points, 3);
  EXPECT_EQ(ScraperCounter("kescol_scraper_scraped_metric_points", "s0"), 3);  // points, not metrics
  EXPECT_EQ(ScraperCounter("kescol_scraper_errored_metric_points", "s0"), 0);
  EXPECT_EQ(ReceiverCounter("kescol_receiver_accepted_metric_points"), 3);
  EXPECT_EQ(ReceiverCounter("kescol_receiver_refused_metric_points"), 0);
  EXPECT_EQ(s->starts(), 1);
  EXPECT_EQ(s->shutdowns(), 1);

  auto spans = tracers_->Ended();
  ASSERT_EQ(spans.size(), 2u);  // the scraper's span ends inside the receiver operation's
  // The controller has finished scraping before it starts the receiver operation around
  // ConsumeMetrics, so the scraper's span comes first.
  EXPECT_EQ(spans[0].name, "scraper/s0/ScrapeMetrics");
  EXPECT_EQ(spans[0].scope_name, metadata::kScopeName);
  EXPECT_EQ(spans[0].attributes,
            (std::vector<attr::KeyValue>{attr::String("format", "metrics"), attr::Int64("scraped_metric_points", 3),
                                         attr::Int64("errored_metric_points", 0)}));
  EXPECT_EQ(spans[1].name, "receiver/hostmetrics/a/MetricsReceived");
}

TEST_F(ControllerTest, ShutdownDuringTheInitialDelayEndsWithoutAScrape) {
  // Far longer than any test should last. Shutdown can return quickly only because its stop
  // request ends the wait; otherwise the join would block for the hour.
  cfg_.InitialDelay = 1h;
  auto s = std::make_shared<TestScraper>();
  auto c = Make({AddMetricsScraper(component::MustNewType("s0"), s)});
  ASSERT_OK(c);
  ASSERT_OK(c.value()->Start(Context(), nullptr));
  EXPECT_OK(c.value()->Shutdown(Context()));
  EXPECT_EQ(s->scrapes(), 0);
  EXPECT_TRUE(sink_->batches().empty());
  EXPECT_EQ(s->shutdowns(), 1);
}

TEST_F(ControllerTest, TicksRunCyclesOneAfterAnother) {
  cfg_.CollectionInterval = 1ms;
  // Just above 0, so the loop takes the path that waits before the first cycle and still begins
  // almost at once.
  cfg_.InitialDelay = 1ns;
  auto slow = std::make_shared<TestScraper>();
  // Some cycles outlast the interval, so ticks fall due while a cycle runs.
  slow->outcome = [](const Context&) {
    Context().WaitFor(2ms);
    return scraper::ScrapeResult<pmetric::Metrics>{MakeMetrics({1}), Error()};
  };
  auto c = Make({AddMetricsScraper(component::MustNewType("s0"), slow)});
  ASSERT_OK(c);
  ASSERT_OK(c.value()->Start(Context(), nullptr));
  ASSERT_TRUE(slow->WaitForScrapes(5));
  EXPECT_OK(c.value()->Shutdown(Context()));
  // Read after the join, when no cycle can be running. It may exceed 5, since the loop can begin
  // further cycles between the fifth scrape and the stop request.
  const int after_shutdown = slow->scrapes();
  EXPECT_GE(after_shutdown, 5);
  EXPECT_FALSE(slow->overlapped());
  // Every finished scrape reached the consumer, and nothing runs after Shutdown.
  EXPECT_EQ(sink_->batches().size(), static_cast<size_t>(after_shutdown));
  // Five intervals long, enough for a loop that was still alive to scrape again.
  Context().WaitFor(5ms);
  EXPECT_EQ(slow->scrapes(), after_shutdown);
  // Each scrape yields one point, so the counter equals the number of scrapes.
  EXPECT_EQ(ScraperCounter("kescol_scraper_scraped_metric_points", "s0"), after_shutdown);
}

TEST_F(ControllerTest, CycleMergesWhatScrapersReturn) {
  struct Case {
    const char* name;
    std::vector<scraper::ScrapeResult<pmetric::Metrics>> results;  // one per scraper
    std::vector<std::string> want_sources;                          // resource entries of the batch
    std::vector<int64_t> want_scraped;                              // per scraper
    std::vector<int64_t> want_errored;
    // One entry for each scraper that returned an error, partial errors included.
    size_t want_error_logs;
  };
  const Error plain = NewError("cannot open /proc/stat");
  // In the second case the first scraper's 2 + 1 points count as scraped, while the 4 of the
  // failed one are dropped and count as errored. In the partial case all 2 + 2 points are kept and
  // count as scraped; the 3 errored ones come from the error's own failed count, which has to be
  // found through the wrapping.
  const std::vector<Case> cases = {
      {"both succeed",
       {{MakeMetrics({2}, "a"), Error()}, {MakeMetrics({1, 1}, "b"), Error()}},
       {"a", "b"},
       {2, 2},
       {0, 0},
       0},
      {"one fails outright: its data is dropped and its points count as errored",
       {{MakeMetrics({2, 1}, "a"), Error()}, {MakeMetrics({4}, "b"), plain}},
       {"a"},
       {3, 0},
       {0, 4},
       1},
      {"a failure without data counts no point",
       {{MakeMetrics({2}, "a"), Error()}, {pmetric::NewMetrics(), plain}},
       {"a"},
       {2, 0},
       {0, 0},
       1},
      {"a partial failure keeps its data",
       {{MakeMetrics({1}, "a"), Error()},
        {MakeMetrics({2, 2}, "b"), Wrap(scrapererror::NewPartialScrapeError(plain, 3), "cpu")}},
       {"a", "b"},
       {1, 4},
       {0, 3},
       1},
      {"every scraper fails: an empty batch is still handed on",
       {{MakeMetrics({2}, "a"), plain}, {pmetric::NewMetrics(), NewError("timeout")}},
       {},
       {0, 0},
       {2, 0},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters add up over cycles, so each case gets a new provider and a new consumer. The
    // settings hold their own pointer to the provider and must be updated too, or the controller
    // would go on counting in the old one.
    meters_ = std::make_shared<telemetry::InMemoryMeterProvider>();
    set_.MeterProvider = meters_;
    sink_ = std::make_shared<Sink>();
    // Takes out the entries of the previous case, which would otherwise be counted with this
    // one's.
    logs_->TakeAll();
    std::vector<std::shared_ptr<TestScraper>> scrapers;
    for (const auto& r : c.results) {
      auto s = std::make_shared<TestScraper>();
      s->outcome = [r](const Context&) { return r; };
      scrapers.push_back(s);
    }
    RunCycles(scrapers, 1);
    auto batches = sink_->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].sources, c.want_sources);
    int64_t total = 0;
    for (size_t i = 0; i < scrapers.size(); ++i) {
      const std::string type = "s" + std::to_string(i);
      EXPECT_EQ(ScraperCounter("kescol_scraper_scraped_metric_points", type), c.want_scraped[i]) << type;
      EXPECT_EQ(ScraperCounter("kescol_scraper_errored_metric_points", type), c.want_errored[i]) << type;
    }
    total = batches[0].data_points;
    // The receiver accepts exactly what the merged batch holds; the dropped data of a failed
    // scraper appears in neither number.
    EXPECT_EQ(ReceiverCounter("kescol_receiver_accepted_metric_points"), total);

    auto errors = logs_->FilterMessage("Error scraping metrics");
    ASSERT_EQ(errors.size(), c.want_error_logs);
    for (const auto& e : errors) {
      EXPECT_EQ(e.entry.level, log::Level::kError);
      auto fields = e.ContextMap();
      // The scraper field is the one GetSettings puts on the logger; the error field follows it.
      ASSERT_EQ(fields.size(), 2u);
      EXPECT_EQ(fields[0].first, "scraper");
      EXPECT_EQ(fields[1].first, "error");
    }
  }
}

TEST_F(ControllerTest, ConsumerErrorIsRecordedByTheReceiverObservation) {
  sink_->err = NewError("pipeline full");
  auto s = std::make_shared<TestScraper>();
  s->outcome = [](const Context&) { return scraper::ScrapeResult<pmetric::Metrics>{MakeMetrics({5}), Error()}; };
  RunCycles({s}, 1);
  // The loop discards the error of a cycle, so it shows only through the receiver's operation,
  // which counts all 5 points as refused instead of accepted.
  EXPECT_EQ(ReceiverCounter("kescol_receiver_accepted_metric_points"), 0);
  EXPECT_EQ(ReceiverCounter("kescol_receiver_refused_metric_points"), 5);
}

TEST_F(ControllerTest, TimeoutBoundsEachCycle) {
  cfg_.Timeout = 10ms;
  auto s = std::make_shared<TestScraper>();
  // Written on the loop thread and read only after RunCycles, whose Shutdown joins that thread.
  std::optional<Error> seen;
  s->outcome = [&](const Context& ctx) {
    ctx.WaitFor(kPatience);  // returns when the cycle's deadline passes
    seen = ctx.Err();
    // The deadline error is not partial, so the scrape counts as failed. RunCycles still gets its
    // batch, because an empty one is handed on as well.
    return scraper::ScrapeResult<pmetric::Metrics>{pmetric::NewMetrics(), ctx.Err()};
  };
  RunCycles({s}, 1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, ErrDeadlineExceeded());
  auto batches = sink_->batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].ctx_done);  // the next consumer sees the same deadline
}

TEST_F(ControllerTest, LoopContextKeepsValuesButNotCancellation) {
  static const ContextKey<std::string> kKey;
  auto s = std::make_shared<TestScraper>();
  auto c = Make({AddMetricsScraper(component::MustNewType("s0"), s)});
  ASSERT_OK(c);
  auto [ctx, cancel] = WithCancel(Context().WithValue(kKey, std::string("v")));
  ASSERT_OK(c.value()->Start(ctx, nullptr));
  // The first cycle may or may not have begun by now; its context must be unaffected in both
  // cases, as the loop runs on one detached from this cancellation.
  cancel();
  ASSERT_TRUE(s->WaitForScrapes(1));
  EXPECT_OK(c.value()->Shutdown(Context()));
  auto seen = s->contexts();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].Value(kKey), nullptr);
  EXPECT_EQ(*seen[0].Value(kKey), "v");
  // Without a timeout the scraper receives the loop's context itself, so this checks the context
  // made in Start and not one derived for the cycle.
  EXPECT_FALSE(seen[0].Done());
  EXPECT_FALSE(seen[0].Deadline().has_value());  // no timeout configured
}

TEST_F(ControllerTest, StartStopsAtTheFirstFailingScraper) {
  const Error no_device = NewError("no such device");
  auto first = std::make_shared<TestScraper>();
  auto failing = std::make_shared<TestScraper>();
  failing->start_err = no_device;
  auto last = std::make_shared<TestScraper>();
  auto c = Make({AddMetricsScraper(component::MustNewType("first"), first),
                 AddMetricsScraper(component::MustNewType("failing"), failing),
                 AddMetricsScraper(component::MustNewType("last"), last)});
  ASSERT_OK(c);
  // Scrapers are started in the order of the options, and the first error ends Start before the
  // loop thread is created. That is why the last one is never started.
  EXPECT_EQ(c.value()->Start(Context(), nullptr), no_device);
  EXPECT_EQ(first->starts(), 1);
  EXPECT_EQ(failing->starts(), 1);
  EXPECT_EQ(last->starts(), 0);
  // No loop runs; Shutdown still shuts every scraper down.
  EXPECT_OK(c.value()->Shutdown(Context()));
  EXPECT_EQ(first->scrapes() + failing->scrapes() + last->scrapes(), 0);
  EXPECT_TRUE(sink_->batches().empty());
  // Three in total, so the one whose Start failed and the one never started are shut down too.
  EXPECT_EQ(first->shutdowns() + failing->shutdowns() + last->shutdowns(), 3);
}

TEST_F(ControllerTest, ShutdownCombinesScraperErrors) {
  auto a = std::make_shared<TestScraper>();
  a->shutdown_err = NewError("a busy");
  auto b = std::make_shared<TestScraper>();
  auto c3 = std::make_shared<TestScraper>();
  c3->shutdown_err = NewError("c busy");
  auto c = Make({AddMetricsScraper(component::MustNewType("a"), a), AddMetricsScraper(component::MustNewType("b"), b),
                 AddMetricsScraper(component::MustNewType("c"), c3)});
  ASSERT_OK(c);
  // Never started.
  Error err = c.value()->Shutdown(Context());
  // The success of b adds nothing to the joined text, not even a separator, and the error of a
  // does not keep the third scraper from being shut down.
  EXPECT_EQ(err.Message(), "a busy; c busy");
  // Joining must keep the causes themselves findable, not only their texts.
  EXPECT_TRUE(errors::Is(err, a->shutdown_err));
  EXPECT_EQ(a->shutdowns() + b->shutdowns() + c3->shutdowns(), 3);
}

TEST_F(ControllerTest, AddMetricsScraperMakesAnAlphaFactory) {
  ControllerOptions o;
  auto s = std::make_shared<TestScraper>();
  // Applied by hand to bare options, so that the factory can be examined without building a
  // controller.
  AddMetricsScraper(component::MustNewType("cpu"), s).Apply(o);
  ASSERT_EQ(o.factories_with_config.size(), 1u);
  const auto& fwc = o.factories_with_config[0];
  EXPECT_EQ(fwc.cfg, nullptr);
  EXPECT_EQ(fwc.f->Type(), component::MustNewType("cpu"));
  EXPECT_EQ(fwc.f->MetricsStability(), component::StabilityLevelAlpha);
  // Default settings and no configuration are enough, because the create function ignores its
  // arguments and returns the scraper it holds.
  auto got = fwc.f->CreateMetrics(Context(), scraper::Settings{}, nullptr);
  ASSERT_OK(got);
  EXPECT_EQ(got.value(), s);
  EXPECT_FALSE(fwc.f->CreateLogs(Context(), scraper::Settings{}, nullptr).ok());
}

TEST(ScraperTelemetryTest, CountersOfTheHelperMeter) {
  auto mem = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings set;
  set.MeterProvider = mem;
  auto tb_result = metadata::NewTelemetryBuilder(set);
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  // Pairs each counter with the name and description it must be exported under. Both loops below
  // go through this list in the same order, which ties each counter to its value.
  const std::vector<std::pair<telemetry::Int64Counter*, std::pair<const char*, const char*>>> want = {
      {tb->ScraperErroredLogRecords.get(),
       {"kescol_scraper_errored_log_records", "Number of log records that were unable to be scraped. [Alpha]"}},
      {tb->ScraperErroredMetricPoints.get(),
       {"kescol_scraper_errored_metric_points", "Number of metric points that were unable to be scraped. [Alpha]"}},
      {tb->ScraperScrapedLogRecords.get(),
       {"kescol_scraper_scraped_log_records", "Number of log records successfully scraped. [Alpha]"}},
      {tb->ScraperScrapedMetricPoints.get(),
       {"kescol_scraper_scraped_metric_points", "Number of metric points successfully scraped. [Alpha]"}},
  };
  // The counters get 1, 2, 3 and 4. As the values differ, a counter connected to another one's
  // name is found out by its value.
  int64_t n = 1;
  for (const auto& [c, _] : want) {
    ASSERT_NE(c, nullptr);
    c->Add(Context(), n++);
  }
  auto got = mem->Collect();
  ASSERT_EQ(got.scopes.size(), 1u);
  EXPECT_EQ(got.scopes[0].name, "kescol/scraper/scraperhelper");
  // Starts over at 1, so that each name is checked against the value added through the counter in
  // the same position.
  n = 1;
  for (const auto& [_, names] : want) {
    const auto* m = got.Find(metadata::kScopeName, names.first);
    ASSERT_NE(m, nullptr) << names.first;
    EXPECT_EQ(m->description, names.second);
    EXPECT_EQ(m->unit, "{datapoint}");
    EXPECT_EQ(m->kind, telemetry::MetricKind::kSum);
    EXPECT_TRUE(m->monotonic);
    ASSERT_EQ(m->int_points.size(), 1u);
    EXPECT_EQ(m->int_points[0].value, n++);
  }
  EXPECT_OK(tb->Shutdown());
}

}  // namespace
}  // namespace kes::scraperhelper

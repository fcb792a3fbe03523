/*
 * Exercises the provider through its factory with scripted detectors, real threads and short time
 * limits. Fixture registers fakes by name, builds a provider from the listed types and collects
 * metrics from the in-memory meter, while the test keeps its own pointers to the fakes to count
 * calls or make them fail midway. Most checks follow one path: create the provider, call Refresh
 * with a client that supplies only the timeout, then inspect the snapshot, the returned error and
 * the metrics. The last tests cover merging and the client carried in a context without a
 * provider.
 */
#include "collection/processor/resourcedetectionprocessor/internal/resource_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log/observer.h"
#include "core/processor/processortest/processortest.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal {
namespace {

using namespace std::chrono_literals;

// A detector that answers after a delay with fixed attributes, or fails with an error text.
class FakeDetector final : public Detector {
 public:
  FakeDetector(std::vector<std::pair<std::string, std::string>> attrs, std::string schema = "",
               std::chrono::milliseconds delay = 0ms, std::string fail = "")
      : attrs_(std::move(attrs)), schema_(std::move(schema)), delay_(delay), fail_(std::move(fail)) {}

  Result<Detected> Detect(const Context& ctx) override {
    calls.fetch_add(1);
    // The result of the wait is ignored, so a slow fake still answers after its context has ended.
    if (delay_ > 0ms) ctx.WaitFor(delay_);
    // A fixed error text makes the fake fail from the start; the failing switch lets a test break
    // a working fake between refreshes, with "down" as the text.
    if (!fail_.empty() || failing.load()) return NewError(fail_.empty() ? "down" : fail_);
    Detected d;
    for (const auto& [k, v] : attrs_) d.resource.Attributes().PutStr(k, v);
    d.schema_url = schema_;
    return d;
  }

  // Atomic because detector threads touch these while the test thread reads or sets them.
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};

 private:
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::string schema_;
  std::chrono::milliseconds delay_;
  std::string fail_;
};

// Replaces the random wait of about a second, so that many retries fit into a limit of a few
// hundred milliseconds.
RetryWait FixedWait(std::chrono::nanoseconds d) {
  return [d] { return d; };
}

std::shared_ptr<confighttp::Client> ClientWithTimeout(std::chrono::nanoseconds t) {
  return std::make_shared<confighttp::Client>(nullptr, t);
}

class NoSections final : public ResourceDetectorConfig {
 public:
  DetectorConfig GetConfigFromType(const DetectorType&) const override { return {}; }
};

struct Fixture {
  processor::Settings set = processortest::NewNopSettings(component::StaticType<"resource_detection">());
  std::map<DetectorType, std::shared_ptr<FakeDetector>> fakes;

  Result<std::shared_ptr<ResourceProvider>> Provider(const std::vector<DetectorType>& types,
                                                     RetryWait wait = FixedWait(20ms)) {
    std::map<DetectorType, DetectorFactory> reg;
    for (auto& [name, fake] : fakes) {
      // The factory hands out the registered fake itself rather than a new one, so the calls a
      // test counts are those the provider made.
      reg[name] = [fake](const processor::Settings&, const DetectorConfig&, bool) -> Result<std::shared_ptr<Detector>> {
        return std::shared_ptr<Detector>(fake);
      };
    }
    // Always registered, but its factory runs only when a test lists "broken" among its types.
    reg["broken"] = [](const processor::Settings&, const DetectorConfig&, bool) -> Result<std::shared_ptr<Detector>> {
      return NewError("no config");
    };
    return NewProviderFactory(reg)->CreateResourceProvider(set, NoSections(), false, types, std::move(wait));
  }

  telemetry::CollectedMetrics Collect() {
    // The cast is unchecked and relies on the settings from NewNopSettings carrying an in-memory
    // meter provider.
    return static_cast<telemetry::InMemoryMeterProvider&>(*set.MeterProvider).Collect();
  }
};

// Returns a sorted map, so comparisons with it ignore the order of attributes.
std::map<std::string, std::string> Attrs(pcommon::Resource r) {
  std::map<std::string, std::string> out;
  for (auto [k, v] : r.Attributes().All()) out[std::string(k)] = v.AsString();
  return out;
}

TEST(ResourceProviderTest, EarlierDetectorWinsWhateverFinishesFirst) {
  Fixture f;
  // The 100 ms delay makes the first configured detector finish last. Its host.name must still
  // win, while "b" from the faster one is added.
  f.fakes["slow"] = std::make_shared<FakeDetector>(
      std::vector<std::pair<std::string, std::string>>{{"host.name", "slow"}, {"a", "1"}}, "", 100ms);
  f.fakes["fast"] = std::make_shared<FakeDetector>(
      std::vector<std::pair<std::string, std::string>>{{"host.name", "fast"}, {"b", "2"}}, "B");
  f.fakes["third"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{}, "C");
  auto p = f.Provider({"slow", "fast", "third"});
  ASSERT_OK(p);
  EXPECT_TRUE(IsEmptyResource((*p)->Get()->resource));
  ASSERT_OK((*p)->Refresh(Context(), ClientWithTimeout(5s)));
  auto snap = (*p)->Get();
  EXPECT_EQ(Attrs(snap->resource), (std::map<std::string, std::string>{{"host.name", "slow"}, {"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(snap->schema_url, "B");  // the first non-empty address in configured order
  EXPECT_FALSE(snap->err);
  (*p)->StopRefreshing();
}

TEST(ResourceProviderTest, OneFailingDetectorLastsTheTimeLimitAndIsCounted) {
  // With a 300 ms limit and 20 ms between attempts, "bad" is retried many times while the other
  // two succeed at once. The run lasts until the limit because the merge waits for all three.
  Fixture f;
  f.fakes["a"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{{"a", "1"}});
  f.fakes["bad"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{}, "", 0ms, "boom");
  f.fakes["c"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{{"c", "3"}});
  auto p = f.Provider({"a", "bad", "c"});
  ASSERT_OK(p);
  const auto start = std::chrono::steady_clock::now();
  Error err = (*p)->Refresh(Context(), ClientWithTimeout(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  // Only one detector failed, so the joined text is its message alone.
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_GT(f.fakes["bad"]->calls.load(), 1);  // retried until the limit
  auto snap = (*p)->Get();
  // The failure does not discard what the others found: with no good snapshot before it, the
  // partial result is published together with its error.
  EXPECT_EQ(Attrs(snap->resource), (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(snap->err.Message(), "boom");

  auto metrics = f.Collect();
  const auto* results = metrics.Find("kescol.resourcedetection.detector.results");
  ASSERT_NE(results, nullptr);
  int successes = 0, failures = 0;
  for (const auto& pt : results->int_points) {
    const auto outcome = pt.attributes.Value("outcome")->AsString();
    if (outcome == "success") successes += static_cast<int>(pt.value);
    if (outcome == "failure") {
      failures += static_cast<int>(pt.value);
      EXPECT_EQ(pt.attributes.Value("detector")->AsString(), "bad");
      EXPECT_TRUE(pt.attributes.HasValue("error.type"));
    }
  }
  EXPECT_EQ(successes, 2);
  // One, despite the retries: the counter rises once per detector and run.
  EXPECT_EQ(failures, 1);
  const auto* duration = metrics.Find("kescol.resourcedetection.detector.duration");
  ASSERT_NE(duration, nullptr);
  // One series per pair of detector and outcome: a with success, bad with failure, c with success.
  EXPECT_EQ(duration->histogram_points.size(), 3u);
  const auto* count = metrics.Find("kescol.resourcedetection.attributes.detected");
  ASSERT_NE(count, nullptr);
  ASSERT_EQ(count->int_points.size(), 1u);
  EXPECT_EQ(count->int_points[0].value, 2);
  (*p)->StopRefreshing();
}

TEST(ResourceProviderTest, FailuresAndEmptyRuns) {
  struct Case {
    std::string name;
    std::vector<DetectorType> types;
    std::string want_err;
  };
  const Case cases[] = {
      {"every detector fails: joined in configured order", {"x", "y"}, "x down\ny down"},
      {"no detectors", {}, "resource detection failed: no detectors succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fakes["x"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{}, "", 0ms, "x down");
    f.fakes["y"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{}, "", 0ms, "y down");
    auto p = f.Provider(c.types);
    ASSERT_OK(p);
    // Both fakes retry until the 100 ms limit; the messages are then joined in the order of types,
    // whichever thread ended first.
    Error err = (*p)->Refresh(Context(), ClientWithTimeout(100ms));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_TRUE(IsEmptyResource((*p)->Get()->resource));
    (*p)->StopRefreshing();
  }
}

// Both failures come out of the factory, so no provider exists and there is nothing to stop.
TEST(ResourceProviderTest, CreationFailures) {
  Fixture f;
  auto unknown = f.Provider({"nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "invalid detector key: nope");
  auto broken = f.Provider({"broken"});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "failed creating detector type \"broken\": no config");
}

TEST(ResourceProviderTest, ZeroTimeoutMakesOneAttempt) {
  Fixture f;
  f.fakes["bad"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{}, "", 0ms, "boom");
  auto p = f.Provider({"bad"}, FixedWait(1ms));
  ASSERT_OK(p);
  // The limit has already passed when the detector starts. It still gets its first attempt, then
  // the 1 ms wait reports the end of the context and no second call follows.
  EXPECT_TRUE((*p)->Refresh(Context(), ClientWithTimeout(0s)));
  EXPECT_EQ(f.fakes["bad"]->calls.load(), 1);
  (*p)->StopRefreshing();
}

TEST(ResourceProviderTest, FailedRefreshKeepsAGoodSnapshotOnly) {
  Fixture f;
  auto d = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{{"a", "1"}});
  f.fakes["d"] = d;
  auto p = f.Provider({"d"});
  ASSERT_OK(p);
  ASSERT_OK((*p)->Refresh(Context(), ClientWithTimeout(1s)));
  auto good = (*p)->Get();
  d->failing = true;
  // The new run fails, but the snapshot in place is non-empty and has no error, so Refresh keeps
  // it, logs the failure and reports success.
  EXPECT_OK((*p)->Refresh(Context(), ClientWithTimeout(50ms)));  // kept: no error
  // Compares pointers: the very same snapshot must still be published, not an equal copy.
  EXPECT_EQ((*p)->Get(), good);
  // A failed snapshot is replaced by the next failure.
  Fixture g;
  auto bad = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{}, "", 0ms, "boom");
  g.fakes["bad"] = bad;
  auto q = g.Provider({"bad"});
  ASSERT_OK(q);
  EXPECT_TRUE((*q)->Refresh(Context(), ClientWithTimeout(30ms)));
  // Holding this pointer keeps the first result alive, so the second cannot reuse its address and
  // make the comparison below meaningless.
  auto first = (*q)->Get();
  EXPECT_TRUE((*q)->Refresh(Context(), ClientWithTimeout(30ms)));
  EXPECT_NE((*q)->Get(), first);
  (*p)->StopRefreshing();
  (*q)->StopRefreshing();
}

// The callback stays silent until a refresh has published something, so a collection before that
// must hold no point, and one after it the count of 2.
TEST(ResourceProviderTest, AttributeCountIsObservedOnlyOnceASnapshotExists) {
  Fixture f;
  f.fakes["d"] = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}});
  auto p = f.Provider({"d"});
  ASSERT_OK(p);
  const auto* before = f.Collect().Find("kescol.resourcedetection.attributes.detected");
  EXPECT_TRUE(before == nullptr || before->int_points.empty());
  ASSERT_OK((*p)->Refresh(Context(), ClientWithTimeout(1s)));
  auto after = f.Collect();
  const auto* count = after.Find("kescol.resourcedetection.attributes.detected");
  ASSERT_NE(count, nullptr);
  ASSERT_EQ(count->int_points.size(), 1u);
  EXPECT_EQ(count->int_points[0].value, 2);
  (*p)->StopRefreshing();
}

// The refresh loop re-detects on its interval while pipeline threads read snapshots; the stop
// ends it, a start after the stop does nothing.
TEST(ResourceProviderTest, RefreshLoopRunsUntilStoppedWhileReadersRead) {
  Fixture f;
  auto d = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{{"a", "1"}});
  f.fakes["d"] = d;
  auto p = f.Provider({"d"});
  ASSERT_OK(p);
  auto client = ClientWithTimeout(1s);
  // Publishes a snapshot before the readers start, so they can expect exactly one attribute from
  // their first read on.
  ASSERT_OK((*p)->Refresh(Context(), client));
  (*p)->StartRefreshing(5ms, client);
  (*p)->StartRefreshing(1ms, client);  // later calls do nothing
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto snap = (*p)->Get();
        ASSERT_EQ(snap->resource.Attributes().Len(), 1);
        auto target = pcommon::NewResource();
        // Each reader merges into a target of its own, so the shared snapshot is only read, as a
        // processor would do for a batch.
        MergeResource(target, snap->resource, true);
      }
    });
  }
  // The loop below ends at five calls, one from the direct refresh and four from the thread, or
  // after 5 s, so a stuck loop fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (d->calls.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(d->calls.load(), 5);
  (*p)->StopRefreshing();
  // The stop has joined the thread, so no detection is running and this count is final.
  const int calls = d->calls.load();
  // Six times the 5 ms interval, long enough for a loop that was still alive to show up as extra
  // calls.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(d->calls.load(), calls);
  (*p)->StartRefreshing(1ms, client);
  // Twenty intervals of the refused start; the count must still not move.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d->calls.load(), calls);
}

TEST(ResourceProviderTest, StopCancelsARefreshInProgress) {
  Fixture f;
  // Fails without end, so the refresh stays in its retry loop until its context ends.
  auto d = std::make_shared<FakeDetector>(std::vector<std::pair<std::string, std::string>>{}, "", 0ms, "boom");
  f.fakes["d"] = d;
  auto p = f.Provider({"d"});
  ASSERT_OK(p);
  (*p)->StartRefreshing(1ms, ClientWithTimeout(60s));
  while (d->calls.load() == 0) std::this_thread::sleep_for(1ms);
  // A call has been counted by now, so the refresh has begun. Its own limit is 60 s; stopping
  // within 5 s shows that the cancellation reaches the detector's wait through the context.
  const auto start = std::chrono::steady_clock::now();
  (*p)->StopRefreshing();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Uses vectors rather than maps so that the order of attributes is checked too.
TEST(MergeResourceTest, OverrideAndOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> target, source;
    bool override;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // In the "override replaces" case, "a" takes the value 2 but keeps its place before "x", and
  // "b", missing from the target, goes to the end.
  const Case cases[] = {
      {"empty target takes all in order", {}, {{"b", "1"}, {"a", "2"}}, false, {{"b", "1"}, {"a", "2"}}},
      {"empty source changes nothing", {{"a", "1"}}, {}, true, {{"a", "1"}}},
      {"override replaces", {{"a", "1"}, {"x", "0"}}, {{"a", "2"}, {"b", "3"}}, true, {{"a", "2"}, {"x", "0"}, {"b", "3"}}},
      {"no override keeps", {{"a", "1"}}, {{"a", "2"}, {"b", "3"}}, false, {{"a", "1"}, {"b", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = pcommon::NewResource();
    auto source = pcommon::NewResource();
    for (const auto& [k, v] : c.target) target.Attributes().PutStr(k, v);
    for (const auto& [k, v] : c.source) source.Attributes().PutStr(k, v);
    MergeResource(target, source, c.override);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto [k, v] : target.Attributes().All()) got.emplace_back(std::string(k), v.AsString());
    EXPECT_EQ(got, c.want);
  }
  // The current address gives way only when it is empty, which is how the first non-empty one wins
  // over a whole run.
  EXPECT_EQ(MergeSchemaURL("", "B"), "B");
  EXPECT_EQ(MergeSchemaURL("A", "B"), "A");
}

TEST(ClientContextTest, ClientTravelsInContext) {
  auto missing = ClientFromContext(Context());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no http.Client in context");
  auto client = ClientWithTimeout(1s);
  auto got = ClientFromContext(ContextWithClient(Context(), client));
  ASSERT_OK(got);
  // Compares pointers: the context must give back the same client, not another one with equal
  // settings.
  EXPECT_EQ(*got, client);
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal

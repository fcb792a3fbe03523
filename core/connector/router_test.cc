/*
 * Exercises the routers through their public functions, with sinks that write their names into a
 * shared log. The log shows who received a batch, how often and in what order, while comparing
 * pointers shows when a pipeline's consumer is handed out unwrapped. The traces tests cover the
 * rules in detail; the shorter tests for logs, metrics and profiles confirm that the same rules
 * hold there.
 */
#include "core/connector/router.h"

#include <gtest/gtest.h>

#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::connector {
namespace {

// Accepts every signal and succeeds each time, ignoring the batch; its name in the log is the only
// trace of a call.
class Sink final : public consumer::Traces,
                   public consumer::Metrics,
                   public consumer::Logs,
                   public xconsumer::Profiles {
 public:
  // The log is borrowed, so it must outlive the sink. The tests declare it before their sinks and
  // routers for that reason.
  Sink(std::string name, bool mutates, std::vector<std::string>* log)
      : name_(std::move(name)), mutates_(mutates), log_(log) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) override {
    log_->push_back(name_);
    return Error();
  }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) override {
    log_->push_back(name_);
    return Error();
  }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) override {
    log_->push_back(name_);
    return Error();
  }
  Error ConsumeLogs(const Context&, const plog::Logs&) override {
    log_->push_back(name_);
    return Error();
  }

 private:
  std::string name_;
  bool mutates_;
  std::vector<std::string>* log_;
};

const pipeline::ID kA = pipeline::NewIDWithName(pipeline::SignalTraces, "a");
const pipeline::ID kB = pipeline::NewIDWithName(pipeline::SignalTraces, "b");
const pipeline::ID kC = pipeline::NewIDWithName(pipeline::SignalTraces, "c");

// Covers empty, unknown, single and repeated IDs on a router that knows only two pipelines.
TEST(TracesRouterTest, ConsumerLookups) {
  std::vector<std::string> log;
  auto a = std::make_shared<Sink>("a", false, &log);
  auto b = std::make_shared<Sink>("b", false, &log);
  // kC is left out on purpose and serves as an unknown ID below.
  std::map<pipeline::ID, std::shared_ptr<consumer::Traces>> m = {{kA, a}, {kB, b}};
  auto r = NewTracesRouter(m);

  EXPECT_EQ(r->Consumer({}).error().Message(), "missing consumers");
  // kA is known, yet the request fails as a whole: no partial consumer is returned, and the
  // message names just the two unknown IDs in the order asked.
  auto missing = r->Consumer(
      {kA, pipeline::NewIDWithName(pipeline::SignalTraces, "x"), pipeline::NewIDWithName(pipeline::SignalTraces, "y")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "missing consumer: \"traces/x\"; missing consumer: \"traces/y\"");
  EXPECT_EQ(r->Consumer({kC}).error().Message(), "missing consumer: \"traces/c\"");

  // A lone read-only pipeline consumer is handed out itself.
  EXPECT_EQ(r->Consumer({kA}).value(), a);

  // The same pipeline twice is delivered to once.
  auto twice = r->Consumer({kB, kB}).value();
  // After the repeat is dropped one consumer remains, so b itself comes back, as a did above.
  EXPECT_EQ(twice, b);
  // The first mention fixes the place: b, a, b shrinks to b, a, and the log shows that order.
  auto both_twice = r->Consumer({kB, kA, kB}).value();
  ASSERT_OK(both_twice->ConsumeTraces(Context(), ptrace::NewTraces()));
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
}

// Shows how the requested order combines with the fan-out's own rule that consumers which change
// data run before read-only ones.
TEST(TracesRouterTest, OrderFollowsTheFanOutRule) {
  std::vector<std::string> log;
  auto ma = std::make_shared<Sink>("a", true, &log);
  auto mb = std::make_shared<Sink>("b", true, &log);
  auto rc = std::make_shared<Sink>("c", false, &log);
  auto r = NewTracesRouter({{kA, ma}, {kB, mb}, {kC, rc}});
  // Both consumers change data, so the requested order b, a stands, even though the map's order
  // would be a, b.
  ASSERT_OK(r->Consumer({kB, kA}).value()->ConsumeTraces(Context(), ptrace::NewTraces()));
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  log.clear();
  ASSERT_OK(r->Consumer({kC, kB}).value()->ConsumeTraces(Context(), ptrace::NewTraces()));
  // The request was c, b, but c is read-only and therefore runs after b.
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c"}));
  // With a read-only consumer among the three, the router as a whole reports that it does not
  // change data.
  EXPECT_FALSE(r->Capabilities().MutatesData);
}

// Checks that the router is cut off from the caller's map and that plain use reaches every
// pipeline.
TEST(TracesRouterTest, OwnCopyOfTheMapAndAllPipelines) {
  std::vector<std::string> log;
  std::map<pipeline::ID, std::shared_ptr<consumer::Traces>> m = {
      {kA, std::make_shared<Sink>("a", false, &log)},
      {kB, std::make_shared<Sink>("b", false, &log)},
      {kC, std::make_shared<Sink>("c", false, &log)},
  };
  auto r = NewTracesRouter(m);
  // Added after construction, so d must appear neither in the IDs nor in the log.
  m[pipeline::NewIDWithName(pipeline::SignalTraces, "d")] = std::make_shared<Sink>("d", false, &log);
  auto ids = r->PipelineIDs();
  // Sorted because the interface promises no fixed order for the IDs.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<pipeline::ID>{kA, kB, kC}));
  ASSERT_OK(r->ConsumeTraces(Context(), ptrace::NewTraces()));
  // Sorted so that the check is about who was reached, not about the order of delivery.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

// A router without pipelines is valid: consuming succeeds and reaches nobody, while asking for an
// ID still fails as unknown.
TEST(TracesRouterTest, EmptyRouter) {
  auto r = NewTracesRouter({});
  EXPECT_OK(r->ConsumeTraces(Context(), ptrace::NewTraces()));
  EXPECT_TRUE(r->PipelineIDs().empty());
  EXPECT_EQ(r->Consumer({kA}).error().Message(), "missing consumer: \"traces/a\"");
}

TEST(LogsRouterTest, SameRules) {
  std::vector<std::string> log;
  const pipeline::ID la = pipeline::NewIDWithName(pipeline::SignalLogs, "a");
  auto a = std::make_shared<Sink>("a", true, &log);
  auto r = NewLogsRouter({{la, a}});
  // The only consumer changes data, so the router reports the same, unlike the mixed router above.
  EXPECT_TRUE(r->Capabilities().MutatesData);
  ASSERT_OK(r->Consumer({la, la}).value()->ConsumeLogs(Context(), plog::NewLogs()));
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  // An ID without a name prints as the signal alone, so the message says "logs" where a named one
  // would read like "logs/a".
  EXPECT_EQ(r->Consumer({pipeline::NewID(pipeline::SignalLogs)}).error().Message(), "missing consumer: \"logs\"");
}

TEST(MetricsAndProfilesRouterTest, SameRules) {
  std::vector<std::string> log;
  const pipeline::ID ma = pipeline::NewIDWithName(pipeline::SignalMetrics, "a");
  const pipeline::ID mb = pipeline::NewIDWithName(pipeline::SignalMetrics, "b");
  auto a = std::make_shared<Sink>("a", false, &log);
  auto b = std::make_shared<Sink>("b", false, &log);
  auto r = NewMetricsRouter({{ma, a}, {mb, b}});
  ASSERT_OK(r->ConsumeMetrics(Context(), pmetric::NewMetrics()));
  // Two entries mean that both pipelines were reached; the order is left open.
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(r->Consumer({mb}).value(), b);
  EXPECT_EQ(r->Consumer({}).error().Message(), "missing consumers");

  const pipeline::ID pa = pipeline::NewIDWithName(pipeline::SignalProfiles, "a");
  // Reuses the sink from the metrics part, which is why the log is cleared before the profiles
  // call below.
  auto pr = xconnector::NewProfilesRouter({{pa, a}});
  EXPECT_EQ(pr->Consumer({pa, pa}).value(), a);
  EXPECT_EQ(pr->PipelineIDs(), std::vector<pipeline::ID>{pa});
  EXPECT_EQ(pr->Consumer({pipeline::NewID(pipeline::SignalProfiles)}).error().Message(),
            "missing consumer: \"profiles\"");
  log.clear();
  ASSERT_OK(pr->ConsumeProfiles(Context(), pprofile::NewProfiles()));
  // One entry, from the profiles call alone, shows that plain use of this router reaches its
  // single pipeline once.
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kes::connector

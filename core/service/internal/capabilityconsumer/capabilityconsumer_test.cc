/*
 * Checks the wrapping functions with one sink that implements all four signal interfaces. The
 * first test runs through the combinations of reported and requested capabilities and compares
 * pointers to see whether a wrapper was made. The second forces wrapping and checks that batches
 * and errors pass through.
 */
#include "core/service/internal/capabilityconsumer/capabilityconsumer.h"

#include <gtest/gtest.h>

#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::service::capabilityconsumer {
namespace {

// Counts the batches of every signal and answers with a fixed error.
class Sink final : public consumer::Traces,
                   public consumer::Metrics,
                   public consumer::Logs,
                   public xconsumer::Profiles {
 public:
  // The single Capabilities override serves all four interfaces, so one flag sets what the sink
  // reports for each signal.
  Sink(bool mutates, Error err) : mutates_(mutates), err_(std::move(err)) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) override { return Count(); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) override { return Count(); }
  Error ConsumeLogs(const Context&, const plog::Logs&) override { return Count(); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) override { return Count(); }
  int calls = 0;

 private:
  Error Count() {
    ++calls;
    return err_;
  }
  bool mutates_;
  Error err_;
};

TEST(CapabilityConsumerTest, ReturnsTheConsumerItselfWhenCapabilitiesMatch) {
  for (bool next_mutates : {false, true}) {
    for (bool want : {false, true}) {
      auto sink = std::make_shared<Sink>(next_mutates, Error());
      const consumer::Capabilities cap{want};
      // Converted to the interface types first, so that the pointers passed in and those returned
      // have the same type when compared below.
      std::shared_ptr<consumer::Traces> t = sink;
      std::shared_ptr<consumer::Metrics> m = sink;
      std::shared_ptr<consumer::Logs> l = sink;
      std::shared_ptr<xconsumer::Profiles> p = sink;
      auto tc = NewTraces(t, cap);
      auto mc = NewMetrics(m, cap);
      auto lc = NewLogs(l, cap);
      auto pc = NewProfiles(p, cap);
      // Both sides are booleans: equal flags must return the same pointer, and different flags
      // must return another object. With next_mutates false and want true, tc == t has to be
      // false.
      EXPECT_EQ(tc == t, next_mutates == want);
      EXPECT_EQ(mc == m, next_mutates == want);
      EXPECT_EQ(lc == l, next_mutates == want);
      EXPECT_EQ(pc == p, next_mutates == want);
      // Holds in both cases, whether the answer comes from the sink itself or from a wrapper.
      EXPECT_EQ(tc->Capabilities(), cap);
      EXPECT_EQ(mc->Capabilities(), cap);
      EXPECT_EQ(lc->Capabilities(), cap);
      EXPECT_EQ(pc->Capabilities(), cap);
    }
  }
}

TEST(CapabilityConsumerTest, ForwardsEveryBatchAndItsError) {
  Error boom = NewError("boom");
  auto sink = std::make_shared<Sink>(false, boom);
  // The sink reports no mutation, so asking for mutation makes sure the calls below go through a
  // wrapper and not straight to the sink.
  const consumer::Capabilities mutating{true};
  const auto ctx = Context::Background();
  EXPECT_EQ(NewTraces(sink, mutating)->ConsumeTraces(ctx, ptrace::NewTraces()), boom);
  EXPECT_EQ(NewMetrics(sink, mutating)->ConsumeMetrics(ctx, pmetric::NewMetrics()), boom);
  EXPECT_EQ(NewLogs(sink, mutating)->ConsumeLogs(ctx, plog::NewLogs()), boom);
  EXPECT_EQ(NewProfiles(sink, mutating)->ConsumeProfiles(ctx, pprofile::NewProfiles()), boom);
  // One batch for each of the four signals. The wrappers were temporaries and are gone by now; the
  // sink lives on through the test's own pointer.
  EXPECT_EQ(sink->calls, 4);
}

}  // namespace
}  // namespace kes::service::capabilityconsumer

/*
 * The tests put a probe behind one or two wrappers and read the batch's reference count during and
 * after the call. A new batch starts with one reference, so a count of 1 inside the probe and 0
 * after the call shows a single release at the right time. Traces cover nesting, errors,
 * exceptions and batches marked beforehand, and the other signals get a shorter pass.
 */
#include "core/service/internal/refconsumer/refconsumer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/pdata/xpdata/pref/pref.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::refconsumer {
namespace {

// A consumer of every signal that runs a function on the state of the data it receives.
class Probe final : public consumer::Traces,
                    public consumer::Metrics,
                    public consumer::Logs,
                    public xconsumer::Profiles {
 public:
  using Fn = std::function<Error(pdata::internal::State*)>;
  // The mutates flag only sets the reported capability, which lets a test see whether the wrappers
  // pass it on.
  explicit Probe(Fn fn, bool mutates = false) : fn_(std::move(fn)), mutates_(mutates) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& d) override { return fn_(d.state()); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& d) override { return fn_(d.state()); }
  Error ConsumeLogs(const Context&, const plog::Logs& d) override { return fn_(d.state()); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles& d) override { return fn_(d.state()); }

 private:
  Fn fn_;
  bool mutates_;
};

// One named span is enough to tell a batch that was reset on release from one that kept its
// contents.
ptrace::Traces OneSpan() {
  auto td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("s");
  return td;
}

// With two wrappers the outer one sets the mark and owns the release, while the inner one finds
// the mark and only forwards. If the inner one released too, the final count would not be 0.
TEST(RefConsumerTest, FirstConsumerOwnsAndReleasesAfterTheChainReturns) {
  int calls = 0;
  auto inner = std::make_shared<Probe>([&](pdata::internal::State* st) {
    ++calls;
    EXPECT_TRUE(st->IsPipelineOwned());
    EXPECT_EQ(st->refs(), 1);  // not released before the chain behind the first consumer returns
    return Error();
  });
  auto chain = NewTraces(NewTraces(inner));
  auto td = OneSpan();
  EXPECT_OK(chain->ConsumeTraces(Context::Background(), td));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(td.state()->refs(), 0);  // released exactly once
  // With pooling on, dropping the last reference empties the batch; with pooling off the span
  // stays readable.
  EXPECT_EQ(td.SpanCount(), pdata::internal::UseProtoPooling() ? 0 : 1);
}

TEST(RefConsumerTest, ErrorsPassThroughAndStillRelease) {
  Error boom = NewError("boom");
  auto c = NewTraces(std::make_shared<Probe>([&](pdata::internal::State*) { return boom; }));
  auto td = OneSpan();
  EXPECT_EQ(c->ConsumeTraces(Context::Background(), td), boom);
  EXPECT_EQ(td.state()->refs(), 0);

  // An exception skips the normal return, so this checks that the release happens during stack
  // unwinding.
  auto thrower = NewTraces(
      std::make_shared<Probe>([](pdata::internal::State*) -> Error { throw std::runtime_error("unwinding"); }));
  auto td2 = OneSpan();
  EXPECT_THROW((void)thrower->ConsumeTraces(Context::Background(), td2), std::runtime_error);
  EXPECT_EQ(td2.state()->refs(), 0);
}

TEST(RefConsumerTest, AlreadyOwnedDataIsOnlyForwarded) {
  auto td = OneSpan();
  // The test itself acts as the first consumer. The mark call returns true for a batch not marked
  // before, so the wrapper below gets false and must not release.
  ASSERT_TRUE(xpdata::pref::MarkPipelineOwnedTraces(td));
  int calls = 0;
  auto c = NewTraces(std::make_shared<Probe>([&](pdata::internal::State*) {
    ++calls;
    return Error();
  }));
  EXPECT_OK(c->ConsumeTraces(Context::Background(), td));
  EXPECT_EQ(calls, 1);
  // The reference taken over by the test is still there, so the span survives whether pooling is
  // on or off.
  EXPECT_EQ(td.state()->refs(), 1);
  EXPECT_EQ(td.SpanCount(), 1);
}

TEST(RefConsumerTest, EverySignal) {
  int calls = 0;
  auto probe = std::make_shared<Probe>(
      [&](pdata::internal::State* st) {
        ++calls;
        EXPECT_TRUE(st->IsPipelineOwned());
        return Error();
      },
      true);
  const auto ctx = Context::Background();
  auto md = pmetric::NewMetrics();
  auto mc = NewMetrics(NewMetrics(probe));
  EXPECT_TRUE(mc->Capabilities().MutatesData);
  EXPECT_OK(mc->ConsumeMetrics(ctx, md));
  EXPECT_EQ(md.state()->refs(), 0);
  auto ld = plog::NewLogs();
  EXPECT_OK(NewLogs(NewLogs(probe))->ConsumeLogs(ctx, ld));
  EXPECT_EQ(ld.state()->refs(), 0);
  auto pd = pprofile::NewProfiles();
  auto pc = NewProfiles(NewProfiles(probe));
  EXPECT_TRUE(pc->Capabilities().MutatesData);
  EXPECT_OK(pc->ConsumeProfiles(ctx, pd));
  EXPECT_EQ(pd.state()->refs(), 0);
  // One call for each of metrics, logs and profiles. Every batch is empty, which shows that
  // ownership does not depend on there being records.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kes::service::refconsumer

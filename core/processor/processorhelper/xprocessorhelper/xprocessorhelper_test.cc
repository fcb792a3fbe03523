/*
 * Tests the profiles processor from outside, through NewProfiles. A batch is told apart by its
 * sample count alone: the tests send 5 samples, a function may replace them with 2, and the sink
 * records what arrives. The first test runs a table of function and sink outcomes and checks that
 * no telemetry appears; the second covers construction, start, shutdown and capabilities.
 */
#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/telemetryapi/inmemory.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "tools/testmain/status_matchers.h"

namespace kes::xprocessorhelper {
namespace {

// All samples go into a single profile under one resource and one scope, so SampleCount() of the
// result equals the argument.
pprofile::Profiles MakeProfiles(int samples) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto profile = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  for (int i = 0; i < samples; ++i) profile.Samples().AppendEmpty();
  return pd;
}

// Records the sample count of each batch before returning err, so a failing sink still shows that
// it was reached.
class Sink final : public xconsumer::Profiles {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles& pd) override {
    calls.push_back(pd.SampleCount());
    return err;
  }
  std::vector<int64_t> calls;
  Error err;
};

TEST(ProfilesProcessorTest, ConsumeRunsTheFunctionAndObservesNothing) {
  using Fn = ProcessProfilesFunc;
  // Serves both as the function's error and as the next consumer's. One case's lambda captures it
  // by reference, so it must outlive the table.
  const Error other = NewError("function failed");
  struct Case {
    const char* name;
    Fn fn;
    Error next_err;
    Error want_err;
    std::vector<int64_t> want_calls;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const Context&, const pprofile::Profiles& pd) -> Result<pprofile::Profiles> { return pd; },
       Error(), Error(), {5}},
      {"replaced", [](const Context&, const pprofile::Profiles&) -> Result<pprofile::Profiles> { return MakeProfiles(2); },
       Error(), Error(), {2}},
      {"skip sentinel",
       [](const Context&, const pprofile::Profiles&) -> Result<pprofile::Profiles> {
         // Wrapped on purpose: the processor has to find the sentinel inside another error, not
         // just compare for equality.
         return Wrap(processorhelper::ErrSkipRestOfPipeline(), "drop");
       },
       Error(), Error(), {}},
      {"other error", [&](const Context&, const pprofile::Profiles&) -> Result<pprofile::Profiles> { return other; },
       Error(), other, {}},
      {"next consumer's error",
       [](const Context&, const pprofile::Profiles& pd) -> Result<pprofile::Profiles> { return pd; }, other, other,
       {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meters = std::make_shared<telemetry::InMemoryMeterProvider>();
    auto tracers = std::make_shared<telemetry::InMemoryTracerProvider>();
    processor::Settings set;
    set.ID = component::MustNewID("filter");
    set.MeterProvider = meters;
    set.TracerProvider = tracers;
    auto sink = std::make_shared<Sink>();
    sink->err = c.next_err;
    auto p = NewProfiles(Context(), set, nullptr, sink, c.fn);
    ASSERT_OK(p) << p.error().Message();

    // The context carries a live span, so an event added by the processor would have somewhere to
    // go and the check below would see it.
    auto [ctx, span] = tracers->Tracer("test")->Start(Context(), "request");
    Error err = (*p)->ConsumeProfiles(ctx, MakeProfiles(5));
    span->End();
    if (c.want_err) {
      EXPECT_EQ(err, c.want_err);
    } else {
      EXPECT_OK(err) << err.Message();
    }
    // An empty list proves that the sink was not called after a skip or a function error; {5} in
    // the last case proves that it was called before its error came back.
    EXPECT_EQ(sink->calls, c.want_calls);
    EXPECT_TRUE(meters->Collect().scopes.empty());
    auto spans = tracers->Ended();
    // The one span is the test's own, so the processor started none. The assertion also guards the
    // index below.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_TRUE(spans[0].events.empty());
  }
}

TEST(ProfilesProcessorTest, ConstructionLifecycleAndCapabilities) {
  auto sink = std::make_shared<Sink>();
  auto nil = NewProfiles(Context(), processor::Settings{}, nullptr, sink, nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Message(), "nil profilesFunc");

  auto pass = [](const Context&, const pprofile::Profiles& pd) -> Result<pprofile::Profiles> { return pd; };
  auto plain = NewProfiles(Context(), processor::Settings{}, nullptr, sink, pass);
  ASSERT_OK(plain);
  EXPECT_OK((*plain)->Start(Context(), nullptr));
  EXPECT_OK((*plain)->Shutdown(Context()));
  // Without WithCapabilities the processor declares that it mutates data.
  EXPECT_TRUE((*plain)->Capabilities().MutatesData);

  std::vector<std::string> calls;
  const Error start_err = NewError("cannot start");
  // The callbacks hold calls and start_err by reference, so both are declared before the
  // processor.
  auto full = NewProfiles(Context(), processor::Settings{}, nullptr, sink, pass,
                          {WithStart([&](const Context&, const std::shared_ptr<component::Host>&) {
                             calls.push_back("start");
                             return start_err;
                           }),
                           WithShutdown([&](const Context&) {
                             calls.push_back("shutdown");
                             return Error();
                           }),
                           WithCapabilities({.MutatesData = false})});
  ASSERT_OK(full);
  EXPECT_EQ((*full)->Start(Context(), nullptr), start_err);
  // Shutdown still runs its callback after a failed start, which the recorded order confirms.
  EXPECT_OK((*full)->Shutdown(Context()));
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "shutdown"}));
  EXPECT_FALSE((*full)->Capabilities().MutatesData);
}

}  // namespace
}  // namespace kes::xprocessorhelper

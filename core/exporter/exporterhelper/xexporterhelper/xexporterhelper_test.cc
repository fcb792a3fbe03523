/*
 * Runs whole profiles exporters against a recording push function and checks argument errors,
 * retry, batching, logging and the start and shutdown hooks. Push stands at the far end of each
 * NewProfiles exporter: it records the sample count of each batch it accepts and can be told to
 * fail first. Batches are recognised by their sample counts alone.
 */
#include "core/exporter/exporterhelper/xexporterhelper/xexporterhelper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/exportertest.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::xexporterhelper {
namespace {

using namespace std::chrono_literals;
namespace eh = exporterhelper;

using eh::exportertest::Cfg;
using eh::exportertest::Fixture;

pprofile::Profiles MakeProfiles(int samples) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto p = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  for (int i = 0; i < samples; ++i) p.Samples().AppendEmpty().Values().Append(i);
  return pd;
}

// Calls may come from queue threads, so the function takes the lock for each call. The tests read
// batches without it, which needs the push to be finished: either consumption was synchronous or
// Shutdown has returned.
struct Push {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> batches;
  std::vector<Error> fail;
  const void* last_tree = nullptr;
  // The returned function captures this, so a Push must outlive the exporter that uses it.
  xconsumer::ConsumeProfilesFunc Func() {
    return [this](const Context&, const pprofile::Profiles& pd) {
      std::lock_guard lk(mu);
      // Recorded before the failure check, so it also reflects rejected calls, unlike batches.
      last_tree = pd.orig();
      // Uses up one queued error per call, in order; once the list is empty, calls succeed.
      if (!fail.empty()) {
        Error e = fail.front();
        fail.erase(fail.begin());
        return e;
      }
      batches.push_back(pd.SampleCount());
      cv.notify_all();
      return Error();
    };
  }
  // Waits without a timeout: if the batches never come, the test hangs instead of failing.
  void WaitBatches(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return batches.size() >= n; });
  }
};

TEST(XExporterHelperTest, MissingArguments) {
  Fixture f;
  Push push;
  auto conv = [](const Context&, const pprofile::Profiles& pd) -> Result<eh::request::RequestPtr> {
    return NewProfilesRequestFromData(pd);
  };
  auto send = [](const Context&, const eh::request::RequestPtr&) { return Error(); };
  const std::vector<eh::Option> queue = {eh::WithQueue(configoptional::Some(eh::NewDefaultQueueConfig()))};
  // Both arguments are missing here, which fixes that the configuration is checked first.
  EXPECT_EQ(NewProfiles(Context(), f.set, nullptr, nullptr, queue).error().Message(), "nil config");
  EXPECT_EQ(NewProfiles(Context(), f.set, Cfg(), nullptr, queue).error().Message(), "nil PushProfiles");
  EXPECT_EQ(NewProfilesRequest(Context(), f.set, nullptr, send).error().Message(), "nil RequestFromProfilesFunc");
  EXPECT_EQ(NewProfilesRequest(Context(), f.set, conv, nullptr).error().Message(), "nil RequestConsumeFunc");
  // The same queue option is accepted here, so the refusal below comes from the missing settings
  // and not from the option itself.
  EXPECT_OK(NewProfiles(Context(), f.set, Cfg(), push.Func(), queue));
  // Without the profiles settings stored first, WithQueue is refused.
  EXPECT_EQ(NewProfilesRequest(Context(), f.set, conv, send, queue).error().Message(),
            "WithQueue option is not available for the new request exporters, use WithQueueBatch instead");
}

TEST(XExporterHelperTest, ConsumeWithoutQueue) {
  Fixture f;
  Push push;
  auto exp = NewProfiles(Context(), f.set, Cfg(), push.Func(), {eh::WithRetry([] {
                           auto c = configretry::NewDefaultBackOffConfig();
                           // With retry off, the error of the single attempt comes straight back
                           // to the caller.
                           c.Enabled = false;
                           return c;
                         }())});
  ASSERT_OK(exp) << exp.error().Message();
  EXPECT_FALSE((*exp)->Capabilities().MutatesData);
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  auto pd = MakeProfiles(3);
  EXPECT_OK((*exp)->ConsumeProfiles(Context(), pd));
  EXPECT_EQ(push.batches, std::vector<int64_t>{3});
  // The same tree pointer shows that the batch reached the push without being copied.
  EXPECT_EQ(push.last_tree, pd.orig());

  push.fail = {NewError("down")};
  EXPECT_EQ((*exp)->ConsumeProfiles(Context(), pd).Message(), "down");
  auto entries = f.logs->All();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.message,
            "Exporting failed. Rejecting data. Try enabling retry_on_failure config option to retry on retryable "
            "errors.");
  // The rejected items are counted in samples: 3, though the batch has one profile.
  EXPECT_EQ(entries[0].ContextMap()[1], (std::pair<std::string, log::Value>{"rejected_items", log::Value(int64_t{3})}));
  EXPECT_OK((*exp)->Shutdown(Context()));
}

TEST(XExporterHelperTest, RetryKeepsOnlyWhatTheErrorCarries) {
  Fixture f;
  Push push;
  auto retry = configretry::NewDefaultBackOffConfig();
  // Keeps the wait before the second attempt short.
  retry.InitialInterval = 1ms;
  auto exp = NewProfiles(Context(), f.set, Cfg(), push.Func(), {eh::WithRetry(retry)});
  ASSERT_OK(exp);
  // The first push of 5 samples fails with an error carrying 2. The retry sends just those 2, and
  // only accepted batches are recorded, hence {2}.
  push.fail = {xconsumererror::NewProfiles(NewError("partial"), MakeProfiles(2))};
  EXPECT_OK((*exp)->ConsumeProfiles(Context(), MakeProfiles(5)));
  EXPECT_EQ(push.batches, std::vector<int64_t>{2});
  EXPECT_OK((*exp)->Shutdown(Context()));
}

TEST(XExporterHelperTest, QueueWithBatchingMergesBySamples) {
  Fixture f;
  Push push;
  auto q = eh::NewDefaultQueueConfig();
  auto* b = q.Batch.GetOrInsertDefault();
  b->MinSize = 4;
  // Far longer than the test, so the timer cannot flush the batch; only reaching 4 samples (2 + 2)
  // can.
  b->FlushTimeout = 1h;
  auto exp = NewProfiles(Context(), f.set, Cfg(), push.Func(),
                         {eh::WithCapabilities({.MutatesData = false}), eh::WithQueue(configoptional::Some(q))});
  ASSERT_OK(exp) << exp.error().Message();
  // Batching merges requests and so alters their data, which overrides the false that the caller
  // asked for.
  EXPECT_TRUE((*exp)->Capabilities().MutatesData);
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  EXPECT_OK((*exp)->ConsumeProfiles(Context(), MakeProfiles(2)));
  EXPECT_OK((*exp)->ConsumeProfiles(Context(), MakeProfiles(2)));
  // Waiting before Shutdown shows that the size released the batch, not a flush during shutdown.
  push.WaitBatches(1);
  EXPECT_OK((*exp)->Shutdown(Context()));
  EXPECT_EQ(push.batches, std::vector<int64_t>{4});
}

TEST(XExporterHelperTest, ConversionFailureIsPermanent) {
  Fixture f;
  int sent = 0;
  auto exp = NewProfilesRequest(
      Context(), f.set,
      [](const Context&, const pprofile::Profiles&) -> Result<eh::request::RequestPtr> {
        return NewError("cannot convert");
      },
      [&](const Context&, const eh::request::RequestPtr&) {
        ++sent;
        return Error();
      });
  ASSERT_OK(exp);
  // The converter runs on consume, not on creation. Its error is marked permanent, since
  // converting the same batch again would not help, and nothing reaches the push.
  Error err = (*exp)->ConsumeProfiles(Context(), MakeProfiles(3));
  EXPECT_TRUE(consumererror::IsPermanent(err));
  EXPECT_EQ(err.Message(), "Permanent error: cannot convert");
  EXPECT_EQ(sent, 0);
  auto entries = f.logs->All();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.level, log::Level::kError);
  EXPECT_EQ(entries[0].entry.message, "Failed to convert profiles. Dropping data.");
  auto fields = entries[0].ContextMap();
  ASSERT_EQ(fields.size(), 2u);
  // No request exists after a failed conversion, so the 3 is counted from the batch itself.
  EXPECT_EQ(fields[0], (std::pair<std::string, log::Value>{"dropped_samples", log::Value(int64_t{3})}));
  EXPECT_EQ(fields[1].first, "error");
}

TEST(XExporterHelperTest, StartAndShutdownFunctions) {
  Fixture f;
  Push push;
  std::vector<std::string> order;
  auto exp = NewProfiles(Context(), f.set, Cfg(), push.Func(),
                         {eh::WithStart([&](const Context&, const std::shared_ptr<component::Host>&) {
                            order.push_back("start");
                            return NewError("no start");
                          }),
                          eh::WithShutdown([&](const Context&) {
                            order.push_back("shutdown");
                            return Error();
                          })});
  ASSERT_OK(exp);
  // The error of the start function reaches the caller, and a later Shutdown still runs its own
  // function.
  EXPECT_EQ((*exp)->Start(Context(), nullptr).Message(), "no start");
  EXPECT_OK((*exp)->Shutdown(Context()));
  EXPECT_EQ(order, (std::vector<std::string>{"start", "shutdown"}));
}

}  // namespace
}  // namespace kes::xexporterhelper

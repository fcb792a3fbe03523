#include "core/internal/memorylimiter/memorylimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/observer.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/internal/memorylimiter/allocator.h"
#include "tools/testmain/status_matchers.h"

namespace kes::memorylimiter {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr uint64_t kMiB = 1 << 20;

class TestHost : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
};

// A host that takes status reports and keeps them.
class RecordingHost final : public TestHost, public componentstatus::Reporter {
 public:
  void Report(const componentstatus::EventPtr& event) override {
    std::lock_guard lk(mu_);
    events_.push_back(event);
  }
  std::vector<componentstatus::EventPtr> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<componentstatus::EventPtr> events_;
};

// A limiter over a fake clock, a scripted memory reading and recorded status reports.
class LimiterTest : public ::testing::Test {
 protected:
  LimiterTest() {
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    logger_ = log::Logger(core);
    logs_ = logs;
  }

  Hooks MakeHooks() {
    Hooks h;
    h.ReadMemStats = [this] {
      ++reads_;
      return reading_.load();
    };
    h.RunGC = [this] {
      ++gcs_;
      if (after_gc_ != 0) reading_ = after_gc_;
    };
    h.Now = [this] { return now_; };
    h.TotalMemory = [this]() -> Result<uint64_t> {
      if (total_err_) return total_err_;
      return total_;
    };
    return h;
  }

  std::shared_ptr<MemoryLimiter> New(const Config& cfg) {
    auto ml = NewMemoryLimiter(cfg, logger_, MakeHooks());
    EXPECT_OK(ml) << ml.error().Message();
    return ml.ok() ? *ml : nullptr;
  }

  // A limiter started with the recording host; its timer does not tick during a test, so the
  // test runs the checks itself. Shut down at the end of the test.
  std::shared_ptr<MemoryLimiter> Started(const Config& cfg) {
    auto ml = New(cfg);
    if (ml != nullptr) {
      EXPECT_OK(ml->Start(Context::Background(), host_));
      started_.push_back(ml);
    }
    return ml;
  }
  void TearDown() override {
    for (auto& ml : started_) EXPECT_OK(ml->Shutdown(Context::Background()));
  }

  // 100 MiB hard limit, 20 MiB spike allowance: soft limit 80 MiB; a check interval that never
  // ticks during a test.
  static Config Fixed() {
    Config c = NewDefaultConfig();
    c.CheckInterval = 1h;
    c.MemoryLimitMiB = 100;
    c.MemorySpikeLimitMiB = 20;
    return c;
  }

  // The reported events as errors: empty for the status OK.
  std::vector<Error> TakeReports() {
    std::vector<Error> out;
    for (const auto& e : host_->Take()) {
      if (e->Status() == componentstatus::StatusOK) {
        EXPECT_FALSE(e->Err());
        out.push_back(Error());
      } else {
        EXPECT_EQ(e->Status(), componentstatus::StatusRecoverableError);
        EXPECT_TRUE(e->Err());
        out.push_back(e->Err());
      }
    }
    return out;
  }
  size_t Logged(std::string_view msg) const { return logs_->FilterMessage(msg).size(); }

  log::Logger logger_;
  std::shared_ptr<log::ObservedLogs> logs_;
  std::atomic<uint64_t> reading_{0};
  uint64_t after_gc_ = 0;  // reading after a forced release; 0 keeps the reading
  std::atomic<int> reads_{0};
  int gcs_ = 0;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  uint64_t total_ = 0;
  Error total_err_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::vector<std::shared_ptr<MemoryLimiter>> started_;
};

TEST_F(LimiterTest, FixedLimits) {
  Config c = NewDefaultConfig();
  c.CheckInterval = 1s;
  c.MemoryLimitMiB = 4000;
  total_err_ = NewError("must not be asked");
  auto ml = New(c);
  ASSERT_NE(ml, nullptr);
  EXPECT_EQ(ml->MemAllocLimit(), 4194304000u);
  EXPECT_EQ(ml->MemSpikeLimit(), 838860800u);
  EXPECT_EQ(ml->MemAllocLimit() - ml->MemSpikeLimit(), 3355443200u);
  auto entries = logs_->FilterMessage("Memory limiter configured");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.level, log::Level::kInfo);
  EXPECT_EQ(entries[0].ContextMap(), (log::Value::Map{{"limit_mib", uint64_t{4000}},
                                                      {"spike_limit_mib", uint64_t{800}},
                                                      {"check_interval", "1s"}}));
  EXPECT_EQ(Logged("Using percentage memory limiter"), 0u);

  c.MemorySpikeLimitMiB = 1000;
  auto explicit_spike = New(c);
  ASSERT_NE(explicit_spike, nullptr);
  EXPECT_EQ(explicit_spike->MemSpikeLimit(), 1000 * kMiB);
}

TEST_F(LimiterTest, PercentageLimits) {
  struct Case {
    uint64_t total;
    uint32_t limit_pct;
    uint32_t spike_pct;
    uint64_t want_alloc;
    uint64_t want_spike;
  };
  const Case cases[] = {
      {8589934592, 80, 0, 6871947673, 1374389534},
      {8589934592, 80, 10, 6871947673, 858993459},
      // A spike share that comes to 0 bytes falls back to a fifth of the hard limit.
      {10, 80, 5, 8, 1},
      // Products that would overflow 64 bits are still exact.
      {uint64_t{1} << 62, 100, 50, uint64_t{1} << 62, uint64_t{1} << 61},
  };
  for (const auto& tc : cases) {
    Config c = NewDefaultConfig();
    c.CheckInterval = 1s;
    c.MemoryLimitPercentage = tc.limit_pct;
    c.MemorySpikePercentage = tc.spike_pct;
    total_ = tc.total;
    auto ml = New(c);
    ASSERT_NE(ml, nullptr);
    EXPECT_EQ(ml->MemAllocLimit(), tc.want_alloc) << tc.total;
    EXPECT_EQ(ml->MemSpikeLimit(), tc.want_spike) << tc.total;
  }
  auto pct = logs_->FilterMessage("Using percentage memory limiter");
  ASSERT_EQ(pct.size(), 4u);
  EXPECT_EQ(pct[0].ContextMap(), (log::Value::Map{{"total_memory_mib", uint64_t{8192}},
                                                  {"limit_percentage", uint64_t{80}},
                                                  {"spike_limit_percentage", uint64_t{0}}}));
  auto configured = logs_->FilterMessage("Memory limiter configured");
  ASSERT_EQ(configured.size(), 4u);
  EXPECT_EQ(configured[0].ContextMap(), (log::Value::Map{{"limit_mib", uint64_t{6553}},
                                                         {"spike_limit_mib", uint64_t{1310}},
                                                         {"check_interval", "1s"}}));
}

TEST_F(LimiterTest, PercentageWithoutTotalMemoryFails) {
  Config c = NewDefaultConfig();
  c.CheckInterval = 1s;
  c.MemoryLimitPercentage = 50;
  total_err_ = NewError("no meminfo");
  auto ml = NewMemoryLimiter(c, logger_, MakeHooks());
  ASSERT_FALSE(ml.ok());
  EXPECT_EQ(ml.error().Message(), "failed to get total memory, use fixed memory settings (limit_mib): no meminfo");
  EXPECT_TRUE(errors::Is(ml.error(), total_err_));
  EXPECT_EQ(Logged("Memory limiter configured"), 0u);
}

TEST_F(LimiterTest, RefusedErrorText) {
  EXPECT_EQ(ErrRefusedHighMemory().Message(), "data refused due to high memory usage");
  EXPECT_EQ(ErrRefusedHighMemory(), ErrRefusedHighMemory());
}

TEST_F(LimiterTest, BelowSoftLimitReportsOKEveryTime) {
  auto ml = Started(Fixed());
  reading_ = 80 * kMiB - 1;
  ml->CheckMemLimits();
  ml->CheckMemLimits();
  EXPECT_FALSE(ml->MustRefuse());
  auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0]);
  EXPECT_FALSE(reports[1]);
  EXPECT_EQ(gcs_, 0);
  EXPECT_EQ(Logged("Memory usage back within limits. Resuming normal operation."), 0u);
  auto cur = logs_->FilterMessage("Currently used memory.");
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ(cur[0].entry.level, log::Level::kDebug);
  EXPECT_EQ(cur[0].ContextMap(), (log::Value::Map{{"cur_mem_mib", uint64_t{79}}}));
}

TEST_F(LimiterTest, SoftLimitReachedWithinMinIntervalRefusesWithoutGC) {
  auto ml = Started(Fixed());
  // Exactly at the soft limit counts as above it; within 10 s of construction no release is forced.
  reading_ = 80 * kMiB;
  now_ += 10s;
  ml->CheckMemLimits();
  EXPECT_TRUE(ml->MustRefuse());
  EXPECT_EQ(gcs_, 0);
  auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], ErrRefusedHighMemory());
  auto warn = logs_->FilterMessage("Memory usage is above soft limit. Refusing data.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].entry.level, log::Level::kWarn);
  EXPECT_EQ(warn[0].ContextMap(), (log::Value::Map{{"cur_mem_mib", uint64_t{80}}}));

  // Still high: the flag stays, without a second refusal report or warning.
  ml->CheckMemLimits();
  EXPECT_TRUE(ml->MustRefuse());
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_EQ(Logged("Memory usage is above soft limit. Refusing data."), 1u);

  // Back below: resumes, with the info message because the flag was set.
  reading_ = 10 * kMiB;
  ml->CheckMemLimits();
  EXPECT_FALSE(ml->MustRefuse());
  reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0]);
  auto resumed = logs_->FilterMessage("Memory usage back within limits. Resuming normal operation.");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].entry.level, log::Level::kInfo);
  EXPECT_EQ(resumed[0].ContextMap(), (log::Value::Map{{"cur_mem_mib", uint64_t{10}}}));
}

TEST_F(LimiterTest, SoftBandForcesGCAfterInterval) {
  auto ml = Started(Fixed());
  reading_ = 90 * kMiB;
  after_gc_ = 50 * kMiB;
  now_ += 10s + 1ns;
  ml->CheckMemLimits();
  EXPECT_EQ(gcs_, 1);
  EXPECT_FALSE(ml->MustRefuse());
  auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0]);
  auto forcing = logs_->FilterMessage("Memory usage is above soft limit. Forcing a GC.");
  ASSERT_EQ(forcing.size(), 1u);
  EXPECT_EQ(forcing[0].entry.level, log::Level::kInfo);
  EXPECT_EQ(forcing[0].ContextMap(), (log::Value::Map{{"cur_mem_mib", uint64_t{90}}}));
  auto after = logs_->FilterMessage("Memory usage after GC.");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ContextMap(), (log::Value::Map{{"cur_mem_mib", uint64_t{50}}}));
  // The path that clears the flag after a release does not log the resuming message.
  EXPECT_EQ(Logged("Memory usage back within limits. Resuming normal operation."), 0u);

  // The next release waits 10 s from this one.
  reading_ = 90 * kMiB;
  now_ += 10s;
  ml->CheckMemLimits();
  EXPECT_EQ(gcs_, 1);
  EXPECT_TRUE(ml->MustRefuse());
}

TEST_F(LimiterTest, HardLimitForcesGCWheneverTimePassed) {
  auto ml = Started(Fixed());
  // Exactly at the hard limit takes the hard branch; its minimum interval is 0.
  reading_ = 100 * kMiB;
  now_ += 1ns;
  ml->CheckMemLimits();
  EXPECT_EQ(gcs_, 1);
  EXPECT_TRUE(ml->MustRefuse());
  auto warn = logs_->FilterMessage("Memory usage is above hard limit. Forcing a GC.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].entry.level, log::Level::kWarn);
  EXPECT_EQ(Logged("Memory usage is above soft limit. Forcing a GC."), 0u);
  auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], ErrRefusedHighMemory());

  // No time passed since that release: no new one.
  ml->CheckMemLimits();
  EXPECT_EQ(gcs_, 1);
}

TEST_F(LimiterTest, BackOffSequence) {
  Config c = Fixed();
  c.CheckInterval = 1s;
  auto ml = New(c);
  reading_ = 100 * kMiB;  // releases never help
  const nanoseconds want_soft[] = {20s, 30s, 30s, 30s, 30s, 30s};
  const nanoseconds want_hard[] = {1900ms, 3800ms, 7600ms, 15200ms, 30s, 30s};
  for (size_t i = 0; i < std::size(want_soft); ++i) {
    now_ += 31s;
    ml->CheckMemLimits();
    ASSERT_EQ(gcs_, static_cast<int>(i + 1));
    EXPECT_EQ(ml->CurrentSoftGCInterval(), want_soft[i]) << i;
    EXPECT_EQ(ml->CurrentHardGCInterval(), want_hard[i]) << i;
  }
  auto warn = logs_->FilterMessage(
      "Forced GC did not reclaim enough memory. Will back off GC frequency to preserve CPU for recovery.");
  ASSERT_EQ(warn.size(), std::size(want_soft));
  EXPECT_EQ(warn[0].entry.level, log::Level::kWarn);
  EXPECT_EQ(warn[0].ContextMap(), (log::Value::Map{{"next_soft_gc_interval", "20s"},
                                                   {"next_hard_gc_interval", "1.9s"},
                                                   {"cur_mem_mib", uint64_t{100}}}));

  // The backed-off hard interval holds releases off: 30 s have not passed.
  now_ += 30s;
  ml->CheckMemLimits();
  EXPECT_EQ(gcs_, static_cast<int>(std::size(want_soft)));

  // A reading below the soft limit resets both intervals.
  reading_ = 10 * kMiB;
  ml->CheckMemLimits();
  EXPECT_EQ(ml->CurrentSoftGCInterval(), 0ns);
  EXPECT_EQ(ml->CurrentHardGCInterval(), 0ns);
}

TEST_F(LimiterTest, BackOffDisabled) {
  Config c = Fixed();
  c.CheckInterval = 1s;
  c.MinGCIntervalWhenHardLimited = 2s;
  c.MaxGCIntervalWhenSoftLimited = 0s;
  c.MaxGCIntervalWhenHardLimited = 0s;
  auto ml = New(c);
  reading_ = 100 * kMiB;
  for (int i = 0; i < 3; ++i) {
    now_ += 31s;
    ml->CheckMemLimits();
    EXPECT_EQ(ml->CurrentSoftGCInterval(), 10s);
    EXPECT_EQ(ml->CurrentHardGCInterval(), 2s);
  }
  EXPECT_EQ(gcs_, 3);
}

TEST_F(LimiterTest, ReleaseToNinetyFivePercentCountsAsReclaimed) {
  Config c = Fixed();
  c.CheckInterval = 1s;
  auto ml = New(c);
  reading_ = 104857600;     // 100 MiB, at the hard limit
  after_gc_ = 99614720;     // exactly 95 % of it, still above the soft limit
  now_ += 1s;
  ml->CheckMemLimits();
  EXPECT_EQ(gcs_, 1);
  EXPECT_TRUE(ml->MustRefuse());
  EXPECT_EQ(ml->CurrentSoftGCInterval(), 0ns);
  EXPECT_EQ(ml->CurrentHardGCInterval(), 0ns);
  EXPECT_EQ(Logged("Forced GC did not reclaim enough memory. Will back off GC frequency to preserve CPU for recovery."),
            0u);

  // One byte less reclaimed backs off.
  auto ml2 = New(c);
  reading_ = 104857600;
  after_gc_ = 99614721;
  now_ += 1s;
  ml2->CheckMemLimits();
  EXPECT_EQ(ml2->CurrentHardGCInterval(), 1900ms);
}

TEST_F(LimiterTest, StatusGoesToTheLatestStartedHost) {
  auto ml = New(Fixed());
  // Before any Start, and with a host that takes no reports, events go nowhere.
  reading_ = 1;
  ml->CheckMemLimits();
  ASSERT_OK(ml->Start(Context::Background(), std::make_shared<TestHost>()));
  ml->CheckMemLimits();
  auto second = std::make_shared<RecordingHost>();
  ASSERT_OK(ml->Start(Context::Background(), second));
  ml->CheckMemLimits();
  EXPECT_EQ(second->Take().size(), 1u);
  EXPECT_TRUE(host_->Take().empty());
  ASSERT_OK(ml->Shutdown(Context::Background()));
  ASSERT_OK(ml->Shutdown(Context::Background()));
}

TEST_F(LimiterTest, ShutdownWithoutStartIsIgnored) {
  auto ml = New(Fixed());
  EXPECT_OK(ml->Shutdown(Context::Background()));
  EXPECT_FALSE(ml->MustRefuse());
}

// Waits (bounded) until pred holds.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST_F(LimiterTest, CheckingThreadIsReferenceCounted) {
  Config c = Fixed();
  c.CheckInterval = 1ms;
  auto ml = New(c);
  reading_ = 100 * kMiB;
  auto host = std::make_shared<TestHost>();
  ASSERT_OK(ml->Start(Context::Background(), host));
  ASSERT_OK(ml->Start(Context::Background(), host));
  ASSERT_TRUE(Eventually([&] { return ml->MustRefuse(); }));

  // One of two Shutdowns: checks go on.
  ASSERT_OK(ml->Shutdown(Context::Background()));
  reading_ = 1;
  ASSERT_TRUE(Eventually([&] { return !ml->MustRefuse(); }));

  // The last Shutdown stops them: no reading is taken after it returns.
  ASSERT_OK(ml->Shutdown(Context::Background()));
  const int reads = reads_.load();
  reading_ = 100 * kMiB;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reads_.load(), reads);
  EXPECT_FALSE(ml->MustRefuse());
  // A further Shutdown does nothing.
  EXPECT_OK(ml->Shutdown(Context::Background()));
}

TEST_F(LimiterTest, DroppedWhileStartedStopsItsThread) {
  Config c = Fixed();
  c.CheckInterval = 1ms;
  auto ml = New(c);
  ASSERT_OK(ml->Start(Context::Background(), std::make_shared<TestHost>()));
  ASSERT_TRUE(Eventually([&] { return reads_.load() > 0; }));
  ml.reset();
}

TEST(AllocatorTest, ReadsAndReleases) {
  EXPECT_GT(ReadResidentMemory(), 0u);
  std::vector<char> block(8 << 20, 'x');
  EXPECT_GT(ReadMemoryInUse(), 0u);
  ReleaseFreeMemory();
}

// Memory freed by the process stops counting once released: otherwise a limiter that reads
// resident memory (as under the sanitizers) keeps refusing after the data it held is gone.
TEST(AllocatorTest, ReleaseGivesFreedMemoryBack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the ThreadSanitizer runtime cannot be asked to give freed memory back";
#endif
  constexpr size_t kBlock = 32 << 10;  // small blocks: kept by the allocator when freed
  constexpr size_t kTotal = 128 * kMiB;
  ReleaseFreeMemory();
  const uint64_t before = ReadResidentMemory();
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t n = 0; n < kTotal; n += kBlock) {
      blocks.emplace_back(new char[kBlock]);
      std::fill_n(blocks.back().get(), kBlock, 'x');
    }
    ASSERT_GE(ReadResidentMemory(), before + kTotal / 2);
  }
  ReleaseFreeMemory();
  EXPECT_LE(ReadResidentMemory(), before + kTotal / 4) << "resident before the blocks: " << (before >> 20) << " MiB";
}

}  // namespace
}  // namespace kes::memorylimiter

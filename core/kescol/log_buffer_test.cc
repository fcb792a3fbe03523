/*
 * Checks the path of an entry from a logger into the buffer, out through TakeLogs and into another
 * core through ReplayLogs. An observer core stands in for the real target and records what gets
 * through, so the tests can tell which core received an entry. The swap test also pins down which
 * delegate a logger uses when it was derived before SetCore.
 */
#include "core/kescol/log_buffer.h"

#include <gtest/gtest.h>

#include "core/log/field.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescol {
namespace {

TEST(BufferedCoreTest, KeepsEntriesWithContextUntilTakenOnce) {
  auto bc = std::make_shared<BufferedCore>(log::Level::kDebug);
  log::Logger logger(bc);
  log::Logger derived = logger.With(log::String("component", "env"));
  logger.Debug("first", log::Int("n", 1));
  derived.Warn("second", log::String("name", "HOME"));

  auto logs = bc->TakeLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Entry.message, "first");
  EXPECT_EQ(logs[0].Entry.level, log::Level::kDebug);
  ASSERT_EQ(logs[1].Context.size(), 2u);
  EXPECT_EQ(logs[1].Context[0].Key(), "component");
  EXPECT_EQ(logs[1].Context[1].Key(), "name");

  EXPECT_TRUE(bc->TakeLogs().empty());
  // Derived cores share the taken flag.
  EXPECT_EQ(derived.Core()->Write(log::Entry{}, {}).Message(),
            "the buffered logs have already been taken so writing is no longer supported");
  // An Error converts to true when it holds a failure, so this expects the parent core to refuse
  // the write too.
  EXPECT_TRUE(bc->Write(log::Entry{}, {}));
}

TEST(BufferedCoreTest, LevelTest) {
  BufferedCore bc(log::Level::kWarn);
  EXPECT_EQ(bc.Level(), log::Level::kWarn);
  EXPECT_FALSE(bc.Enabled(log::Level::kInfo));
  EXPECT_TRUE(bc.Enabled(log::Level::kError));
}

TEST(CollectorCoreTest, FollowsSwapsButDerivedCoresKeepTheirDelegate) {
  auto bc = std::make_shared<BufferedCore>(log::Level::kDebug);
  auto cc = std::make_shared<CollectorCore>(bc);
  log::Logger logger(cc);
  // Derived while bc is still the delegate, so its later entry must reach bc even though cc has
  // moved on.
  log::Logger before = logger.With(log::String("k", "v"));

  auto [obs, logs] = log::NewObserver(log::Level::kInfo);
  cc->SetCore(obs);
  logger.Debug("dropped by the new delegate's level");
  logger.Info("to the new delegate");
  before.Info("still buffered");

  auto seen = logs->All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].entry.message, "to the new delegate");
  auto buffered = bc->TakeLogs();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].Entry.message, "still buffered");
  // The buffer accepts debug and the observer starts at info, so false shows that Enabled asks the
  // new delegate.
  EXPECT_FALSE(cc->Enabled(log::Level::kDebug));
}

TEST(ReplayLogsTest, TheTargetsLevelApplies) {
  auto bc = std::make_shared<BufferedCore>(log::Level::kDebug);
  log::Logger logger(bc);
  logger.With(log::String("ctx", "1")).Info("info entry", log::String("name", "X"));
  logger.Error("error entry");
  const auto logged_at = bc->TakeLogs();

  auto [obs, seen] = log::NewObserver(log::Level::kWarn);
  ReplayLogs(logged_at, obs);
  auto all = seen->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].entry.message, "error entry");
  // Replay passes on the stored entry, so the time is that of the first logging and not of the
  // replay. Index 1 is the error entry; the info entry at index 0 fell below the warn level.
  EXPECT_EQ(all[0].entry.time, logged_at[1].Entry.time);

  auto [obs2, seen2] = log::NewObserver(log::Level::kDebug);
  ReplayLogs(logged_at, obs2);
  auto all2 = seen2->All();
  ASSERT_EQ(all2.size(), 2u);
  auto m = all2[0].ContextMap();
  // Two fields are expected: ctx, stored first because it came from With, and then name from the
  // log call itself.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first, "ctx");
  EXPECT_EQ(m[1].first, "name");
}

TEST(FallbackLoggerTest, BuildsADebugLogger) {
  auto l = NewFallbackLogger({});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE(l->Enabled(log::Level::kDebug));
}

}  // namespace
}  // namespace kes::kescol

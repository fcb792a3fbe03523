/*
 * Covers value lookup and shadowing, cancellation passing from parent to child, and deadlines that
 * are inherited or cut off. The cancellation test cancels from another thread to show that a
 * blocked Wait wakes up.
 */
#include "core/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kes {
namespace {

const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(Context, ValuesChainAndShadow) {
  Context bg;
  EXPECT_EQ(bg.Value(kName), nullptr);
  Context a = bg.WithValue(kName, std::string("a"));
  // Lookups from b meet name "b", then number 3, then name "a", so the newer name wins; a itself
  // is unchanged.
  Context b = a.WithValue(kNumber, 3).WithValue(kName, std::string("b"));
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(*b.Value(kNumber), 3);
  EXPECT_EQ(a.Value(kNumber), nullptr);
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(b.Err());
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context().WithValue(kNumber, 1));
  auto [child, child_cancel] = WithCancel(parent.WithValue(kName, std::string("c")));
  std::atomic<int> fired{0};
  child.OnCancel([&] { fired++; });
  EXPECT_FALSE(child.Done());
  std::thread t([&, c = cancel] { c(); });
  child.Wait();
  // Wait can return as soon as the error is set, before the callbacks have run, so the join must
  // precede the check of fired.
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(*child.Value(kNumber), 1);
  child_cancel();  // cancelling twice changes nothing
  EXPECT_EQ(fired.load(), 1);
  int late = 0;
  child.OnCancel([&] { late++; });  // registering on a done context runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineInheritedAndWithoutCancel) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  auto [longer, c2] = WithTimeout(ctx, std::chrono::hours(1));
  ASSERT_TRUE(longer.Deadline().has_value());
  EXPECT_EQ(*longer.Deadline(), *ctx.Deadline());  // the earlier deadline holds
  // Returns true after about 20 ms, not 5 s, because the wait is cut short at the inherited
  // deadline.
  EXPECT_TRUE(longer.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(errors::Is(longer.Err(), ErrDeadlineExceeded()));
  // The source context has already expired here, yet the detached one is live and still finds the
  // value 9.
  Context detached = WithoutCancel(longer.WithValue(kNumber, 9));
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value(kNumber), 9);
  cancel();
  c2();
}

}  // namespace
}  // namespace kes

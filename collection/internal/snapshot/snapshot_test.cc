/*
 * One writer swaps strings in a shared holder while four threads read it and count values that
 * look half written. Afterwards a loaded value must outlive its replacement.
 */
#include "collection/internal/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kes::snapshot {
namespace {

TEST(SnapshotTest, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  Snapshot<std::string> s(std::make_shared<const std::string>(std::string(64, 'a')));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = s.Load();
        // A stored string is 64 copies of one letter, so another length or a second letter would
        // mean two stores got mixed.
        if (v->size() != 64 || v->find_first_not_of(v->front()) != std::string::npos) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i)
    s.Store(std::make_shared<const std::string>(std::string(64, static_cast<char>('a' + i % 26))));
  stop = true;
  // The joins return only because stop was set first.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // A reference taken before a store keeps its value.
  auto held = s.Load();
  s.Store(std::make_shared<const std::string>("new"));
  EXPECT_EQ(held->size(), 64u);
  EXPECT_EQ(*s.Load(), "new");
  EXPECT_EQ(Snapshot<int>().Load(), nullptr);
}

}  // namespace
}  // namespace kes::snapshot

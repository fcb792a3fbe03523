#include "core/base/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kes::heap {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// This program is linked like the collector (kes_fast_allocator): tcmalloc in builds without a
// sanitizer, the sanitizer's allocator otherwise.
TEST(HeapTest, ReadsTheLinkedAllocator) {
  const std::string_view name = AllocatorName();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_EQ(name, "other");
  const Stats s = Read();
  EXPECT_EQ(s.in_use, 0u);
  EXPECT_EQ(s.from_os, 0u);
  ReleaseFree();  // nothing to do, and nothing breaks
  return;
#endif
  ASSERT_TRUE(name == "tcmalloc" || name == "glibc") << name;
  const Stats before = Read();
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.emplace_back(new char[kMiB]);
    std::memset(blocks.back().get(), 1, kMiB);
  }
  const Stats during = Read();
  EXPECT_GE(during.in_use, before.in_use + 60 * kMiB);
  EXPECT_GE(during.from_os, during.in_use);
  blocks.clear();
  ReleaseFree();
  const Stats after = Read();
  EXPECT_LE(after.in_use, during.in_use - 60 * kMiB);
  // Released pages are no longer counted as held from the system.
  EXPECT_LE(after.from_os, during.from_os - 32 * kMiB) << name;
}

}  // namespace
}  // namespace kes::heap

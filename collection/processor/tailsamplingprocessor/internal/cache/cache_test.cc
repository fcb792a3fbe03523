/*
 * Checks the decision caches: eviction order, the 64-bit key, refused sizes and the no-op version.
 * ID builds identifiers whose first byte is outside the key and whose last byte is inside it, so
 * tests can vary either half alone.
 */
#include "collection/processor/tailsamplingprocessor/internal/cache/cache.h"

#include <gtest/gtest.h>

namespace kes::tailsampling::cache {
namespace {

pcommon::TraceID ID(uint8_t hi, uint8_t lo) {
  pcommon::TraceID id;
  id.bytes[0] = hi;
  id.bytes[15] = lo;
  return id;
}

TEST(DecisionCache, LRUEvictsLeastRecentlyUsedAndKeysByRightHalf) {
  auto c = NewLRUDecisionCache(2);
  ASSERT_TRUE(c.ok());
  auto& cache = **c;
  cache.Put(ID(0, 1), {"a"});
  cache.Put(ID(0, 2), {"b"});
  ASSERT_TRUE(cache.Get(ID(0, 1)).has_value());  // 1 is now the most recently used
  // The third entry exceeds the size of 2, so 2 goes; without the Get above, 1 would have been the
  // oldest.
  cache.Put(ID(0, 3), {"c"});
  EXPECT_FALSE(cache.Get(ID(0, 2)).has_value());
  EXPECT_EQ(cache.Get(ID(0, 1))->PolicyName, "a");
  // Differs only in bytes 0 to 7: the same entry.
  EXPECT_EQ(cache.Get(ID(9, 3))->PolicyName, "c");
  // ID(7, 3) has the key of ID(0, 3), so this replaces "c" rather than adding an entry.
  cache.Put(ID(7, 3), {"d"});
  EXPECT_EQ(cache.Get(ID(0, 3))->PolicyName, "d");
}

TEST(DecisionCache, KeyIsLittleEndianRightHalf) {
  pcommon::TraceID id;
  id.bytes[8] = 0x01;
  id.bytes[15] = 0x80;
  EXPECT_EQ(CacheKey(id), 0x8000000000000001ull);
}

TEST(DecisionCache, SizesAndNop) {
  EXPECT_FALSE(NewLRUDecisionCache(0).ok());
  EXPECT_FALSE(NewLRUDecisionCache(-1).ok());
  auto nop = NewNopDecisionCache();
  nop->Put(ID(0, 1), {"x"});
  EXPECT_FALSE(nop->Get(ID(0, 1)).has_value());
}

}  // namespace
}  // namespace kes::tailsampling::cache

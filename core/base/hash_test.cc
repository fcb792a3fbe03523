// Published FNV-1a test vectors (the 32-bit form keys the JSON enum tables and the log sampler), and
// the incremental form agreeing with the one-piece form. MurmurHash3 is checked against an
// independent implementation by the KTL hash converters' tests.
#include "core/base/hash.h"

#include <gtest/gtest.h>

namespace kes::hash {
namespace {

static_assert(Fnv1a32("") == 0x811c9dc5u);
static_assert(Fnv1a32("a") == 0xe40c292cu);
static_assert(Fnv1a32("foobar") == 0xbf9cf968u);
static_assert(Fnv1a64("") == 0xcbf29ce484222325ULL);
static_assert(Fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
static_assert(Fnv1a64("foobar") == 0x85944171f73967e8ULL);
static_assert(Fnv1a64Add(Fnv1a64("foo"), "bar") == Fnv1a64("foobar"));
static_assert(Fnv1a32Add(Fnv1a32("fo"), "obar") == Fnv1a32("foobar"));

TEST(HashTest, Murmur3Seeds) {
  // The seed changes the hash; seed 0 of the empty input is 0 for both variants.
  EXPECT_EQ(Murmur3x86_32(""), 0u);
  EXPECT_NE(Murmur3x86_32("", 1), 0u);
  EXPECT_EQ(Murmur3x64_128("").h1, 0u);
  EXPECT_EQ(Murmur3x64_128("").h2, 0u);
  EXPECT_NE(Murmur3x64_128("hello", 1).h1, Murmur3x64_128("hello").h1);
}

}  // namespace
}  // namespace kes::hash

#include "collection/processor/probabilisticsamplerprocessor/sampler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/testmain/status_matchers.h"

namespace kes::probabilisticsamplerprocessor {
namespace {

// Seed 0 and the trace ID 01..10: hash df241a25, r-value 976837c4f25a25 (bucket 6693), so the
// trace is kept at 50% and dropped at 25%.
TEST(Hashing, FnvExample) {
  std::string id;
  for (int i = 1; i <= 16; ++i) id += static_cast<char>(i);
  const uint32_t h = ComputeHash(id, 0);
  EXPECT_EQ(h, 0xdf241a25u);
  const sampling::Randomness r = RandomnessFromHash(h);
  EXPECT_EQ(r.RValue(), "976837c4f25a25");
  EXPECT_TRUE(HashSeedThreshold(50)->ShouldSample(r));
  EXPECT_FALSE(HashSeedThreshold(25)->ShouldSample(r));
  // The seed goes first, as four little-endian bytes.
  EXPECT_EQ(ComputeHash(id, 0x04030201), hash::Fnv1a32(std::string("\x01\x02\x03\x04", 4) + id));
  EXPECT_NE(ComputeHash(id, 1), h);
}

TEST(Hashing, ThresholdsGolden) {
  struct Case {
    float pct;
    std::string tvalue;  // empty: never sampler
  };
  const Case cases[] = {
      {100, "0"}, {50, "8"}, {25, "c"}, {10, "e668"}, {1, "fd74"}, {0.01f, "fffc"}, {0.005f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    auto t = HashSeedThreshold(c.pct);
    if (c.tvalue.empty()) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->TValue(), c.tvalue);
    }
  }
}

// Randomness >= threshold is exactly bucket < scaled percentage, for every bucket.
TEST(Hashing, BucketDecidesAlone) {
  for (uint32_t scaled : {1u, 163u, 1638u, 8192u, 16383u}) {
    const sampling::Threshold t = *sampling::UnsignedToThreshold(static_cast<uint64_t>(0x4000 - scaled) << 42);
    for (uint32_t low = 0; low < 0x4000; ++low) {
      // The upper bits of the hash vary the middle of the randomness, never the decision.
      for (uint32_t top : {0u, 0x2aaau, 0x3fffu}) {
        const uint32_t h = (top << 18) | low;
        ASSERT_EQ(t.ShouldSample(RandomnessFromHash(h)), low < scaled) << scaled << " " << low << " " << top;
      }
    }
  }
}

}  // namespace
}  // namespace kes::probabilisticsamplerprocessor

// Semantic versions: the lenient reading, its refusals and the ordering.
#include "collection/processor/transformprocessor/internal/traces/semver.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor::traces {
namespace {

// Compares the version written back by String(), so the rows show what reading normalizes: "v1.39"
// gains its missing patch and "01.002.3" loses its leading zeros. The last two rows sit on either
// side of the length limit: 6 characters plus 250 make 256 and are read, one more is refused.
TEST(SemVerTest, Reading) {
  struct Case {
    std::string text;
    std::string want;  // String() of the version, or the error message
  } cases[] = {
      {"1.38.0", "1.38.0"},
      {"v1.39", "1.39.0"},
      {"2", "2.0.0"},
      {"v0", "0.0.0"},
      {"1.40.0-rc.1", "1.40.0-rc.1"},
      {"1.40.0+build.7", "1.40.0+build.7"},
      {"1.40.0-alpha-1+exp.sha.5114f85", "1.40.0-alpha-1+exp.sha.5114f85"},
      {"1.2-beta", "1.2.0-beta"},
      {"01.002.3", "1.2.3"},
      {"", "invalid semantic version"},
      {"v", "invalid semantic version"},
      {"abc", "invalid semantic version"},
      {"V1.2.3", "invalid semantic version"},
      {" 1.2.3", "invalid semantic version"},
      {"1.2.3 ", "invalid semantic version"},
      {"1.", "invalid semantic version"},
      {"1.2.", "invalid semantic version"},
      {"1.2.3.4", "invalid semantic version"},
      {"1.2.3-", "invalid semantic version"},
      {"1.2.3+", "invalid semantic version"},
      {"1.2.3-a..b", "invalid semantic version"},
      {"1.2.3-a_b", "invalid semantic version"},
      {"1.2.3+a+b", "invalid semantic version"},
      {"-1.2.3", "invalid semantic version"},
      {"18446744073709551616.0.0", "invalid semantic version"},
      {"1.2.3-" + std::string(250, 'a'), "1.2.3-" + std::string(250, 'a')},
      {"1.2.3-" + std::string(251, 'a'), "version string is too long (max 256 bytes)"},
  };
  for (const auto& c : cases) {
    auto v = ParseSemVer(c.text);
    // The error is read only when parsing failed, so one expected column serves both outcomes.
    EXPECT_EQ(v.ok() ? v->String() : v.error().Message(), c.want) << c.text;
  }
}

// Checks the order in both directions, since a comparison could be right one way and wrong the
// other. Neighbours such as beta.2 and beta.11, or 1.2.0 and 1.10.0, would come out reversed if
// numbers were compared as text.
TEST(SemVerTest, Ordering) {
  // Each version sorts strictly before the next one.
  const char* ascending[] = {"0.9.9",       "1.0.0-0.3.7", "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11",   "1.0.0-rc.1",    "1.0.0",
                             "1.0.1",       "1.2.0",        "1.10.0",          "2.0.0",         "10.0.0"};
  // Written as i + 1 < size so that the last version is only ever the right-hand side.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = ParseSemVer(ascending[i]);
    auto b = ParseSemVer(ascending[i + 1]);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_LT(CompareSemVer(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(CompareSemVer(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(CompareSemVer(*a, *a), 0) << ascending[i];
  }
  // Equal: build metadata is ignored, missing parts are 0, numeric identifiers compare by value.
  const std::pair<const char*, const char*> equal[] = {
      {"1.40.0+build", "1.40.0"}, {"v1.38", "1.38.0"}, {"1.0.0-rc.01", "1.0.0-rc.1"},
      {"1.0.0-99999999999999999999999", "1.0.0-099999999999999999999999"}};
  for (const auto& [x, y] : equal) {
    auto a = ParseSemVer(x);
    auto b = ParseSemVer(y);
    // Both results must hold a version before they are dereferenced below.
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(CompareSemVer(*a, *b), 0) << x << " == " << y;
  }
  auto big = ParseSemVer("1.0.0-100000000000000000000");
  auto small = ParseSemVer("1.0.0-99999999999999999999");
  ASSERT_OK(big);
  ASSERT_OK(small);
  // Both numbers exceed 64 bits. Byte order would put the one starting with 1 before the one
  // starting with 9, so the length has to decide.
  EXPECT_GT(CompareSemVer(*big, *small), 0);
}

}  // namespace
}  // namespace kes::transformprocessor::traces

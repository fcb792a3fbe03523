/*
 * Checks Version through two tables of cases that share no state. The first feeds texts to Parse
 * and compares String() with the canonical form, or the error message with the quoted input. The
 * second parses pairs and checks the sign of Compare in both directions.
 */
#include "core/featuregate/version.h"

#include <gtest/gtest.h>

#include <string>
#include "tools/testmain/status_matchers.h"

namespace kes::featuregate {
namespace {

TEST(Version, Parse) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  // The two long numbers sit on either side of the uint64_t limit: 2^64-1 parses, and one more is
  // refused instead of wrapping to 0.
  const Case cases[] = {
      {"v0.133.0", "0.133.0"},
      {"0.133.0", "0.133.0"},
      {"v1", "1.0.0"},
      {"1.2", "1.2.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"v01.002.3", "1.2.3"},
      {"1.0.0-rc.1", "1.0.0-rc.1"},
      {"1.0.0-alpha-beta.2+build.7-x", "1.0.0-alpha-beta.2+build.7-x"},
      {"1.0+sha.5114f85", "1.0.0+sha.5114f85"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"", ""},
      {"v", ""},
      {"vv1.0.0", ""},
      {"V1.0.0", ""},
      {"1..0", ""},
      {"1.0.", ""},
      {".1.0", ""},
      {"1.x.0", ""},
      {"1.0.0-", ""},
      {"1.0.0-rc..1", ""},
      {"1.0.0+", ""},
      {"1.0.0-rc_1", ""},
      {" 1.0.0", ""},
      {"1.0.0 ", ""},
      {"-1.0.0", ""},
      {"18446744073709551616.0.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Version> v = Version::Parse(c.text);
    // Empty can stand for a refusal because String() writes at least three segments.
    if (c.canonical.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), "malformed version: \"" + c.text + "\"");
    } else {
      ASSERT_OK(v) << v.error().Message();
      EXPECT_EQ(v->String(), c.canonical);
    }
  }
}

TEST(Version, Compare) {
  struct Case {
    std::string a;
    std::string b;
    int want;  // sign of a compared with b
  };
  // The two long rc numbers do not fit in uint64_t, and byte order would put "1..." below "9...",
  // so the pair passes only if numeric identifiers compare by value at any length.
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"v1", "1.0.0", 0},
      {"1.0.0.0", "1.0.0", 0},
      {"1.0.0.1", "1.0.0", 1},
      {"0.150.0", "0.159.0", -1},
      {"0.9.0", "0.10.0", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.99999999999999999999999", "1.0.0-rc.100000000000000000000000", -1},
      {"1.0.0+a", "1.0.0+b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    Version a = Version::Parse(c.a).value();
    Version b = Version::Parse(c.b).value();
    std::strong_ordering ab = a.Compare(b);
    std::strong_ordering ba = b.Compare(a);
    int got = ab < 0 ? -1 : (ab > 0 ? 1 : 0);
    int back = ba < 0 ? -1 : (ba > 0 ? 1 : 0);
    EXPECT_EQ(got, c.want);
    // Swapping the operands must flip the sign, and 0 stays 0.
    EXPECT_EQ(back, -c.want);
  }
}

}  // namespace
}  // namespace kes::featuregate

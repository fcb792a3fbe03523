/*
 * Checks the masking rule on pairs of unexpanded and effective values, then on whole trees. The
 * table covers plain leaves, values whose shapes disagree, and nested maps and lists, each with
 * the exact value that must come back. The last test covers what happens when one of the two trees
 * is absent.
 */
#include "core/kescol/redaction.h"

#include <gtest/gtest.h>

namespace kes::kescol {
namespace {

using confmap::List;
using confmap::Map;
using confmap::Value;

TEST(ApplyMaskTest, SecretsAreMaskedUnlessWrittenAsOneReference) {
  // Used as an effective value it marks a secret; used as a wanted value it is the mask.
  const Value red = std::string(kRedactedText);
  struct Case {
    std::string name;
    Value u, e, want;
  };
  const std::vector<Case> cases = {
      {"whole reference kept", "${env:X}", red, "${env:X}"},
      {"literal masked", "secret", red, red},
      {"reference among words masked", "Bearer ${env:X}", red, red},
      {"two references masked", "${env:X}${env:Y}", red, red},
      {"number masked", int64_t{42}, red, red},
      {"not secret kept", "${env:X}", "value", "${env:X}"},
      {"effective null", "a", nullptr, "a"},
      {"map against text", Value(Map{{"a", "b"}}), red, red},
      {"text against map", "x", Value(Map{{"a", "b"}}), "x"},
      {"nested", Value(Map{{"a", Value(Map{{"token", "t"}, {"keep", "k"}})}, {"only_u", "o"}}),
       Value(Map{{"a", Value(Map{{"token", red}, {"keep", "k"}})}}),
       Value(Map{{"a", Value(Map{{"token", red}, {"keep", "k"}})}, {"only_u", "o"}})},
      {"lists of different lengths", Value(List{"s1", "s2", "s3"}), Value(List{red, red}),
       Value(List{red, red, "s3"})},
      {"list against text", Value(List{"s1"}), red, red},
  };
  // u is passed by value, so the masking works on a copy and the table stays unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyMask(c.u, c.e), c.want);
  }
}

TEST(RedactByMirroringTest, AbsentTrees) {
  auto u = confmap::Conf::NewFromStringMap(Map{{"k", "v"}});
  auto e = confmap::Conf::NewFromStringMap(Map{{"k", std::string(kRedactedText)}});
  // Without an unexpanded tree there is nothing to mask and the result is absent, whereas a
  // missing effective tree returns the unexpanded one as given.
  EXPECT_FALSE(RedactByMirroring(std::nullopt, e).has_value());
  auto same = RedactByMirroring(u, std::nullopt);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Get("k"), Value("v"));
  auto masked = RedactByMirroring(u, e);
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(masked->Get("k"), Value(std::string(kRedactedText)));
}

}  // namespace
}  // namespace kes::kescol

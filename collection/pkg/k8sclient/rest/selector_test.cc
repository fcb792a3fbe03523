/*
 * Exercises both selector kinds: parsing, matching, canonical text and the refusal of malformed
 * input. The label cases run from a table, and the field cases centre on escaping and on how
 * missing fields match.
 */
#include "collection/pkg/k8sclient/rest/selector.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient {
namespace {

TEST(LabelSelectorTest, ParseMatchAndCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
    Set labels;
    bool matches;
  };
  // The " tier in (b, a) ,app" case covers loose spaces, sorted values and sorted keys at once.
  // The cases for app!=web and gen<3 show that a missing label passes "!=" and that a non-numeric
  // one fails "<".
  const Case cases[] = {
      {"", "", {{"a", "b"}}, true},
      {"app=web", "app=web", {{"app", "web"}}, true},
      {"app==web", "app=web", {{"app", "db"}}, false},
      {"app!=web", "app!=web", {}, true},
      {" tier in (b, a) ,app", "app,tier in (a,b)", {{"app", "x"}, {"tier", "a"}}, true},
      {"tier notin (a)", "tier notin (a)", {{"tier", "a"}}, false},
      {"!canary", "!canary", {{"canary", ""}}, false},
      {"example.com/gen>3", "example.com/gen>3", {{"example.com/gen", "4"}}, true},
      {"gen<3", "gen<3", {{"gen", "x"}}, false},
      {"a=", "a=", {{"a", ""}}, true},
  };
  for (const auto& c : cases) {
    auto sel = LabelSelector::Parse(c.text);
    ASSERT_OK(sel) << c.text;
    EXPECT_EQ(sel->String(), c.canonical) << c.text;
    EXPECT_EQ(sel->Matches(c.labels), c.matches) << c.text;
    // Canonical text must be a fixed point: parsing it again may not change it.
    auto again = LabelSelector::Parse(sel->String());
    ASSERT_OK(again);
    EXPECT_EQ(again->String(), sel->String());
  }
}

TEST(LabelSelectorTest, RefusesMalformed) {
  // Covers a missing operator, parenthesis or comma, empty keys and names, a non-integer bound and
  // an uppercase prefix.
  for (const char* text : {"a b", "a in b", "a in (b", "=b", "a=b=c", "a,", "-a=b", "a>x", "a in (b c)", "a/=b",
                           "A_/b=c"}) {
    EXPECT_FALSE(LabelSelector::Parse(text).ok()) << text;
  }
}

TEST(FieldSelectorTest, EscapingRoundTrip) {
  auto one = FieldSelector::OneTermEqual("metadata.name", "a,b=c\\d");
  // The C++ literals double each backslash: the value holds one, and its escaped text holds two.
  EXPECT_EQ(one.String(), "metadata.name=a\\,b\\=c\\\\d");
  auto parsed = FieldSelector::Parse(one.String());
  ASSERT_OK(parsed);
  ASSERT_EQ(parsed->Terms().size(), 1u);
  EXPECT_EQ(parsed->Terms()[0].value, "a,b=c\\d");
  EXPECT_TRUE(parsed->Matches({{"metadata.name", "a,b=c\\d"}}));

  auto two = FieldSelector::Parse("status.phase!=Failed,metadata.name==x");
  ASSERT_OK(two);
  EXPECT_EQ(two->String(), "metadata.name=x,status.phase!=Failed");
  // The absent status.phase counts as "", which differs from "Failed".
  EXPECT_TRUE(two->Matches({{"metadata.name", "x"}}));
  EXPECT_FALSE(two->Matches({{"metadata.name", "x"}, {"status.phase", "Failed"}}));
  EXPECT_TRUE(FieldSelector::Parse("")->Empty());
  for (const char* bad : {"a", "=b", "a=b\\", "a=b\\x", "a=b=c", "a=b,,c=d"}) {
    EXPECT_FALSE(FieldSelector::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kes::k8sclient

/*
 * Tests which texts a filter set matches for each match type and which errors its creation
 * returns. Sets are built through CreateFilterSet, so the choice of kind is covered together with
 * the matching behind it.
 */
#include "collection/internal/filter/filterset/filterset.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterset {
namespace {

// Both text lists are tried against one set built from filters; an empty matching list describes a
// set that matches nothing.
struct MatchCase {
  std::string name;
  MatchType match_type;
  std::vector<std::string> filters;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

TEST(CreateFilterSetTest, MatchesByKind) {
  // Strict compares whole texts, so filters a and b do not match "ab", while the pattern a is
  // found inside "cat" unless anchored. The anchored ^a$ also rejects "a" followed by a line
  // break. An empty filter list matches nothing, not everything, for both kinds.
  const std::vector<MatchCase> cases = {
      {"strict membership", "strict", {"a", "b"}, {"a", "b"}, {"A", "ab", "", "c"}},
      {"strict empty text", "strict", {""}, {""}, {" "}},
      {"strict nothing", "strict", {}, {}, {"", "a"}},
      {"strict duplicates", "strict", {"a", "a"}, {"a"}, {"aa"}},
      {"regexp searches anywhere", "regexp", {"a"}, {"a", "cat", "abc"}, {"A", "", "dog"}},
      {"regexp anchored", "regexp", {"^a$"}, {"a"}, {"cat", "aa", "a\n"}},
      {"regexp case flag inline", "regexp", {"(?i)^cat$"}, {"CAT", "cat"}, {"cats"}},
      {"regexp dot stops at line break", "regexp", {"^a.b$"}, {"axb"}, {"a\nb"}},
      {"regexp any of several", "regexp", {"^x", "y$"}, {"xa", "ay"}, {"ax", "ya"}},
      {"regexp nothing", "regexp", {}, {}, {"", "a"}},
  };
  for (const MatchCase& c : cases) {
    auto fs = CreateFilterSet(c.filters, Config{.MatchType = c.match_type});
    ASSERT_OK(fs) << c.name;
    for (const std::string& t : c.matching) EXPECT_TRUE((*fs)->Matches(t)) << c.name << ": " << t;
    for (const std::string& t : c.not_matching) EXPECT_FALSE((*fs)->Matches(t)) << c.name << ": " << t;
  }
}

TEST(CreateFilterSetTest, UnrecognizedMatchType) {
  // "expr" is refused here although metric sections accept it, because a filter set knows only the
  // two string kinds.
  for (std::string t : {"Strict", "", "REGEXP", "expr"}) {
    auto fs = CreateFilterSet({"a"}, Config{.MatchType = t});
    ASSERT_FALSE(fs.ok()) << t;
    EXPECT_EQ(fs.error().Message(), "unrecognized match_type: '" + t + "', valid types are: [regexp strict]");
  }
}

TEST(CreateFilterSetTest, RegexpErrorsComeThrough) {
  // One bad pattern fails the whole set even after a valid one, and the engine's message arrives
  // without a prefix.
  auto bad = CreateFilterSet({"ok", "(a"}, Config{.MatchType = "regexp"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "error parsing regexp: missing ): (a");

  auto negative = CreateFilterSet(
      {"a"}, Config{.MatchType = "regexp", .RegexpConfig = regexp::Config{.CacheEnabled = true, .CacheMaxNumEntries = -1}});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().Message(), "must provide a positive size");

  // The cache settings are only read by the regexp kind.
  auto strict = CreateFilterSet(
      {"a"}, Config{.MatchType = "strict", .RegexpConfig = regexp::Config{.CacheEnabled = true, .CacheMaxNumEntries = -1}});
  EXPECT_OK(strict);
}

}  // namespace
}  // namespace kes::filter::filterset

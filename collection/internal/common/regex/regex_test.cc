#include "collection/internal/common/regex/regex.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::regex {
namespace {

TEST(RegexTest, NormalizeGroupSyntax) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"(?<user>[a-z]+)", "(?P<user>[a-z]+)"},
      {"(?P<user>x)(?<host>y)", "(?P<user>x)(?P<host>y)"},
      {"(?<=a)b(?<!c)", "(?<=a)b(?<!c)"},        // look-behind stays (and is refused by the engine)
      {"\\(?<a>x", "\\(?<a>x"},                   // escaped parenthesis
      {"[(?<a>]x", "[(?<a>]x"},                   // inside a class
      {"[]?<a>(?<b>z)]", "[]?<a>(?<b>z)]"},       // leading ']' is a member
      {"[[:alpha:](?<a>]", "[[:alpha:](?<a>]"},   // POSIX class inside a class
      {"\\Q(?<a>\\E(?<b>c)", "\\Q(?<a>\\E(?P<b>c)"},
      {"(?<", "(?<"},
      {"\\", "\\"},
      {"[abc", "[abc"},
      {"(?i)(?<Ü>x)", "(?i)(?<Ü>x)"},  // not a word byte: left to the engine
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeGroupSyntax(c.in), c.out) << c.in;
}

TEST(RegexTest, CompileAcceptsBothGroupFormsAndMatchesLeftmostFirst) {
  auto re = Compile("^(?<user>[a-z]+):(?P<host>[a-z]+)$");
  ASSERT_OK(re);
  std::string user, host;
  EXPECT_TRUE(RE2::FullMatch("alice:box", **re, &user, &host));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(host, "box");
  EXPECT_EQ((*re)->NamedCapturingGroups().at("user"), 1);

  auto alt = Compile("a|ab");
  ASSERT_OK(alt);
  re2::StringPiece m;
  ASSERT_TRUE((*alt)->Match("ab", 0, 2, RE2::UNANCHORED, &m, 1));
  EXPECT_EQ(m, "a");  // leftmost-first, not leftmost-longest

  auto dollar = Compile("a$");  // end of text only, also before a final line feed
  ASSERT_OK(dollar);
  EXPECT_FALSE(RE2::PartialMatch("a\n", **dollar));
  auto dot = Compile("^.$");
  ASSERT_OK(dot);
  EXPECT_TRUE(RE2::PartialMatch("é", **dot));  // one code point
  EXPECT_FALSE(RE2::PartialMatch("\n", **dot));
}

TEST(RegexTest, CompileErrors) {
  for (std::string_view p : {"(abc", "[a-", "a**", "(?<=a)b", "x{2,1}"}) {
    auto re = Compile(p);
    ASSERT_FALSE(re.ok()) << p;
    EXPECT_EQ(re.error().Message().rfind("error parsing regexp: ", 0), 0u) << re.error().Message();
  }
  EXPECT_EQ(Compile("(abc").error().Message(), "error parsing regexp: missing ): (abc");
  // Repeated group names are accepted; every group keeps its name.
  auto dup = Compile("(?P<n>a)(?<n>b)");
  ASSERT_OK(dup);
  EXPECT_EQ((*dup)->CapturingGroupNames().size(), 2u);
}

TEST(RegexTest, CompileCacheIsBoundedAndSharesExpressions) {
  CompileCache cache(2);
  auto a1 = cache.Get("a+");
  ASSERT_OK(a1);
  auto a2 = cache.Get("a+");
  ASSERT_OK(a2);
  EXPECT_EQ(a1->get(), a2->get());
  ASSERT_OK(cache.Get("b+"));
  ASSERT_OK(cache.Get("c+"));
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_FALSE(cache.Get("(").ok());
  EXPECT_EQ(cache.Len(), 2u);  // failures are not kept

  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto re = cache.Get("x" + std::to_string((i + t) % 5) + "y");
        ASSERT_TRUE(re.ok());
        EXPECT_TRUE(RE2::PartialMatch("x" + std::to_string((i + t) % 5) + "y", **re));
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace kes::regex

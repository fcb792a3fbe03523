/*
 * Checks an entry from its configuration keys through Validate to the combined filter, using only
 * the public interface of the filter.
 */
#include "core/filter/filter.h"

#include <gtest/gtest.h>

#include "core/confmap/conf.h"
#include "core/confmap/decode.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter {
namespace {

TEST(ConfigTest, Validate) {
  struct Case {
    Config cfg;
    std::string err;
  };
  // An empty err means the entry is valid. The third case holds an unclosed bracket, which is fine
  // in a strict entry because it is never compiled.
  const std::vector<Case> cases = {
      {{}, "must specify either strict or regex"},
      {{"a", "b"}, "strict and regex cannot be used together"},
      {{"anything [ at all", ""}, ""},
      {{"", "^dev-"}, ""},
      {{"", "a(b"}, "missing ): a(b"},
  };
  for (const auto& c : cases) {
    Error err = c.cfg.Validate();
    EXPECT_EQ(err.Message(), c.err) << c.cfg.Strict << "|" << c.cfg.Regex;
  }
}

TEST(ConfigTest, DecodesFromItsKeys) {
  auto conf = confmap::Conf::NewFromStringMap(confmap::Map{{"regexp", "^x"}});
  Config cfg;
  ASSERT_OK(conf.Unmarshal(cfg));
  EXPECT_EQ(cfg.Regex, "^x");
  // Config visits "regexp", so the key "regex" is unknown and decoding has to fail.
  auto bad = confmap::Conf::NewFromStringMap(confmap::Map{{"regex", "^x"}});
  EXPECT_TRUE(bad.Unmarshal(cfg));
}

TEST(FilterTest, Matches) {
  EXPECT_FALSE(CreateFilter({})->Matches(std::string("x")));
  EXPECT_FALSE(CreateFilter({})->Matches(std::string("")));

  // "production" fails because a strict entry must equal the whole text, "mydev-1" because of the
  // "^", and 42 because it does not convert to a string_view.
  auto f = CreateFilter({{"prod", ""}, {"", "^dev-"}});
  EXPECT_TRUE(f->Matches(std::string("prod")));
  EXPECT_TRUE(f->Matches("dev-1"));
  EXPECT_FALSE(f->Matches(std::string_view("production")));
  EXPECT_FALSE(f->Matches("mydev-1"));
  EXPECT_FALSE(f->Matches(42));

  auto unanchored = CreateFilter({{"", "dev"}});
  EXPECT_TRUE(unanchored->Matches("mydev-1"));
  EXPECT_FALSE(unanchored->Matches(3.5));
}

}  // namespace
}  // namespace kes::filter

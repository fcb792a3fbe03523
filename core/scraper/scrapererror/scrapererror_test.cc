/*
 * Tests that a partial scrape error keeps the text and identity of its cause, is found through
 * wrapping and joining, and that collected errors combine into one with the summed count. Combine
 * is driven by a table: each case feeds its entries to a fresh collector, then text, type, count
 * and causes are compared.
 */
#include "core/scraper/scrapererror/scrapererror.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::scrapererror {
namespace {

TEST(PartialScrapeErrorTest, ReadsAsItsCauseAndIsFoundThroughWrapping) {
  const Error cause = NewError("cannot read /proc/stat");
  Error err = NewPartialScrapeError(cause, 3);
  EXPECT_EQ(err.Message(), "cannot read /proc/stat");
  ASSERT_TRUE(IsPartialScrapeError(err));
  EXPECT_EQ(errors::As<PartialScrapeError>(err)->Failed, 3);
  EXPECT_TRUE(errors::Is(err, cause));

  Error wrapped = Wrap(err, "cpu scraper");
  EXPECT_TRUE(IsPartialScrapeError(wrapped));
  EXPECT_EQ(errors::As<PartialScrapeError>(wrapped)->Failed, 3);
  // The partial error stands second, behind an ordinary one, so the lookup has to go past the
  // first joined error.
  EXPECT_TRUE(IsPartialScrapeError(Join({NewError("other"), err}, "; ")));

  EXPECT_FALSE(IsPartialScrapeError(cause));
  // An empty error must answer no rather than fail.
  EXPECT_FALSE(IsPartialScrapeError(Error()));
}

TEST(ScrapeErrorsTest, Combine) {
  const Error e1 = NewError("err one");
  const Error e2 = NewError("err two");
  // One AddPartial call: the failed count and the error.
  struct Partial {
    int failed;
    Error err;
  };
  struct Case {
    const char* name;
    std::vector<Partial> added;
    const char* want_text;  // null: no error
    int want_failed;
  };
  // The 7 that comes with an empty error must not enter the sum: the last case gives 2 + 3 = 5,
  // not 12.
  const std::vector<Case> cases = {
      {"nothing recorded", {}, nullptr, 0},
      {"one partial", {{4, e1}}, "err one", 4},
      {"two partials", {{2, e1}, {3, e2}}, "err one; err two", 5},
      {"empty errors are not recorded", {{7, Error()}}, nullptr, 0},
      {"empty errors are skipped", {{2, e1}, {7, Error()}, {3, e2}}, "err one; err two", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScrapeErrors errs;
    for (const auto& [n, e] : c.added) errs.AddPartial(n, e);
    Error got = errs.Combine();
    if (c.want_text == nullptr) {
      EXPECT_OK(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), c.want_text);
    const auto* partial = dynamic_cast<const PartialScrapeError*>(got.node());
    ASSERT_NE(partial, nullptr);  // the combined error itself is partial
    EXPECT_EQ(partial->Failed, c.want_failed);
    // Each actual cause must stay reachable from the combined error, not just appear in its text.
    for (const auto& [n, e] : c.added) {
      if (e) {
        EXPECT_TRUE(errors::Is(got, e));
      }
    }
  }
}

}  // namespace
}  // namespace kes::scrapererror

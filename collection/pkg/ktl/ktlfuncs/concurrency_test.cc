// One statement per function of the lambda, slice and sort families in one sequence, and one per
// function of the type conversion, string and severity families in another, each run on 16
// threads at once, each thread with its own span (ThreadSanitizer runs it through
// tools/run-tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

using testutil::K;

// Also the number of reference snapshots; the tests look at want[1], want[2] and want[5], so it
// has to stay above 5.
constexpr int kThreads = 16;
constexpr int kRounds = 100;

// Clear comes first so that results of an earlier run do not linger. n feeds several statements,
// which makes the threads' results differ: Reduce, for one, starts at n and adds 4 + 1 + 5 + 2 +
// 3, giving 17 for n = 2.
void Fill(pcommon::Map a, int64_t n) {
  a.Clear();
  a.PutInt("n", n);
  auto list = a.PutEmptySlice("list");
  for (int64_t i : {4, 1, 5, 2, 3}) list.AppendEmpty().SetInt(i);
  auto m = a.PutEmptyMap("m");
  m.PutInt("a", 1);
  m.PutInt("b", n);
  // delete_index removes "gone" in place, so the list has to be built anew for the next run.
  auto del = a.PutEmptySlice("del");
  del.AppendEmpty().SetStr("gone");
  del.AppendEmpty().SetStr("kept");
}

// The statements are parsed once and the threads share the one sequence. Each statement writes an
// attribute of its own, so a mismatch points to a function.
TEST(ConcurrencyTest, SixteenThreadsShareOneSequence) {
  // The gate lives in the global registry and is on just while the lambda statements are parsed;
  // the sequence runs with it off.
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", true));
  auto p = testutil::NewParser();
  ASSERT_OK(p);
  auto statements = p->ParseStatements({
      R"(set(attributes["filter"], Filter(attributes["list"], (i, x) => x > 2)))",
      R"(set(attributes["mapeach"], MapEach(attributes["list"], (i, x) => x * attributes["n"])))",
      R"(set(attributes["reduce"], Reduce(attributes["list"], attributes["n"], (acc, i, x) => acc + x)))",
      R"(set(attributes["mapkeys"], MapKeys(attributes["m"], (k, v) => When(() => v > 1, "big", k))))",
      R"(set(attributes["any"], Any(attributes["list"], (i, x) => x == attributes["n"])))",
      R"(set(attributes["all"], All(attributes["m"], (k, v) => v > 0)))",
      R"(set(attributes["find"], Find(["a", "b"], (i, x) => x == "b", (i, x) => Split("p,q", ","))))",
      R"(set(attributes["when"], When(() => attributes["n"] > 7, "hi", "lo")))",
      R"(append(attributes["app"], attributes["n"], [1, "two"]))",
      R"(delete_index(attributes["del"], 0))",
      R"(set(attributes["sort"], Sort(attributes["list"], "desc")))",
  });
  // Switched off before the parse result is checked, since a failed ASSERT_OK returns and would
  // leave the gate on for later tests.
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", false));
  ASSERT_OK(statements);
  auto seq = NewStatementSequence<K>(*statements, ktltest::NopSettings());

  // What each thread's span holds afterwards, computed on this thread first.
  const auto want = testutil::SnapshotsAfter(seq, kThreads, Fill);
  // Checks the reference itself: a sequence that went wrong in the same way on all threads would
  // otherwise still match.
  EXPECT_NE(want[2].find("sort:[5 4 3 2 1]"), std::string::npos) << want[2];

  EXPECT_EQ(testutil::RunOnThreads(seq, kThreads, kRounds, Fill, want), kThreads * kRounds);
}

void FillTexts(pcommon::Map a, int64_t n) {
  a.Clear();
  a.PutInt("n", n);
  // Even n gives spaces at both ends, two words and a non-ASCII letter; odd n gives a text that
  // starts with "foo" and ends with "baz", so the prefix and suffix functions have something to
  // find.
  a.PutStr("s", n % 2 == 0 ? "  Hello World-Été  " : "fooBar_baz");
  a.PutStr("num", std::to_string(n * 7));
  // Steps through 0, 100, 200, 300, 400 and 500, so the ParseSeverity statement finds a range for
  // each: 0 and 100 are debug, 200 info, 300 and 400 warn, 500 error.
  a.PutInt("code", 100 * (n % 6));
  a.PutDouble("d", 0.5 * static_cast<double>(n));
}

TEST(ConcurrencyTest, SixteenThreadsShareTextAndTypeConverters) {
  auto p = testutil::NewParser();
  ASSERT_OK(p);
  auto statements = p->ParseStatements({
      R"(set(attributes["int"], Int(attributes["num"])))",
      R"(set(attributes["double"], Double(attributes["num"])))",
      R"(set(attributes["bool"], Bool(attributes["n"])))",
      R"(set(attributes["string"], String(attributes["d"])))",
      R"(set(attributes["types"], [IsBool(attributes["n"]), IsDouble(attributes["d"]), IsInt(attributes["n"]),
                                   IsString(attributes["s"]), IsMap(attributes), IsList(attributes["s"]),
                                   IsEmpty(attributes["missing"])]))",
      R"(set(attributes["coalesce"], Coalesce([attributes["missing"], attributes["n"]])))",
      R"(set(attributes["concat"], Concat([attributes["s"], attributes["n"], nil], "|")))",
      R"(set(attributes["split"], Split(attributes["s"], "o")))",
      R"(set(attributes["sub"], Substring(attributes["s"], 2, 5, true)))",
      R"(set(attributes["case"], [ConvertCase(attributes["s"], "snake"), ToLowerCase(attributes["s"]),
                                  ToUpperCase(attributes["s"]), ToSnakeCase(attributes["s"]),
                                  ToCamelCase(attributes["s"])]))",
      R"(set(attributes["trim"], [Trim(attributes["s"]), TrimPrefix(attributes["s"], "foo"),
                                  TrimSuffix(attributes["s"], "baz")]))",
      R"(set(attributes["affix"], [HasPrefix(attributes["s"], "foo"), HasSuffix(attributes["s"], "  ")]))",
      R"(set(attributes["format"], Format("%s=%d %5.1f %d", [attributes["s"], attributes["n"], attributes["d"]])))",
      R"(set(attributes["sev"], ParseSeverity(attributes["code"], {"error": [{"range": "5xx"}],
                                  "warn": [{"range": {"min": 300, "max": 499}}], "info": [{"range": "2xx"}],
                                  "debug": [{"range": {"min": 0, "max": 199}}]})))",
  });
  ASSERT_OK(statements);
  auto seq = NewStatementSequence<K>(*statements, ktltest::NopSettings());

  const auto want = testutil::SnapshotsAfter(seq, kThreads, FillTexts);
  // n = 5 gives code 500, which falls in the 5xx range.
  EXPECT_NE(want[5].find("sev:error"), std::string::npos) << want[5];
  // For n = 1 the double is 0.5, padded to width 5 by %5.1f; the fourth verb has no value left and
  // prints %!d(MISSING).
  EXPECT_NE(want[1].find("format:fooBar_baz=1   0.5 %!d(MISSING)"), std::string::npos) << want[1];

  EXPECT_EQ(testutil::RunOnThreads(seq, kThreads, kRounds, FillTexts, want), kThreads * kRounds);
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs

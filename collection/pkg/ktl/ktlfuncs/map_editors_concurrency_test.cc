// One statement per function of the map key editors, map editors and collection converters in one
// sequence, run on 16 threads at once, each with its own span (ThreadSanitizer runs it through
// tools/run-tsan.sh). The sequence logs at debug level through one shared logger.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "core/log/observer.h"

namespace kes::ktl::ktlfuncs {
namespace {

using testutil::K;

constexpr int kThreads = 16;
constexpr int kRounds = 50;

void Fill(pcommon::Map a, int64_t n) {
  a.Clear();
  a.PutInt("n", n);
  a.PutStr("pattern", n % 2 == 0 ? "^drop" : "^gone");
  a.PutStr("drop.me", "x");
  a.PutStr("gone", "y");
  a.PutStr("long", "abcdéfghij");
  auto m = a.PutEmptyMap("m");
  m.PutInt("a", 1);
  m.PutEmptyMap("deep").PutInt("b", n);
  auto l = a.PutEmptySlice("list");
  for (int64_t i : {3, 1, 2}) l.AppendEmpty().SetInt(i);
  auto objs = a.PutEmptySlice("objs");
  for (const char* name : {"p", "q"}) {
    auto o = objs.AppendEmpty().SetEmptyMap();
    o.PutStr("name", name);
    o.PutInt("v", n);
  }
}

TEST(MapEditorsConcurrencyTest, SixteenThreadsShareOneSequence) {
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  component::TelemetrySettings settings = ktltest::NopSettings();
  settings.Logger = log::Logger(core);
  auto p = ktltest::Parser::New(testutil::Functions(), &ktltest::ParsePath, settings,
                                {WithEnumParser<K>(&ktltest::ParseEnum)});
  ASSERT_OK(p);
  auto statements = p->ParseStatements({
      R"(set(attributes["keys"], Keys(attributes["m"])))",
      R"(set(attributes["values"], Values(attributes["m"])))",
      R"(set(attributes["len"], Len(attributes["long"])))",
      R"(set(attributes["index"], Index(attributes["list"], attributes["n"])))",
      R"(set(attributes["contains"], ContainsValue(attributes["list"], attributes["n"])))",
      R"(set(attributes["bymap"], SliceToMap(attributes["objs"], ["name"], ["v"])))",
      R"(delete_key(attributes, "objs"))",
      R"(delete_matching_keys(attributes, attributes["pattern"]))",
      R"(keep_matching_keys(attributes["m"], "^[ad]"))",
      R"(merge_maps(attributes["m"], {"c": 3, "a": 0}, "upsert"))",
      R"(truncate_all(attributes, 5, true, "~"))",
      R"(flatten(attributes["m"], "f", 2, true))",
      R"(stringify_all(attributes["m"]))",
      R"(keep_keys(attributes, ["n", "keys", "values", "len", "index", "contains", "bymap", "m", "long",
                                attributes["pattern"]]))",
      R"(limit(attributes, 7, ["m"]))",
  });
  ASSERT_OK(statements);
  auto seq = NewStatementSequence<K>(*statements, ktltest::NopSettings());

  const auto want = testutil::SnapshotsAfter(seq, kThreads, Fill);
  // delete_key moved bymap, the last entry, into objs' place; limit dropped index and contains.
  EXPECT_EQ(want[3],
            "pcommon.Map {n:3 long:abcd~ m:map[f.a:0 f.c:3 f.deep.b:3] bymap:map[p:3 q:3] keys:[a deep] "
            "values:[1 map[b:3]] len:11}");
  // The editors' own entries (the statements log theirs too).
  auto editor_entries = [&logs] {
    size_t n = 0;
    for (const auto& e : logs->All()) {
      n += e.entry.message.starts_with("truncated ") || e.entry.message.starts_with("discarded ");
    }
    return n;
  };
  const size_t logged = editor_entries();
  EXPECT_EQ(logged, 2u * kThreads);

  EXPECT_EQ(testutil::RunOnThreads(seq, kThreads, kRounds, Fill, want), kThreads * kRounds);
  EXPECT_EQ(editor_entries(), logged * (1 + kRounds));
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs

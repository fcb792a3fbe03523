#include "collection/internal/filter/filterset/regexp/regexp.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterset::regexp {
namespace {

TEST(NewFilterSetTest, DuplicatePatternsCompileOnce) {
  auto fs = NewFilterSet({"a", "b", "a", "c", "b"}, std::nullopt);
  ASSERT_OK(fs);
  ASSERT_EQ((*fs)->regexes().size(), 3u);
  EXPECT_EQ((*fs)->regexes()[0]->pattern(), "a");
  EXPECT_EQ((*fs)->regexes()[1]->pattern(), "b");
  EXPECT_EQ((*fs)->regexes()[2]->pattern(), "c");
}

TEST(NewFilterSetTest, FirstInvalidPatternFails) {
  auto fs = NewFilterSet({"ok", "(unclosed", "[z-a]"}, std::nullopt);
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().Message(), "error parsing regexp: missing ): (unclosed");
}

TEST(NewFilterSetTest, CacheSettings) {
  struct Case {
    std::string name;
    std::optional<Config> config;
    bool has_cache;
    size_t capacity;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, 0, ""},
      {"off", Config{.CacheEnabled = false, .CacheMaxNumEntries = 5}, false, 0, ""},
      {"off ignores a negative size", Config{.CacheEnabled = false, .CacheMaxNumEntries = -1}, false, 0, ""},
      {"on with a size", Config{.CacheEnabled = true, .CacheMaxNumEntries = 7}, true, 7, ""},
      {"on with 0 takes the default", Config{.CacheEnabled = true, .CacheMaxNumEntries = 0}, true, 10000, ""},
      {"on with a negative size", Config{.CacheEnabled = true, .CacheMaxNumEntries = -1}, false, 0,
       "must provide a positive size"},
  };
  for (const Case& c : cases) {
    auto fs = NewFilterSet({"a"}, c.config);
    if (!c.error.empty()) {
      ASSERT_FALSE(fs.ok()) << c.name;
      EXPECT_EQ(fs.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_OK(fs) << c.name;
    ASSERT_EQ((*fs)->cache() != nullptr, c.has_cache) << c.name;
    if (c.has_cache) {
      EXPECT_EQ((*fs)->cache()->Capacity(), c.capacity) << c.name;
    }
  }
}

// A cached result is answered without searching: a remembered answer that contradicts the patterns
// shows which texts are still in the cache.
TEST(MatchesTest, CacheAnswersRememberedTexts) {
  auto fs = NewFilterSet({"^x$", "^y$"}, Config{.CacheEnabled = true, .CacheMaxNumEntries = 2});
  ASSERT_OK(fs);
  ResultCache* cache = (*fs)->cache();
  EXPECT_TRUE((*fs)->Matches("x"));
  EXPECT_FALSE((*fs)->Matches("z"));
  EXPECT_EQ(cache->Peek("x"), std::optional<bool>(true));
  EXPECT_EQ(cache->Peek("z"), std::optional<bool>(false));
  cache->Add("x", false);
  EXPECT_FALSE((*fs)->Matches("x"));  // from the cache
}

// Matching x, y and x in turn: with room for one text the second x is searched again, with room for
// two it comes from the cache.
TEST(MatchesTest, LeastRecentlyUsedEviction) {
  struct Case {
    int64_t capacity;
    std::vector<std::string> keys_after;  // least recently used first
    bool x_from_cache;
  };
  for (const Case& c : std::vector<Case>{{1, {"x"}, false}, {2, {"y", "x"}, true}}) {
    auto fs = NewFilterSet({"x", "y"}, Config{.CacheEnabled = true, .CacheMaxNumEntries = c.capacity});
    ASSERT_OK(fs);
    ResultCache* cache = (*fs)->cache();
    EXPECT_TRUE((*fs)->Matches("x"));
    EXPECT_TRUE((*fs)->Matches("y"));
    // Mark whatever is remembered for x as wrong: a search would correct it.
    bool x_cached = cache->Contains("x");
    if (x_cached) cache->Add("x", false);
    cache->Get("y");  // keep y the most recently used before x is looked up
    bool got = (*fs)->Matches("x");
    EXPECT_EQ(x_cached, c.x_from_cache) << c.capacity;
    EXPECT_EQ(got, !c.x_from_cache) << c.capacity;
    std::vector<std::string> keys = cache->Keys();
    EXPECT_EQ(keys, c.keys_after) << c.capacity;
  }
}

TEST(MatchesTest, SameAnswersWithAndWithoutCache) {
  const std::vector<std::string> patterns = {"^svc-[0-9]+$", "db", "(?i)^CACHE"};
  auto off = NewFilterSet(patterns, std::nullopt);
  auto on = NewFilterSet(patterns, Config{.CacheEnabled = true, .CacheMaxNumEntries = 3});
  ASSERT_OK(off);
  ASSERT_OK(on);
  const std::vector<std::string> texts = {"svc-1", "svc-x", "mydb", "cache-a", "Cache", "", "svc-22", "svc-1", "dB"};
  for (int round = 0; round < 3; ++round) {
    for (const std::string& t : texts) EXPECT_EQ((*on)->Matches(t), (*off)->Matches(t)) << t;
  }
}

// 16 threads share one set and its small cache; every answer agrees with a set without cache.
TEST(MatchesTest, ConcurrentUseOfTheCache) {
  const std::vector<std::string> patterns = {"^name-[0-4]$", "7"};
  auto plain = NewFilterSet(patterns, std::nullopt);
  auto cached = NewFilterSet(patterns, Config{.CacheEnabled = true, .CacheMaxNumEntries = 8});
  ASSERT_OK(plain);
  ASSERT_OK(cached);
  std::vector<std::string> names;
  std::vector<bool> want;
  for (int i = 0; i < 24; ++i) {
    names.push_back("name-" + std::to_string(i));
    want.push_back((*plain)->Matches(names.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        size_t k = static_cast<size_t>((i * 7 + t) % 24);
        if ((*cached)->Matches(names[k]) != want[k]) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE((*cached)->cache()->Len(), 8u);
}

}  // namespace
}  // namespace kes::filter::filterset::regexp

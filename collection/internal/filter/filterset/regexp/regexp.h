// The regular-expression kind of the legacy string filter set: RE2 patterns searched anywhere in
// the text, with an optional least-recently-used cache of results per input text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/common/lru/lru.h"
#include "collection/internal/common/regex/regex.h"
#include "core/base/result.h"

namespace kes::filter::filterset::regexp {

// The number of texts a cache remembers when "cachemaxnumentries" is 0.
inline constexpr int64_t kDefaultCacheMaxNumEntries = 10000;

// The cache settings, under the key "regexp" of a match section.
struct Config {
  // Whether the set remembers the result per input text.
  bool CacheEnabled = false;
  // Most texts remembered; 0 takes kDefaultCacheMaxNumEntries, a negative value fails the build.
  int64_t CacheMaxNumEntries = 0;

  template <class V>
  void Visit(V& v) {
    v("cacheenabled", CacheEnabled);
    v("cachemaxnumentries", CacheMaxNumEntries);
  }
};

// Sharded: every pipeline thread looks its texts up here, and one lock would serialise them;
// Matches uses TryGet and TryAdd, so a thread never waits for another's lookup.
using ResultCache = lru::ShardedCache<std::string, bool>;

// Matches a text when any of its expressions matches some part of it. Built once, then shared by
// every thread; the cache locks itself, and a lookup or store that finds it busy is skipped (the
// text is searched, the answer not remembered).
class FilterSet {
 public:
  // Any part of text matching one of the expressions; remembered in the cache when there is one.
  bool Matches(std::string_view text) const;

  // The compiled expressions, one per distinct pattern in first-occurrence order.
  const std::vector<regex::Regexp>& regexes() const { return regexes_; }
  // The result cache, or nullptr when caching is off.
  ResultCache* cache() const { return cache_.get(); }

 private:
  friend Result<std::shared_ptr<const FilterSet>> NewFilterSet(const std::vector<std::string>& filters,
                                                               const std::optional<Config>& config);
  std::vector<regex::Regexp> regexes_;
  std::unique_ptr<ResultCache> cache_;
};

// Compiles every distinct pattern of filters (the first failure is the engine's error, unchanged)
// and, when config enables it, creates the cache; a negative capacity fails with
// "must provide a positive size".
[[nodiscard]] Result<std::shared_ptr<const FilterSet>> NewFilterSet(const std::vector<std::string>& filters,
                                                                    const std::optional<Config>& config);

}  // namespace kes::filter::filterset::regexp

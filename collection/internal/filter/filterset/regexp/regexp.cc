#include "collection/internal/filter/filterset/regexp/regexp.h"

#include <new>
#include <stdexcept>
#include <unordered_set>

namespace kes::filter::filterset::regexp {

bool FilterSet::Matches(std::string_view text) const {
  // The cache waits for no other thread: a lookup or store that finds its shard busy is skipped
  // (the text is searched, the answer not remembered), so remembering never costs more than
  // searching.
  if (cache_) {
    if (std::optional<bool> hit = cache_->TryGet(text)) return *hit;
  }
  bool matched = false;
  for (const regex::Regexp& re : regexes_) {
    if (RE2::PartialMatch(text, *re)) {
      matched = true;
      break;
    }
  }
  if (cache_) cache_->TryAdd(std::string(text), matched);
  return matched;
}

Result<std::shared_ptr<const FilterSet>> NewFilterSet(const std::vector<std::string>& filters,
                                                      const std::optional<Config>& config) {
  auto fs = std::make_shared<FilterSet>();
  std::unordered_set<std::string_view> seen;
  for (const std::string& pattern : filters) {
    if (!seen.insert(pattern).second) continue;
    Result<regex::Regexp> re = regex::Compile(pattern);
    if (!re.ok()) return re.error();
    fs->regexes_.push_back(std::move(*re));
  }
  if (config && config->CacheEnabled) {
    int64_t capacity = config->CacheMaxNumEntries == 0 ? kDefaultCacheMaxNumEntries : config->CacheMaxNumEntries;
    if (capacity < 0) return NewError("must provide a positive size");
    try {
      fs->cache_ = std::make_unique<ResultCache>(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
      return Errorf("cannot allocate a cache of {} entries", capacity);
    } catch (const std::length_error&) {
      return Errorf("cannot allocate a cache of {} entries", capacity);
    }
  }
  return std::shared_ptr<const FilterSet>(std::move(fs));
}

}  // namespace kes::filter::filterset::regexp

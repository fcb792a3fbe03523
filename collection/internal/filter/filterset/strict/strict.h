// The exact kind of the legacy string filter set: membership in a hash set of texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collection/internal/common/lru/lru.h"

namespace kes::filter::filterset::strict {

// Matches a text that is one of the configured texts, byte for byte. Read-only once built.
class FilterSet {
 public:
  bool Matches(std::string_view text) const { return filters_.find(text) != filters_.end(); }
  size_t Len() const { return filters_.size(); }

 private:
  friend std::shared_ptr<const FilterSet> NewFilterSet(const std::vector<std::string>& filters);
  std::unordered_set<std::string, lru::StringHash, std::equal_to<>> filters_;
};

// A set of every text of filters; duplicates collapse.
std::shared_ptr<const FilterSet> NewFilterSet(const std::vector<std::string>& filters);

}  // namespace kes::filter::filterset::strict

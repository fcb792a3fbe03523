/*
 * Builds the exact-match set by copying each text into a hash set with room reserved for the whole
 * list.
 */
#include "collection/internal/filter/filterset/strict/strict.h"

namespace kes::filter::filterset::strict {

std::shared_ptr<const FilterSet> NewFilterSet(const std::vector<std::string>& filters) {
  auto fs = std::make_shared<FilterSet>();
  fs->filters_.reserve(filters.size());
  for (const std::string& f : filters) fs->filters_.insert(f);
  return fs;
}

}  // namespace kes::filter::filterset::strict

// Building the converters' result maps: entries appended in order, a repeated key keeping its
// first position and taking the later value, in time linear in the number of entries.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pdata/pcommon/map.h"

namespace kes::transformprocessor::logparsingfuncs {

class OrderedStrings {
 public:
  void Reserve(size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  // The key must outlive the collector (it is a view of the parsed text).
  void Put(std::string_view key, std::string value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(key, std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }
  size_t Size() const { return entries_.size(); }
  // Fills the empty map dst, sized to the entries.
  void MoveInto(pcommon::Map dst);

 private:
  std::vector<std::pair<std::string_view, std::string>> entries_;
  std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace kes::transformprocessor::logparsingfuncs

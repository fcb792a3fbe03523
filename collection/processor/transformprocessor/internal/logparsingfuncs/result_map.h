// Building the converters' result maps: entries appended in order, a repeated key keeping its
// first position and taking the later value, in time linear in the number of entries.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pdata/pcommon/map.h"

namespace kes::transformprocessor::logparsingfuncs {

// Keys and values are views: of the parsed text, or of texts the collector keeps (Own).
class OrderedStrings {
 public:
  void Reserve(size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  // Both texts must outlive the collector.
  void Put(std::string_view key, std::string_view value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(key, value);
    } else {
      entries_[it->second].second = value;
    }
  }
  // Keeps a text made while parsing (an unescaped value) as long as the collector.
  std::string_view Own(std::string text) { return owned_.emplace_back(std::move(text)); }
  size_t Size() const { return entries_.size(); }
  // Fills the empty map dst, sized to the entries.
  void MoveInto(pcommon::Map dst);

 private:
  std::vector<std::pair<std::string_view, std::string_view>> entries_;
  std::unordered_map<std::string_view, size_t> index_;
  std::deque<std::string> owned_;  // stable addresses
};

}  // namespace kes::transformprocessor::logparsingfuncs

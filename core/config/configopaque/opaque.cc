/*
 * Converts, checks and edits a list of named secrets, where lookups and updates scan from the
 * front, so the first of several equal names wins.
 */
#include "core/config/configopaque/opaque.h"

#include <map>

namespace kes::configopaque {

Error MapList::Unmarshal(confmap::Conf& conf) {
  // The map yields its keys sorted. The new list replaces the old one only at the end, so a failed
  // decode leaves the existing pairs untouched.
  std::map<std::string, String> m;
  if (Error e = conf.Unmarshal(m)) return e;
  MapList out;
  out.reserve(m.size());
  for (auto& [k, v] : m) out.push_back(Pair{k, std::move(v)});
  *this = std::move(out);
  return Error();
}

Error MapList::Validate() const {
  // Sorted keys list each repeated name once: b, a, b, a gives [a b].
  std::map<std::string_view, int> counts;
  for (const auto& p : *this) ++counts[p.Name];
  std::string dups;
  for (const auto& [name, n] : counts) {
    if (n < 2) continue;
    if (!dups.empty()) dups += ' ';
    dups += name;
  }
  if (dups.empty()) return Error();
  return Errorf("duplicate keys in map-style list: [{}]", dups);
}

std::optional<String> MapList::Get(std::string_view name) const {
  for (const auto& p : *this) {
    if (p.Name == name) return p.Value;
  }
  return std::nullopt;
}

void MapList::Set(std::string_view name, String value) {
  for (auto& p : *this) {
    if (p.Name == name) {
      p.Value = std::move(value);
      return;
    }
  }
  push_back(Pair{std::string(name), std::move(value)});
}

}  // namespace kes::configopaque

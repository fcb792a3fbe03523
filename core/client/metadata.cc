/*
 * Builds the shared lower-case map behind Metadata and looks values up in it. NewMetadata fills
 * the map and then hands it over as read-only; a null map stands for no keys.
 */
#include "core/client/metadata.h"

#include "core/client/lower.h"

namespace kes::client {

const Metadata::Map& Metadata::KeyRange::map() const {
  // Never destroyed, so a range over an empty Metadata stays usable even during program exit.
  static const Map* const empty = new Map();
  return data_ ? *data_ : *empty;
}

std::vector<std::string> Metadata::Get(std::string_view key) const {
  if (!data_) return {};
  // Lower-casing builds a new string, so it is done only when the key needs it.
  Map::const_iterator it = HasUpper(key) ? data_->find(ToLower(key)) : data_->find(key);
  if (it == data_->end()) return {};
  return it->second;
}

Metadata NewMetadata(MetadataMap md) {
  Metadata out;
  if (md.empty()) return out;
  auto data = std::make_shared<Metadata::Map>();
  data->reserve(md.size());
  // Keys already in lower case first: they win over their mixed-case spellings.
  std::vector<MetadataMap::iterator> mixed;
  for (auto it = md.begin(); it != md.end(); ++it) {
    if (HasUpper(it->first)) {
      mixed.push_back(it);
    } else {
      data->emplace(it->first, std::move(it->second));
    }
  }
  // Among spellings that differ only in case, the first in byte order wins.
  std::unordered_map<std::string, const std::string*> origin;
  for (MetadataMap::iterator it : mixed) {
    std::string lower = ToLower(it->first);
    auto [pos, inserted] = data->try_emplace(lower);
    if (inserted) {
      pos->second = std::move(it->second);
      origin.emplace(std::move(lower), &it->first);
      continue;
    }
    // No origin means the key was given in lower case and wins. Of KEY and Key, KEY is first in
    // byte order and replaces Key if that was met earlier.
    auto o = origin.find(lower);
    if (o != origin.end() && it->first < *o->second) {
      pos->second = std::move(it->second);
      o->second = &it->first;
    }
  }
  out.data_ = std::move(data);
  return out;
}

}  // namespace kes::client

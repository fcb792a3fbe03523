/*
 * Writes the collected entries into a map in order, then empties all three containers together,
 * since entry views may point into the owned texts.
 */
#include "collection/processor/transformprocessor/internal/logparsingfuncs/result_map.h"

#include "core/pdata/xpdata/map_builder.h"

namespace kes::transformprocessor::logparsingfuncs {

void OrderedStrings::MoveInto(pcommon::Map dst) {
  xpdata::MapBuilder b;
  b.EnsureCapacity(static_cast<int64_t>(entries_.size()));
  for (auto& [key, value] : entries_) b.AppendEmpty(key).SetStr(value);
  b.UnsafeIntoMap(dst);
  entries_.clear();
  index_.clear();
  owned_.clear();
}

}  // namespace kes::transformprocessor::logparsingfuncs

// Flattening and regrouping of logs, and dimension lookup across attribute maps.
//
// FlattenLogs gives every log record a resource and scope entry of its own, so that per-record
// edits of resource or scope attributes touch no other record; GroupByResourceLogs merges entries
// with equal content again. The lists must be writable.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "collection/pkg/pdatautil/hash.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/value.h"
#include "core/pdata/plog/logs.h"

namespace kes::collection::pdatautil {

// One resource entry with one scope entry per log record, in order. Only the resource's
// attributes, the scope entry's schema URL and the scope's name, version and attributes are
// carried over; entries without records disappear.
void FlattenLogs(plog::ResourceLogsSlice rls);

// Merges resource entries with equal resource attributes into the first of them (its schema URL
// is kept), then equal scope entries within each resource.
void GroupByResourceLogs(plog::ResourceLogsSlice rls);

// Merges scope entries with equal schema URL, scope name, version and attributes into the first
// of them, appending the records in order.
void GroupByScopeLogs(plog::ScopeLogsSlice sls);

// The identity hash of a scope entry: its schema URL, the scope's name and version and the hash of
// the scope's attributes.
kes::pdatautil::Hash HashScopeLogs(plog::ScopeLogs sl);

// A metric dimension: the attribute key and an optional default value.
struct Dimension {
  std::string Name;
  std::optional<pcommon::OwnedValue> Value;
};

// The value of the dimension's key from the first map that holds it (found = true); otherwise the
// default (found = true) when there is one, else an unset value and found = false. The value is a
// view on the map entry or on the dimension's default.
template <class... Maps>
std::pair<pcommon::Value, bool> GetDimensionValue(const Dimension& d, Maps... maps) {
  std::pair<pcommon::Value, bool> r{pcommon::Value(), false};
  ((r.second || (r = maps.Get(d.Name), r.second)), ...);
  if (r.second) return r;
  if (d.Value.has_value()) return {pcommon::Value(*d.Value), true};
  return {pcommon::Value(), false};
}

}  // namespace kes::collection::pdatautil

// Path tables of accessors over one item (a metric, a data point, an exemplar): each row reads and
// writes one field of the item alone, so the row's functions are compiled once; the template binds
// a row to a transform context K through item_of(K&), called anew on every run.
#pragma once

#include <span>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pcommon/timestamp.h"

namespace kes::ctxmetric {

template <class Item>
struct ItemAccessor {
  ktlcommon::Value (*get)(Item item);
  Error (*set)(Item item, const ktlcommon::Value& v);
};

// Which list of the telemetry a path's write replaces as a whole. Such a write keeps the list's
// records in place up to the new length and frees the rest, so a record that holds an element of
// it (a data point or exemplar context) is told before and after: K's BeforeListWrite(Replaces)
// and AfterListWrite(Replaces), when K has them.
enum class Replaces { kNothing, kDataPoints, kExemplars };

// A stored timestamp as a time of the language (UTC), and back.
inline ktlcommon::Value TimeValue(pcommon::Timestamp t) {
  return ktlcommon::Value::TimeOf({static_cast<int64_t>(t.AsUint64()), nullptr});
}
inline pcommon::Timestamp TimestampOf(const ktlcommon::Time& t) {
  return pcommon::Timestamp(static_cast<uint64_t>(t.unix_nanos));
}

// One path: its name and, for paths of two segments (`positive.offset`, `trace_id.string`), the
// second segment (empty for the path of the first segment alone).
template <class Item>
struct AccessorRow {
  std::string_view name;
  std::string_view sub;
  ItemAccessor<Item> accessor;
  Replaces replaces = Replaces::kNothing;
};

// The row of the path. A name that has rows with a second segment takes the next segment when
// there is one; a next segment outside the table fails with the path error naming it, a name
// outside the table with the path error naming the name.
template <class K, class Item, class ItemOf>
Result<ktl::GetSetter<K>> TablePath(std::span<const AccessorRow<Item>> rows, ktl::Path& path, ItemOf item_of,
                                    std::string_view context, std::string_view reference) {
  const std::string_view name = path.Name();
  bool has_subs = false;
  for (const auto& r : rows) has_subs = has_subs || (r.name == name && !r.sub.empty());
  std::string_view sub;
  if (has_subs) {
    if (ktl::Path* next = path.Next()) sub = next->Name();
  }
  for (const auto& r : rows) {
    if (r.name != name || r.sub != sub) continue;
    return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
        [get = r.accessor.get, item_of](const Context&, K& k) -> Result<ktlcommon::Value> { return get(item_of(k)); },
        [set = r.accessor.set, replaces = r.replaces, item_of](const Context&, K& k,
                                                                const ktlcommon::Value& v) -> Error {
          if constexpr (requires(K& h) { h.BeforeListWrite(Replaces::kNothing); }) {
            if (replaces != Replaces::kNothing) {
              k.BeforeListWrite(replaces);
              Error err = set(item_of(k), v);
              k.AfterListWrite(replaces);
              return err;
            }
          }
          return set(item_of(k), v);
        }});
  }
  return ctxerror::New(sub.empty() ? name : sub, path.String(), context, reference);
}

}  // namespace kes::ctxmetric

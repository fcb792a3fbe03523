// The span event paths, written once over any transform context K that offers GetSpanEvent().
#pragma once

#include <cstdint>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxspan/fields.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/interim.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::ctxspanevent {

inline constexpr std::string_view kName = "spanevent";
inline constexpr std::string_view kDocRef = "docs/ktl/contexts/spanevent.md";

// The getter-setter of one span event path (the path starts after any "spanevent." prefix).
template <class K>
Result<GetSetter<K>> PathGetSetter(Path* path) {
  if (path == nullptr) return interim::PathError("nil", "nil", kName, kDocRef);
  Path& p = *path;
  const std::string_view name = p.Name();
  auto event = [](K& k) { return k.GetSpanEvent(); };
  if (name == "name") {
    return fields::Text<K>([event](K& k) { return event(k).Name(); },
                           [event](K& k, std::string_view v) { event(k).SetName(v); });
  }
  if (name == "time_unix_nano" || name == "time") {
    auto read = [event](K& k) { return event(k).Timestamp(); };
    auto write = [event](K& k, pcommon::Timestamp t) { event(k).SetTimestamp(t); };
    if (name == "time") return fields::Time<K>(read, write);
    return fields::UnixNano<K>(read, write);
  }
  if (name == "attributes") return fields::Attributes<K>([event](K& k) { return event(k).Attributes(); }, p.Keys());
  if (name == "dropped_attributes_count") {
    return fields::Uint32<K>([event](K& k) { return event(k).DroppedAttributesCount(); },
                             [event](K& k, uint32_t v) { event(k).SetDroppedAttributesCount(v); });
  }
  return interim::PathError(name, p.String(), kName, kDocRef);
}

}  // namespace kes::ktl::ctxspanevent

// The span event paths, written once for every transform context that offers GetSpanEvent() (the
// paths are listed in ktlspanevent.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/field_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ctxspanevent {

inline constexpr std::string_view kName = "spanevent";
// Where the span event paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h";

// What the span event paths need of a transform context.
template <class K>
concept SpanEventContext = requires(const K& k) {
  { k.GetSpanEvent() } -> std::same_as<ptrace::SpanEvent>;
};

// The getter-setter of a span event path (the segment after `spanevent.`, or the first one in
// the span event context). Accessors are called anew on every run.
template <SpanEventContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  static constexpr auto event = [](K& k) { return k.GetSpanEvent(); };
  const std::string_view name = path.Name();
  if (name == "name") {
    return ctxutil::TextPath<K>([](K& k) { return event(k).Name(); },
                                [](K& k, std::string_view v) { event(k).SetName(v); });
  }
  if (name == "time_unix_nano" || name == "time") {
    auto read = [](K& k) { return event(k).Timestamp(); };
    auto write = [](K& k, pcommon::Timestamp t) { event(k).SetTimestamp(t); };
    if (name == "time") return ctxspan::fields::TimePath<K>(read, write);
    return ctxspan::fields::UnixNanoPath<K>(read, write);
  }
  if (name == "attributes") return ctxutil::MapPath<K>([](K& k) { return event(k).Attributes(); }, path.Keys());
  if (name == "dropped_attributes_count") {
    return ctxutil::Uint32Path<K>([](K& k) { return event(k).DroppedAttributesCount(); },
                                  [](K& k, uint32_t v) { event(k).SetDroppedAttributesCount(v); });
  }
  return ctxerror::New(name, path.String(), kName, kPathReference);
}

}  // namespace kes::ctxspanevent

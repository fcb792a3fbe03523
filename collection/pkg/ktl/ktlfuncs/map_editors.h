// The editors that rewrite the values of an attribute map held at a path: merge_maps, truncate_all,
// stringify_all and flatten. They yield nothing and write the new map with one setter call, so a
// failing run leaves the telemetry as it was.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// merge_maps(target, source, strategy): source entries are copied into the target: "insert" adds
// absent keys at the end, "update" replaces present keys in place, "upsert" does both.
dyn::FactoryPtr NewMergeMapsFactory();
// truncate_all(target, limit, utf8_safe?, truncation_marker?): cuts every text value longer than
// limit bytes to limit bytes, the marker included; utf8_safe (the default) never splits a
// character. Logs the keys of the cut values at debug level.
dyn::FactoryPtr NewTruncateAllFactory();
// stringify_all(target): every value that is not a text becomes its text form.
dyn::FactoryPtr NewStringifyAllFactory();
// flatten(target, prefix?, depth?, resolve_conflicts?): nested maps and lists become dotted keys
// on one level, up to depth levels.
dyn::FactoryPtr NewFlattenFactory();

// The family's editors: flatten, merge_maps, stringify_all, truncate_all.
std::vector<dyn::FactoryPtr> MapEditors();

}  // namespace kes::ktl::ktlfuncs

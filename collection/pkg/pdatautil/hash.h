// Content hashes of attribute maps and values: equal content gives an equal 16-byte hash whatever
// the order in which keys were added. The hashes key in-process tables (metric streams, groups,
// partitions); they are never stored or sent.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/value.h"

namespace kes::pdatautil {

using Hash = std::array<uint8_t, 16>;

// The hash of a map's content; an empty map gives 16 zero bytes without hashing.
Hash MapHash(pcommon::Map m);
// The hash of one value (an empty value or an empty map is hashed like any other).
Hash ValueHash(pcommon::Value v);

namespace internal {
// The canonical encoding MapHash hashes (for golden tests and the benchmark): a marker byte per
// key and value (hash.cc); keys, strings and bytes are each preceded by their length in unsigned LEB128.
void MapHashEncoding(pcommon::Map m, std::vector<uint8_t>& out);
}  // namespace internal

}  // namespace kes::pdatautil

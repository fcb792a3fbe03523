// A configuration tree as JSON (durations as integer nanoseconds, maps in key order).
#pragma once

#include <nlohmann/json.hpp>

#include "core/confmap/value.h"

namespace kes::confmap {

nlohmann::ordered_json ToJSON(const Value& v);

}  // namespace kes::confmap

// Writing configuration values as YAML (mapping keys in ascending order) and as indented JSON.
#pragma once

#include <string>

#include "core/confmap/value.h"

namespace YAML {
class Emitter;
}  // namespace YAML

namespace kes::kescol {

// Emits v; texts that would read back as another type are quoted, durations are written as
// their text ("5s").
void EmitYAML(YAML::Emitter& out, const confmap::Value& v);
std::string ToYAML(const confmap::Value& v);
// JSON indented by two spaces per level, with <, > and & escaped; durations as nanoseconds.
std::string ToJSON(const confmap::Value& v);

}  // namespace kes::kescol

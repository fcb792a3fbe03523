// Severity parsing: the value of one field turned into the entry's severity and severity text
// through a table built once from a preset and the user's mapping.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "collection/pkg/tramlet/entry/field.h"
#include "core/confmap/value.h"

namespace kes::tramlet::helper {

// Key text (lower case; decimal numbers as they are) -> severity.
using SeverityMap = std::map<std::string, entry::Severity, std::less<>>;

class SeverityParser {
 public:
  // Sets Severity and SeverityText, or fails ("parse: <cause>", or the missing-field agent error).
  Error Parse(entry::Entry* e) const;

  entry::Field ParseFrom;
  SeverityMap Mapping;
  bool overwriteText = false;
};

struct SeverityConfig {
  std::optional<entry::Field> ParseFrom;
  std::string Preset;
  std::map<std::string, confmap::Value> Mapping;
  bool OverwriteText = false;

  template <class V>
  void Visit(V& v) {
    v("parse_from", ParseFrom);
    v("preset", Preset);
    v("mapping", Mapping);
    v("overwrite_text", OverwriteText);
  }
  // "type T cannot be parsed as a severity", "missing required field 'parse_from'".
  Result<SeverityParser> Build() const;
};

}  // namespace kes::tramlet::helper

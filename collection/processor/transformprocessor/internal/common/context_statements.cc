/*
 * Checks a configured context name against the nine known ones, ignoring ASCII case, and stores
 * its lower-case form.
 */
#include "collection/processor/transformprocessor/internal/common/context_statements.h"

#include <array>

#include "core/base/text.h"

namespace kes::transformprocessor::common {

Error ContextID::UnmarshalText(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kNames = {"resource", "scope",    "span", "spanevent", "metric",
                                                             "datapoint", "exemplar", "log",  "profile"};
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view name : kNames) {
    if (lower == name) {
      // The value changes on a match alone, so a rejected text leaves the earlier name in place.
      value_ = std::move(lower);
      return Error();
    }
  }
  return NewError("unknown context " + lower);
}

}  // namespace kes::transformprocessor::common

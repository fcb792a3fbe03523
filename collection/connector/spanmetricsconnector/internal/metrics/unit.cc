/*
 * Converts Unit to and from its text; parsing lower-cases the input first, so letter case does not
 * matter.
 */
#include "collection/connector/spanmetricsconnector/internal/metrics/unit.h"

#include <cctype>

#include "core/base/text.h"

namespace kes::spanmetricsconnector::metrics {

std::string Unit::String() const {
  switch (v_) {
    case kMilliseconds:
      return "ms";
    case kSeconds:
      return "s";
    default:
      return "";
  }
}

Error Unit::UnmarshalText(std::string_view text) {
  std::string lower(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ms") {
    v_ = kMilliseconds;
    return Error();
  }
  if (lower == "s") {
    v_ = kSeconds;
    return Error();
  }
  // v_ keeps its previous unit on failure.
  return NewError("unknown Unit " + text::Quote(lower) + ", allowed units are " + text::Quote("ms") + " and " +
                  text::Quote("s"));
}

}  // namespace kes::spanmetricsconnector::metrics

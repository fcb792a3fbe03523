/*
 * Renders a validation failure as its path joined by "::" and then the cause's message, or that
 * message alone.
 */
#include "core/confmap/validate.h"

namespace kes::confmap {

std::string PathError::Message() const {
  if (path_.empty()) return causes_[0].Message();
  std::string out;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i) out += "::";
    out += path_[i];
  }
  out += ": ";
  out += causes_[0].Message();
  return out;
}

}  // namespace kes::confmap

/*
 * Builds the error messages for entries of a component section whose type has no factory or whose
 * body cannot be decoded.
 */
#include "core/kescol/internal/configunmarshaler/configs.h"

namespace kes::kescol::configunmarshaler {

Error ErrorUnknownType(const component::ID& id, const std::vector<component::Type>& valid) {
  // Only the type is compared, so "logging/x" gets this message as well, in whichever section it
  // stands.
  if (id.Type().String() == "logging") {
    return NewError("the logging exporter has been deprecated, use the debug exporter instead");
  }
  std::string list = "[";
  // Types are listed in the caller's order, separated by single spaces.
  for (size_t i = 0; i < valid.size(); ++i) {
    if (i) list += ' ';
    list += valid[i].String();
  }
  list += ']';
  return Errorf("unknown type: {} for id: {} (valid values: {})", text::Quote(id.Type().String()),
                text::Quote(id.String()), list);
}

Error ErrorUnmarshalError(const component::ID& id, const Error& err) {
  return Wrap(err, fmt::format("error reading configuration for {}", text::Quote(id.String())));
}

}  // namespace kes::kescol::configunmarshaler

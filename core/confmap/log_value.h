// Configuration as a log field value: a decoded tree, or a record encoded first (secrets stay
// redacted, as the encoder writes them).
#pragma once

#include "core/confmap/encode.h"
#include "core/confmap/value.h"
#include "core/log/field.h"

namespace kes::confmap {

log::Value ToLogValue(const Value& v);

// The record encoded, as a log value; the encoder's failure text when it cannot be encoded.
template <class T>
log::Value ConfigLogValue(const T& cfg) {
  auto encoded = Encode(cfg);
  if (!encoded.ok()) return log::Value(encoded.error().Message());
  return ToLogValue(*encoded);
}

}  // namespace kes::confmap

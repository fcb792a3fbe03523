// A configuration record as a log value (secrets stay redacted).
#pragma once

#include "core/base/text.h"
#include "core/confmap/confmap.h"
#include "core/log/field.h"

namespace kes::healthcheck {

log::Value ToLogValue(const confmap::Value& v);

template <class T>
log::Value ConfigLogValue(const T& cfg) {
  auto encoded = confmap::Encode(cfg);
  if (!encoded.ok()) return log::Value(encoded.error().Message());
  return ToLogValue(*encoded);
}

}  // namespace kes::healthcheck

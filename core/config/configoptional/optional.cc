/*
 * Builds the two errors behind Optional's checks: one for a held record with its own "enabled"
 * key, one for an "enabled" value that is not a bool.
 */
#include "core/config/configoptional/optional.h"

namespace kes::configoptional::internal {

Error ErrEnabledField() {
  return NewError("configoptional: underlying type cannot have a field with mapstructure tag 'enabled'");
}

Error EnabledTypeError(const confmap::Value& v) {
  return Errorf("unexpected type {} for 'enabled': got '{}' value expected 'true' or 'false'", confmap::TypeName(v),
                confmap::FormatValue(v));
}

}  // namespace kes::configoptional::internal

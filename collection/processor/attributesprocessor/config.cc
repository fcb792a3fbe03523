/*
 * Rejects a configuration whose action list is empty; the selection is not examined here.
 */
#include "collection/processor/attributesprocessor/config.h"

namespace kes::attributesprocessor {

Error Config::Validate() const {
  if (Settings.Actions.empty()) return NewError("missing required field \"actions\"");
  return Error();
}

}  // namespace kes::attributesprocessor

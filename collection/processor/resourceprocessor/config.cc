/*
 * Refuses an empty action list, with which a processor would change nothing.
 */
#include "collection/processor/resourceprocessor/config.h"

namespace kes::resourceprocessor {

Error Config::Validate() const {
  if (AttributesActions.empty()) return NewError("missing required field \"attributes\"");
  return Error();
}

}  // namespace kes::resourceprocessor

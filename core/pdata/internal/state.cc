/*
 * Ends the program with a message when the inline CheckIndex fails.
 */
#include "core/pdata/internal/state.h"

#include <string>

namespace kes::pdata::internal {

// Takes signed values, so index -1 prints as [-1].
void IndexOutOfRange(int64_t i, int64_t len) {
  Fatal("runtime error: index out of range [" + std::to_string(i) + "] with length " + std::to_string(len));
}

}  // namespace kes::pdata::internal

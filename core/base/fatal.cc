#include "core/base/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kes {

void Fatal(std::string_view message) {
  std::string line = "panic: ";
  line.append(message);
  line.push_back('\n');
  // A plain write: no locale, no allocation beyond the line, safe in any state.
  ssize_t n [[maybe_unused]] = ::write(2, line.data(), line.size());
  std::abort();
}

}  // namespace kes

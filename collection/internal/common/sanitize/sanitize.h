// URLs made safe for log entries and failure messages.
#pragma once

#include <string>
#include <string_view>

namespace kes::sanitize {

// The URL in canonical form (characters not allowed in the path or fragment percent-encoded, the
// query as given) with every line feed and carriage return removed.
std::string URL(std::string_view url);

}  // namespace kes::sanitize

// libFuzzer target: CSV rows, quote-aware splitting, key-value pairs and URIs from untrusted text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/internal/coreinternal/parseutils/parser.h"

// The first byte picks the delimiter and the remaining bytes form the text, so mutation can steer
// both. Results are thrown away, as a run only shows crashes and sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Keeps data[0] readable and stops size - 1 from wrapping around.
  if (size == 0) return 0;
  const char delim = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)kes::parseutils::ReadCSVRow(text, delim == '"' || delim == '\n' || delim == '\r' ? ',' : delim, (size & 1) != 0);
  auto split = kes::parseutils::SplitString(text, std::string_view(reinterpret_cast<const char*>(data), 1 + (size & 1)));
  if (split.ok()) (void)kes::parseutils::ParseKeyValuePairs(split.value(), "=");
  (void)kes::parseutils::ParseURI(text, true);
  (void)kes::parseutils::ParseURI(text, false);
  return 0;
}

// Fuzzes ParseCSV's row reading: the first byte picks the mode and the delimiter (one byte or a
// character of several bytes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"
#include "core/base/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kes::ktl::ktlfuncs::CSVMode;
  static constexpr std::string_view kDelimiters[] = {",", ";", "\t", "§", "日", "\"", "\n", "\xff"};
  static constexpr CSVMode kModes[] = {CSVMode::kStrict, CSVMode::kLazyQuotes, CSVMode::kIgnoreQuotes};
  if (size < 1) return 0;
  const std::string_view row(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view delimiter = kDelimiters[data[0] % 8];
  const CSVMode mode = kModes[(data[0] / 8) % 3];
  auto fields = kes::ktl::ktlfuncs::ReadCSVFields(row, delimiter, mode);
  // Quoted reading never invents text: the fields hold no more bytes than the row.
  if (fields.ok()) {
    size_t n = 0;
    for (const auto& f : *fields) n += f.size();
    if (n > row.size()) kes::Fatal("fields longer than the row");
  }
  return 0;
}

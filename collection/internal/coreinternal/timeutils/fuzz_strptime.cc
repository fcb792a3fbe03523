// libFuzzer target: a strptime format and a value (split at the first line feed) through
// validation, the flexible search (plain and with localized names) and formatting; native
// layouts through parsing with the zone-abbreviation reparse and year completion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/internal/coreinternal/timeutils/timeutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view format = in.substr(0, nl);
  const std::string value(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  using namespace kes::timeutils;
  (void)ParseLayout(format, value, Location::UTC());
  (void)FormatLayout(format, Time::Date(2024, 3, 5, 7, 8, 9, 123, Location::UTC()));
  (void)ValidateNativeLayout(format);
  (void)ParseNativeLayout(format, kes::pcommon::RawValue(value), Location::UTC());
  static const char* const kLocales[] = {"de-DE", "fr-FR", "iw", "zh-TW"};
  (void)ParseLocalizedNativeLayout(format, kes::pcommon::RawValue(value), Location::UTC(), kLocales[size % 4]);
  if (ValidateStrptime(format)) return 0;
  auto parser = NewStrptimeParser(format);
  if (!parser.ok()) return 0;
  (void)parser.value()->Parse(kes::pcommon::RawValue(value), Location::UTC());
  (void)parser.value()->ParseLocalized(kes::pcommon::RawValue(value), Location::UTC(), kLocales[(size / 4) % 4]);
  (void)FormatStrptime(format, Time());
  return 0;
}

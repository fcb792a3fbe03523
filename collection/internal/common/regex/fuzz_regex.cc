// libFuzzer target: the group-syntax rewrite and the compile of arbitrary patterns; a compiled
// pattern is matched against the input itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/internal/common/regex/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string normal = kes::regex::NormalizeGroupSyntax(in);
  if (normal.size() < in.size()) __builtin_trap();
  auto re = kes::regex::Compile(in);
  if (re.ok()) {
    re2::StringPiece m;
    (*re)->Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1);
  }
  return 0;
}

// Fuzzes Format: the first line is the format, every further line one value, its first byte
// picking the kind (text, integer, float, bool, nil, bytes, duration) and the rest giving its
// content. A format without verbs and no values must come back unchanged; texts that are valid
// UTF-8 in a valid format must give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/fuzz_call.h"
#include "collection/pkg/ktl/ktlfuncs/string_converters.h"
#include "core/base/fatal.h"
#include "core/base/text.h"

namespace {

using kes::ktlcommon::Value;

// Up to eight bytes of s as a number.
uint64_t Bits(std::string_view s) {
  uint64_t u = 0;
  std::memcpy(&u, s.data(), s.size() < sizeof u ? s.size() : sizeof u);
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [format, rest] = kes::ktl::ktlfuncs::fuzz::SplitLine(data, size);
  std::vector<Value> values;
  bool utf8 = kes::text::ValidUTF8(format);
  while (!rest.empty() && values.size() < 16) {
    auto [line, next] = kes::ktl::ktlfuncs::fuzz::SplitLine(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    rest = next;
    if (line.empty()) continue;
    const std::string_view body = line.substr(1);
    switch (static_cast<uint8_t>(line[0]) % 7) {
      case 0:
        values.push_back(Value::StrView(body));
        utf8 = utf8 && kes::text::ValidUTF8(body);
        break;
      case 1: values.push_back(Value::Int(static_cast<int64_t>(Bits(body)))); break;
      case 2: {
        double d = 0;
        const uint64_t u = Bits(body);
        std::memcpy(&d, &u, sizeof d);
        values.push_back(Value::Float(d));
        break;
      }
      case 3: values.push_back(Value::Bool(!body.empty())); break;
      case 4: values.push_back(Value::Nil()); break;
      case 5:
        values.push_back(Value::BytesView(body));
        utf8 = false;
        break;
      default: values.push_back(Value::Duration(static_cast<int64_t>(Bits(body)))); break;
    }
  }
  const std::string out = kes::ktl::ktlfuncs::FormatValues(format, values);
  if (values.empty() && format.find('%') == std::string_view::npos && out != format) {
    kes::Fatal("Format changed a format without verbs");
  }
  if (utf8 && !kes::text::ValidUTF8(out)) kes::Fatal("Format made invalid UTF-8 of valid input");
  return 0;
}

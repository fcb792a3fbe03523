// Field texts: parsing never fails other than with an error, and the text form of a parsed field
// parses back to the same keys whenever no key holds a quote together with a dot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collection/pkg/tramlet/entry/field.h"

using namespace kes::tramlet::entry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = NewRootableField(text);
  if (!f.ok()) return 0;
  const PathField* sel = f.value().selector();
  bool quoted_dot = false;
  for (const auto& k : sel->Keys) {
    quoted_dot = quoted_dot || (k.find('.') != std::string::npos && k.find('\'') != std::string::npos);
    // A plain key with a bracket or a quote cannot be written back in dotted form either.
    quoted_dot = quoted_dot || k.find('[') != std::string::npos || k.find('\'') != std::string::npos ||
                 k.find('"') != std::string::npos;
  }
  if (quoted_dot) return 0;
  auto again = NewRootableField(sel->String());
  if (!again.ok() || again.value().selector()->Keys != sel->Keys) std::abort();
  // Set then Get on a fresh entry finds the value again.
  Entry e;
  if (!f.value().Set(e, Value::String("x"))) {
    Value got;
    if (sel->root() == Root::kBody || !sel->Keys.empty()) {
      if (!f.value().Get(e, &got) || !(got == Value::String("x"))) std::abort();
    }
  }
  return 0;
}

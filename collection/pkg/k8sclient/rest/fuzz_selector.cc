// libFuzzer target: label and field selector texts; a parsed selector's text parses to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/k8sclient/rest/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto l = kes::k8sclient::LabelSelector::Parse(text); l.ok()) {
    auto again = kes::k8sclient::LabelSelector::Parse(l->String());
    if (!again.ok() || again->String() != l->String()) __builtin_trap();
    (void)l->Matches({{"a", "b"}});
  }
  if (auto f = kes::k8sclient::FieldSelector::Parse(text); f.ok()) {
    auto again = kes::k8sclient::FieldSelector::Parse(f->String());
    if (!again.ok() || again->String() != f->String()) __builtin_trap();
  }
  return 0;
}

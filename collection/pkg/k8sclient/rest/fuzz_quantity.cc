// libFuzzer target: quantity texts; the canonical text of a parsed quantity parses to an equal one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/k8sclient/rest/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto q = kes::k8sclient::Quantity::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!q.ok()) return 0;
  auto again = kes::k8sclient::Quantity::Parse(q->String());
  if (!again.ok() || !(*again == *q)) __builtin_trap();
  (void)q->MilliValue();
  return 0;
}

// Fuzzes ParseXML: any text either fails or gives a map that nests no deeper than the data model
// decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/ktl/ktlfuncs/fuzz_value_depth.h"
#include "collection/pkg/ktl/ktlfuncs/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = kes::ktl::ktlfuncs::ParseXMLText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v.ok()) kes::ktl::ktlfuncs::fuzz::CheckNesting(*v);
  return 0;
}

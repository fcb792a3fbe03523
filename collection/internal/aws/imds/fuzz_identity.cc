// Feeds arbitrary bytes to the identity document decoder: it must return a document or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/internal/aws/imds/imds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = kes::aws::imds::ParseInstanceIdentityDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)doc.ok();
  return 0;
}

// Feeds arbitrary bytes to the task and container record decoders: each must return a record or an
// error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/internal/aws/ecsutil/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kes::aws::ecsutil::ParseTaskMetadata(in).ok();
  (void)kes::aws::ecsutil::ParseContainerMetadata(in).ok();
  return 0;
}

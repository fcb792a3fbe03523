// JWK Set parsing of arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/internal/jose/jwk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kes::jose::ParseKeySet(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

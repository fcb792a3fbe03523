// Feeds arbitrary bytes to the credential decoders and the INI parser: each must return a value or
// an error. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/internal/aws/awsconfig/credentials.h"
#include "collection/internal/aws/awsconfig/shared_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: (void)kes::aws::ParseCredentialsJSON(in, "fuzz").ok(); break;
    case 1: (void)kes::aws::ParseAssumeRoleWithWebIdentityResponse(in).ok(); break;
    case 2: (void)kes::aws::ParseIni(in).ok(); break;
    default: (void)kes::aws::ParseISO8601(in).ok(); break;
  }
  return 0;
}

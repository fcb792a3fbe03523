// libFuzzer target: the TPM 2.0 key-file decoder. The input is the DER body of the key file, put
// into a "TSS2 PRIVATE KEY" PEM block so that every input reaches the DER reader.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/configtls/tpm_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data, static_cast<int>(size));
  b64.resize(static_cast<size_t>(n));
  std::string pem = "-----BEGIN TSS2 PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END TSS2 PRIVATE KEY-----\n";
  auto key = kes::configtls::internal::DecodeTPMKeyFile(pem);
  if (key.ok()) {
    // Every field of a decoded file lies inside the input.
    if (key->public_area.size() + key->private_area.size() > size) __builtin_trap();
  }
  return 0;
}

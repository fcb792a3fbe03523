// Compact JWS parsing and signature checking of arbitrary tokens against fixed keys of every family.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "collection/internal/jose/jws.h"
#include "collection/internal/jose/keys.h"

namespace {

const std::vector<kes::jose::PKey>& Keys() {
  static const std::vector<kes::jose::PKey> keys = {
      kes::jose::AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))),
      kes::jose::AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
      kes::jose::AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521")),
      kes::jose::AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
  };
  return keys;
}

}  // namespace

// The keys are made before inputs are timed: an RSA key can take over a second to generate when
// every core is busy with other targets.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)Keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto jws = kes::jose::ParseCompact(token, kes::jose::SupportedAlgorithms());
  if (!jws.ok()) return 0;
  for (const auto& key : Keys()) {
    (void)kes::jose::VerifySignature(jws->alg, jws->signing_input, jws->signature, key);
  }
  return 0;
}

// Message digests and HMACs over OpenSSL EVP, written as lower-case hexadecimal. The digests are
// fetched once for the process and shared; every call is safe from any thread.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::digest {

// The provider's digests, fetched on first use; null when the provider refuses one (MD5 under a
// FIPS-only configuration).
const EVP_MD* MD5();
const EVP_MD* SHA1();
const EVP_MD* SHA256();
const EVP_MD* SHA512();
const EVP_MD* SHA3_256();

// Lower-case hex of bytes, two digits a byte, high nibble first.
std::string Hex(const unsigned char* p, size_t n);

// The digest of data in hex. Fails with "<name> digest failed" (or "digest unavailable" for a
// null digest).
Result<std::string> HexDigest(const EVP_MD* md, std::string_view data);

// The HMAC of data under key with that digest, in hex. Fails with "HMAC-<name> failed" (or
// "digest unavailable").
Result<std::string> HexHMAC(const EVP_MD* md, std::string_view key, std::string_view data);

}  // namespace kes::digest

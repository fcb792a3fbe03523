/*
 * Computes digests and HMACs through OpenSSL 3 and returns them as hexadecimal text. The
 * algorithms are fetched together on first use into one process-wide object, and the accessors
 * lend out its pointers. Callers pass such a pointer to the hashing functions, which turn a null
 * one into an error and empty OpenSSL's error queue when a call fails.
 */
#include "collection/internal/common/digest/digest.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace kes::digest {

namespace {

// Owns the fetched algorithms. A fetch that fails leaves its pointer null without affecting the
// others.
struct Digests {
  struct Free {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  std::unique_ptr<EVP_MD, Free> md5{EVP_MD_fetch(nullptr, "MD5", nullptr)};
  std::unique_ptr<EVP_MD, Free> sha1{EVP_MD_fetch(nullptr, "SHA1", nullptr)};
  std::unique_ptr<EVP_MD, Free> sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  std::unique_ptr<EVP_MD, Free> sha512{EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  std::unique_ptr<EVP_MD, Free> sha3_256{EVP_MD_fetch(nullptr, "SHA3-256", nullptr)};
  // The body runs after the member fetches, so errors queued by a refused algorithm are dropped
  // here and cannot be mistaken for the failure of a later OpenSSL call on this thread.
  Digests() { ERR_clear_error(); }
};

// The language guarantees a single initialization even when threads race to the first call.
const Digests& TheDigests() {
  static const Digests d;
  return d;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// The pointer is borrowed from the shared object: callers must not free it.
const EVP_MD* MD5() { return TheDigests().md5.get(); }
const EVP_MD* SHA1() { return TheDigests().sha1.get(); }
const EVP_MD* SHA256() { return TheDigests().sha256.get(); }
const EVP_MD* SHA512() { return TheDigests().sha512.get(); }
const EVP_MD* SHA3_256() { return TheDigests().sha3_256.get(); }

std::string Hex(const unsigned char* p, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The byte 0x4f gives '4' from its high four bits, then 'f' from the low four.
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 15];
  }
  return out;
}

Result<std::string> HexDigest(const EVP_MD* md, std::string_view data) {
  if (md == nullptr) return NewError("digest unavailable");
  // EVP_MAX_MD_SIZE fits the longest digest, so n, set by the call, tells how many bytes are
  // meaningful.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out;
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
    ERR_clear_error();
    return NewError(fmt::format("{} digest failed", EVP_MD_get0_name(md)));
  }
  return Hex(out.data(), n);
}

Result<std::string> HexHMAC(const EVP_MD* md, std::string_view key, std::string_view data) {
  if (md == nullptr) return NewError("digest unavailable");
  std::array<unsigned char, EVP_MAX_MD_SIZE> out;
  size_t n = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  // The algorithm is passed on by name, and the MAC is fetched, keyed and finished in this one
  // call. Null means failure; otherwise n holds the length.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, EVP_MD_get0_name(md), nullptr, k, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(),
                &n) == nullptr) {
    ERR_clear_error();
    return NewError(fmt::format("HMAC-{} failed", EVP_MD_get0_name(md)));
  }
  return Hex(out.data(), n);
}

}  // namespace kes::digest

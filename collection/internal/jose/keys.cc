/*
 * Wraps OpenSSL keys and sorts them, and the JOSE algorithm names, into the RSA, ECDSA and Ed25519
 * families. The lists in FamilyAlgorithms feed the other lookups: SupportedAlgorithms joins them
 * and AlgorithmFamily searches them. Raw pointers from OpenSSL go through AdoptKey, which makes a
 * PKey their owner or returns an empty one for null, and FamilyOf classifies a key by its OpenSSL
 * type.
 */
#include "collection/internal/jose/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/base/error.h"

namespace kes::jose {

PKey AdoptKey(EVP_PKEY* key) { return key == nullptr ? PKey() : PKey(key, EVP_PKEY_free); }

std::string_view FamilyName(KeyFamily family) {
  switch (family) {
    case KeyFamily::kRSA:
      return "rsa";
    case KeyFamily::kECDSA:
      return "ecdsa";
    case KeyFamily::kEd25519:
      return "ed25519";
  }
  return "";
}

// A name added here also needs a row in ParamsOf of jws.cc, or signing and verifying refuse it.
const std::vector<std::string>& FamilyAlgorithms(KeyFamily family) {
  static const std::vector<std::string> rsa = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};
  static const std::vector<std::string> ecdsa = {"ES256", "ES384", "ES512"};
  static const std::vector<std::string> ed25519 = {"EdDSA"};
  switch (family) {
    case KeyFamily::kRSA:
      return rsa;
    case KeyFamily::kECDSA:
      return ecdsa;
    case KeyFamily::kEd25519:
      return ed25519;
  }
  return rsa;
}

const std::vector<std::string>& SupportedAlgorithms() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (KeyFamily f : {KeyFamily::kRSA, KeyFamily::kECDSA, KeyFamily::kEd25519}) {
      // Both calls return a reference to the same static vector, so begin and end belong together;
      // returning by value would break this.
      v.insert(v.end(), FamilyAlgorithms(f).begin(), FamilyAlgorithms(f).end());
    }
    return v;
  }();
  return all;
}

std::optional<KeyFamily> AlgorithmFamily(std::string_view alg) {
  for (KeyFamily f : {KeyFamily::kRSA, KeyFamily::kECDSA, KeyFamily::kEd25519}) {
    for (const auto& a : FamilyAlgorithms(f)) {
      if (a == alg) return f;
    }
  }
  return std::nullopt;
}

std::optional<KeyFamily> FamilyOf(const EVP_PKEY* key) {
  if (key == nullptr) return std::nullopt;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyFamily::kRSA;
    case EVP_PKEY_EC:
      return KeyFamily::kECDSA;
    case EVP_PKEY_ED25519:
      return KeyFamily::kEd25519;
    default:
      return std::nullopt;
  }
}

// Encodes only the public half to DER and decodes it again, giving an independent key without the
// private part.
Result<PKey> PublicKeyOf(const PKey& key) {
  if (!key) return NewError("no key");
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return NewError("cannot encode the public key");
  const unsigned char* p = der;
  PKey pub = AdoptKey(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  if (!pub) return NewError("cannot decode the public key");
  return pub;
}

namespace {

// Passed as the PEM passphrase callback: its failure makes an encrypted key an error, where
// OpenSSL's default would prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<PKey> ParseRSAPrivateKeyFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return NewError("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  PKey key = AdoptKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return NewError("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  }
  // The PEM reader accepts other key types too, so an EC private key parses and is turned away
  // here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return NewError("key is not a valid RSA private key");
  return key;
}

}  // namespace kes::jose

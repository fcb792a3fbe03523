// Test support for JOSE users: fresh keys of every family, their public JWKs, and JWTs signed
// with them. Only tests include it.
#pragma once

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "collection/internal/jose/base64url.h"
#include "collection/internal/jose/jws.h"
#include "collection/internal/jose/keys.h"

namespace kes::jose::josetest {

// A new private key: "RSA" (with bits), "P-256", "P-384", "P-521" or "Ed25519".
inline PKey NewKey(std::string_view kind, unsigned bits = 2048) {
  if (kind == "RSA") return AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (kind == "Ed25519") return AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const char* group = kind == "P-256" ? "P-256" : kind == "P-384" ? "P-384" : "P-521";
  return AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
}

// The key for an algorithm ("RS256" -> RSA, "ES384" -> P-384, "EdDSA" -> Ed25519).
inline PKey NewKeyFor(std::string_view alg) {
  if (alg == "ES256") return NewKey("P-256");
  if (alg == "ES384") return NewKey("P-384");
  if (alg == "ES512") return NewKey("P-521");
  if (alg == "EdDSA") return NewKey("Ed25519");
  return NewKey("RSA");
}

inline std::string BNParam(const PKey& key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The public JWK of key, with "kid" and "alg" when not empty.
inline nlohmann::json PublicJWK(const PKey& key, std::string_view kid = "", std::string_view alg = "") {
  nlohmann::json j;
  switch (*FamilyOf(key.get())) {
    case KeyFamily::kRSA:
      j["kty"] = "RSA";
      j["n"] = Base64URLEncode(BNParam(key, OSSL_PKEY_PARAM_RSA_N));
      j["e"] = Base64URLEncode(BNParam(key, OSSL_PKEY_PARAM_RSA_E));
      break;
    case KeyFamily::kECDSA: {
      char group[32] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len);
      std::string g(group, len);
      size_t size = g == "prime256v1" ? 32 : g == "secp384r1" ? 48 : 66;
      j["kty"] = "EC";
      j["crv"] = size == 32 ? "P-256" : size == 48 ? "P-384" : "P-521";
      unsigned char point[1 + 2 * 66];
      size_t plen = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &plen);
      j["x"] = Base64URLEncode(std::string_view(reinterpret_cast<char*>(point) + 1, size));
      j["y"] = Base64URLEncode(std::string_view(reinterpret_cast<char*>(point) + 1 + size, size));
      break;
    }
    case KeyFamily::kEd25519: {
      unsigned char raw[32];
      size_t len = sizeof(raw);
      EVP_PKEY_get_raw_public_key(key.get(), raw, &len);
      j["kty"] = "OKP";
      j["crv"] = "Ed25519";
      j["x"] = Base64URLEncode(std::string_view(reinterpret_cast<char*>(raw), len));
      break;
    }
  }
  if (!kid.empty()) j["kid"] = std::string(kid);
  if (!alg.empty()) j["alg"] = std::string(alg);
  return j;
}

// A JWK Set document of the given JWKs.
inline std::string KeySet(std::initializer_list<nlohmann::json> keys) {
  nlohmann::json doc;
  doc["keys"] = nlohmann::json::array();
  for (const auto& k : keys) doc["keys"].push_back(k);
  return doc.dump();
}

// A signed token of claims (a JSON object) with alg and, when not empty, kid.
inline std::string Sign(const nlohmann::json& claims, std::string_view alg, const PKey& key,
                        std::string_view kid = "") {
  nlohmann::json header = {{"typ", "JWT"}};
  if (!kid.empty()) header["kid"] = std::string(kid);
  auto token = SignCompact(header, claims.dump(), alg, key);
  return token.ok() ? *token : std::string("<signing failed: ") + token.error().Message() + ">";
}

// Seconds since the epoch, offset by delta.
inline int64_t Now(std::chrono::seconds delta = std::chrono::seconds(0)) {
  return std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + delta).time_since_epoch())
      .count();
}

// The PEM text of a private key (PKCS #8).
inline std::string PrivatePEM(const PKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace kes::jose::josetest

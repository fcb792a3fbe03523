/*
 * Turns the text of a JWK Set into OpenSSL public keys. ParseKeySet checks the nesting, parses the
 * document and hands each element to KeyOf, which picks a builder by "kty" and "crv". The builders
 * decode the base64url members and assemble the key: RSA and EC through an OpenSSL parameter list
 * in FromData, Ed25519 straight from its raw bytes. KeyOf can return an error, a key, or a success
 * holding a null key; the last means skip this element, while an error ends the whole parse.
 */
#include "collection/internal/jose/jwk.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "collection/internal/jose/base64url.h"
#include "collection/internal/jose/jws.h"
#include "core/base/error.h"

namespace kes::jose {

namespace {

using Json = nlohmann::json;

// Decodes a required base64url member. Absent, non-text, undecodable and empty values are all
// errors that name the member, so the key builders can rely on at least one byte.
Result<std::string> Member(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return Errorf("missing or non-text member \"{}\"", name);
  auto raw = Base64URLDecode(it->get<std::string>());
  if (!raw.ok()) return Wrap(raw.error(), std::string("member \"") + name + "\"");
  if (raw->empty()) return Errorf("empty member \"{}\"", name);
  return raw;
}

// Reads an optional member: absent and non-text values both give an empty string, so a numeric
// "kty" counts as an unknown kind and is skipped rather than failing the set.
std::string Text(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes ownership of bld and frees it on success and failure alike, so a caller must not touch it
// afterwards. The selection EVP_PKEY_PUBLIC_KEY imports public parts only.
Result<PKey> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) return NewError("cannot build the key parameters");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) {
    ERR_clear_error();
    return NewError("invalid key parameters");
  }
  return AdoptKey(raw);
}

Result<PKey> RSAKey(const Json& j) {
  auto n = Member(j, "n");
  if (!n.ok()) return n.error();
  auto e = Member(j, "e");
  if (!e.ok()) return e.error();
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  bool ok = bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1;
  Result<PKey> key = ok ? FromData("RSA", bld) : Result<PKey>(NewError("invalid RSA key"));
  // FromData has already freed bld when ok is true; freeing it again would be a double free.
  if (!ok) OSSL_PARAM_BLD_free(bld);
  // The builder only points at the numbers until FromData converts them, so they must live up to
  // here.
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

struct Curve {
  const char* crv;
  const char* group;
  size_t size;
};
// P-521 coordinates take 66 bytes, since 521 bits do not fit in 65 (520 bits).
constexpr Curve kCurves[] = {{"P-256", "prime256v1", 32}, {"P-384", "secp384r1", 48}, {"P-521", "secp521r1", 66}};

Result<PKey> ECKey(const Json& j, const Curve& curve) {
  auto x = Member(j, "x");
  if (!x.ok()) return x.error();
  auto y = Member(j, "y");
  if (!y.ok()) return y.error();
  if (x->size() != curve.size || y->size() != curve.size) return Errorf("invalid coordinate length for {}", curve.crv);
  // The byte 4 marks an uncompressed point, followed by X and Y without separators, which is why
  // both lengths must be exact: for P-256 that is 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr || OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    OSSL_PARAM_BLD_free(bld);
    return NewError("invalid EC key");
  }
  auto key = FromData("EC", bld);
  if (!key.ok()) return key;
  // The point must lie on the curve.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new((*key).get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return NewError("EC point is not on the curve");
  }
  return key;
}

Result<PKey> Ed25519Key(const Json& j) {
  auto x = Member(j, "x");
  if (!x.ok()) return x.error();
  if (x->size() != 32) return NewError("invalid Ed25519 key length");
  PKey key = AdoptKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  if (!key) {
    ERR_clear_error();
    return NewError("invalid Ed25519 key");
  }
  return key;
}

// The key of one JWK, or a null key for a kind that is skipped.
Result<PKey> KeyOf(const Json& j, KeyFamily* family) {
  const std::string kty = Text(j, "kty");
  if (kty == "RSA") {
    *family = KeyFamily::kRSA;
    return RSAKey(j);
  }
  if (kty == "EC") {
    const std::string crv = Text(j, "crv");
    for (const Curve& c : kCurves) {
      if (crv == c.crv) {
        *family = KeyFamily::kECDSA;
        return ECKey(j, c);
      }
    }
    return PKey();
  }
  if (kty == "OKP" && Text(j, "crv") == "Ed25519") {
    *family = KeyFamily::kEd25519;
    return Ed25519Key(j);
  }
  return PKey();
}

}  // namespace

Result<std::vector<JSONWebKey>> ParseKeySet(std::string_view json) {
  if (Error err = CheckJSONDepth(json)) return err;
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return NewError("invalid JSON");
  if (!doc.is_object()) return NewError("a key set must be a JSON object");
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) return NewError("a key set must have a \"keys\" list");
  std::vector<JSONWebKey> out;
  for (size_t i = 0; i < keys->size(); ++i) {
    const Json& j = (*keys)[i];
    if (!j.is_object()) return Errorf("key {}: not a JSON object", i);
    JSONWebKey k;
    auto key = KeyOf(j, &k.family);
    // The index counts skipped entries too: in a set of an "oct" key followed by a broken RSA key,
    // the error names key 1.
    if (!key.ok()) return Wrap(key.error(), "key " + std::to_string(i));
    if (!*key) continue;
    k.key = std::move(*key);
    k.kid = Text(j, "kid");
    k.alg = Text(j, "alg");
    k.use = Text(j, "use");
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace kes::jose

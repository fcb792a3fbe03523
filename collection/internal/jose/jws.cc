/*
 * Splits, verifies and signs compact JWS tokens on top of OpenSSL. ParseCompact only takes a token
 * apart and checks its header; the alg, signing_input and signature it returns are what
 * VerifySignature takes, along with a key. Verifying and signing share one path: ParamsOf maps the
 * algorithm name to its parameters, CheckKey matches the key against them, and Init sets digest
 * and padding. ECDSA needs an extra step, because JWS carries R || S at fixed width while OpenSSL
 * works with DER, so RawToDER and DERToRaw convert between the two.
 */
#include "collection/internal/jose/jws.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "collection/internal/jose/base64url.h"

namespace kes::jose {

namespace {

using Json = nlohmann::json;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// What one algorithm name demands of the key and of the OpenSSL setup. group and coord are set for
// ECDSA only; coord is the byte length of R and of S, so an ES256 signature is 2 * 32 = 64 bytes.
struct AlgParams {
  KeyFamily family;
  const EVP_MD* (*md)();  // null for EdDSA
  bool pss = false;
  const char* group = nullptr;  // ECDSA curve
  size_t coord = 0;             // ECDSA coordinate size
};

// Names match exactly, including case; an unlisted one, such as "none" or "rs256", gives nullopt,
// and both callers refuse it.
std::optional<AlgParams> ParamsOf(std::string_view alg) {
  if (alg == "RS256") return AlgParams{KeyFamily::kRSA, EVP_sha256};
  if (alg == "RS384") return AlgParams{KeyFamily::kRSA, EVP_sha384};
  if (alg == "RS512") return AlgParams{KeyFamily::kRSA, EVP_sha512};
  if (alg == "PS256") return AlgParams{KeyFamily::kRSA, EVP_sha256, true};
  if (alg == "PS384") return AlgParams{KeyFamily::kRSA, EVP_sha384, true};
  if (alg == "PS512") return AlgParams{KeyFamily::kRSA, EVP_sha512, true};
  if (alg == "ES256") return AlgParams{KeyFamily::kECDSA, EVP_sha256, false, "prime256v1", 32};
  if (alg == "ES384") return AlgParams{KeyFamily::kECDSA, EVP_sha384, false, "secp384r1", 48};
  if (alg == "ES512") return AlgParams{KeyFamily::kECDSA, EVP_sha512, false, "secp521r1", 66};
  if (alg == "EdDSA") return AlgParams{KeyFamily::kEd25519, nullptr};
  return std::nullopt;
}

// Checks that key suits the algorithm.
Error CheckKey(std::string_view alg, const AlgParams& params, const PKey& key) {
  if (!key) return NewError("no key");
  auto family = FamilyOf(key.get());
  if (!family || *family != params.family) return Errorf("key type does not match algorithm {}", alg);
  if (params.family == KeyFamily::kRSA && EVP_PKEY_get_bits(key.get()) < kMinRSABits) {
    return Errorf("RSA key of {} bits is shorter than {} bits", EVP_PKEY_get_bits(key.get()), kMinRSABits);
  }
  if (params.family == KeyFamily::kECDSA) {
    char group[64] = {};
    size_t len = 0;
    // A family match is not enough for ECDSA: ES256 with a P-384 key gets this far and fails
    // because "secp384r1" differs from "prime256v1".
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1 ||
        std::string_view(group, len) != params.group) {
      ERR_clear_error();
      return Errorf("key curve does not match algorithm {}", alg);
    }
  }
  return Error();
}

// Starts a sign or verify operation on ctx with the algorithm's digest and padding.
bool Init(EVP_MD_CTX* ctx, const AlgParams& params, EVP_PKEY* key, bool sign) {
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
  const EVP_MD* md = params.md ? params.md() : nullptr;
  int rc = sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
  if (rc != 1) return false;
  if (params.pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1) return false;
    // The salt is as long as the digest, 32 bytes for PS256; a PSS signature made with another
    // salt length does not verify.
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) return false;
  } else if (params.family == KeyFamily::kRSA) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  return true;
}

// The DER form of an ECDSA signature given as R || S, or empty when malformed.
std::string RawToDER(std::string_view raw, size_t coord) {
  if (raw.size() != 2 * coord) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + coord, static_cast<int>(coord), nullptr);
  std::string der;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* out = nullptr;
    int len = i2d_ECDSA_SIG(sig, &out);
    if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  // After a successful set0 both are null and these calls do nothing; otherwise they free what sig
  // did not take over.
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return der;
}

// R || S of a DER ECDSA signature, each padded to coord bytes.
std::string DERToRaw(std::string_view der, size_t coord) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return {};
  std::string raw(2 * coord, '\0');
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  // BN_bn2binpad fills with leading zeros, so a 31-byte R still takes 32 bytes for ES256, and it
  // fails when a number needs more than coord bytes.
  bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(coord)) > 0 &&
            BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + coord, static_cast<int>(coord)) > 0;
  ECDSA_SIG_free(sig);
  return ok ? raw : std::string();
}

}  // namespace

Error CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skip the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[1]]" passes and "[[[" fails at its third bracket.
      if (++depth > max_depth) return Errorf("JSON nested deeper than {} levels", max_depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closing brackets leave depth at 0; going negative would let later nesting exceed the
      // limit unnoticed.
      --depth;
    }
  }
  return Error();
}

Result<CompactJWS> ParseCompact(std::string_view token, const std::vector<std::string>& allowed) {
  if (token.size() > kMaxCompactSize) {
    return Errorf("compact JWS of {} bytes is larger than {} bytes", token.size(), kMaxCompactSize);
  }
  size_t first = token.find('.');
  // For "aa.bb.cc" first is 2 and second is 5. A token without a dot keeps npos in both and fails
  // below; a third dot fails too.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return NewError("compact JWS format must have three parts");
  }
  auto header_raw = Base64URLDecode(token.substr(0, first));
  if (!header_raw.ok()) return Wrap(header_raw.error(), "invalid header");
  auto payload = Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload.ok()) return Wrap(payload.error(), "invalid payload");
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!signature.ok()) return Wrap(signature.error(), "invalid signature");

  CompactJWS jws;
  if (Error err = CheckJSONDepth(*header_raw)) return Wrap(err, "invalid header");
  jws.header = Json::parse(*header_raw, nullptr, /*allow_exceptions=*/false);
  if (jws.header.is_discarded() || !jws.header.is_object()) return NewError("header is not a JSON object");
  auto alg = jws.header.find("alg");
  if (alg == jws.header.end() || !alg->is_string()) return NewError("header has no algorithm");
  jws.alg = alg->get<std::string>();
  // "none" is refused even when the caller's list contains it.
  if (jws.alg == "none" || std::find(allowed.begin(), allowed.end(), jws.alg) == allowed.end()) {
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : " ") + a;
    return Errorf("unexpected signature algorithm \"{}\"; expected [{}]", jws.alg, list);
  }
  if (jws.header.contains("crit")) return NewError("unsupported critical header parameters");
  if (auto kid = jws.header.find("kid"); kid != jws.header.end() && kid->is_string()) jws.kid = kid->get<std::string>();
  jws.payload = std::move(*payload);
  // Kept as received rather than encoded again: the signature covers these exact bytes, and a
  // re-serialized header could differ in spacing or member order.
  jws.signing_input = std::string(token.substr(0, second));
  jws.signature = std::move(*signature);
  return jws;
}

Error VerifySignature(std::string_view alg, std::string_view signing_input, std::string_view signature,
                      const PKey& key) {
  auto params = ParamsOf(alg);
  if (!params) return Errorf("unsupported signature algorithm \"{}\"", alg);
  if (Error e = CheckKey(alg, *params, key)) return e;
  // Declared outside the block because signature becomes a view into it and is read by
  // EVP_DigestVerify further down.
  std::string der;
  if (params->family == KeyFamily::kECDSA) {
    der = RawToDER(signature, params->coord);
    if (der.empty()) return NewError("invalid signature");
    signature = der;
  }
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && Init(ctx.get(), *params, key.get(), /*sign=*/false) &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  // A failed check can leave entries in the thread's OpenSSL error queue, where later code could
  // mistake them for its own.
  ERR_clear_error();
  return ok ? Error() : NewError("invalid signature");
}

Result<std::string> SignCompact(Json header, std::string_view payload, std::string_view alg, const PKey& private_key) {
  auto params = ParamsOf(alg);
  if (!params) return Errorf("unsupported signature algorithm \"{}\"", alg);
  if (Error e = CheckKey(alg, *params, private_key)) return e;
  // Overwrites any "alg" in the caller's header, so the token names the algorithm the key was
  // checked against.
  header["alg"] = std::string(alg);
  std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(payload);
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  std::string sig;
  // With a null buffer EVP_DigestSign only reports the largest size the signature may have.
  bool ok =
      ctx && Init(ctx.get(), *params, private_key.get(), /*sign=*/true) &&
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // len now holds the real size, which for DER-encoded ECDSA can be below the maximum; leftover
    // zero bytes would otherwise stay at the end of sig.
    sig.resize(len);
  }
  if (!ok) {
    ERR_clear_error();
    return NewError("failed to sign");
  }
  if (params->family == KeyFamily::kECDSA) {
    sig = DERToRaw(sig, params->coord);
    if (sig.empty()) return NewError("failed to sign");
  }
  return input + "." + Base64URLEncode(sig);
}

}  // namespace kes::jose

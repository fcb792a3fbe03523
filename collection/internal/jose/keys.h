// Keys and signature algorithms: the three key families a JWS may be verified with, the algorithms
// of each, and the loading of RSA private keys from PEM.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kes::jose {

// An OpenSSL key; copies share it. Keys are never changed after loading, so one key may be used
// by any number of threads at once.
using PKey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of key (null gives null).
PKey AdoptKey(EVP_PKEY* key);

enum class KeyFamily { kRSA, kECDSA, kEd25519 };

// The family's name: "rsa", "ecdsa", "ed25519".
std::string_view FamilyName(KeyFamily family);

// The signature algorithms of a family: RS256, RS384, RS512, PS256, PS384, PS512 (rsa); ES256,
// ES384, ES512 (ecdsa); EdDSA (ed25519).
const std::vector<std::string>& FamilyAlgorithms(KeyFamily family);

// The ten algorithms of the three families, in that order. "none" and the symmetric (HS*)
// algorithms are never among them.
const std::vector<std::string>& SupportedAlgorithms();

// The family an algorithm belongs to, or nullopt for an algorithm outside the ten.
std::optional<KeyFamily> AlgorithmFamily(std::string_view alg);

// The family of a key, or nullopt for another kind of key (DSA, X25519, Ed448, ...).
std::optional<KeyFamily> FamilyOf(const EVP_PKEY* key);

// The public half of a key (a public key is returned unchanged).
Result<PKey> PublicKeyOf(const PKey& key);

// An RSA private key from the first PEM block of pem, in PKCS #1 ("RSA PRIVATE KEY") or PKCS #8
// ("PRIVATE KEY") form. Without a readable key: "invalid key: Key must be a PEM encoded PKCS1 or
// PKCS8 key"; another kind of key: "key is not a valid RSA private key". Encrypted keys are not
// read (no pass phrase is ever asked for).
Result<PKey> ParseRSAPrivateKeyFromPEM(std::string_view pem);

// RSA keys shorter than this many bits neither verify nor sign.
inline constexpr int kMinRSABits = 2048;

}  // namespace kes::jose

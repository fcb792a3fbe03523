// JSON Web Keys and key sets (RFC 7517) of the three families that verify signatures: RSA
// ("kty": "RSA"), ECDSA on P-256, P-384 and P-521 ("kty": "EC") and Ed25519 ("kty": "OKP").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/jose/keys.h"
#include "core/base/result.h"

namespace kes::jose {

struct JSONWebKey {
  std::string kid;  // "kid", may be empty
  std::string alg;  // "alg", may be empty
  std::string use;  // "use", may be empty
  KeyFamily family = KeyFamily::kRSA;
  // Always the public key: the private members of a private key are not read.
  PKey key;
};

// The keys of a JWK Set document ({"keys": [...]}), in document order. Keys of other kinds
// (symmetric "oct" keys, unknown "kty" values, other curves) are skipped; a key of a known kind
// whose members are missing or malformed fails the whole set, naming the key's index.
Result<std::vector<JSONWebKey>> ParseKeySet(std::string_view json);

}  // namespace kes::jose

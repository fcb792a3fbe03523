// Compact JSON Web Signatures (RFC 7515): parsing with an allow-list of algorithms, signature
// verification and signing with the RSA, ECDSA and Ed25519 algorithms of keys.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/jose/keys.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::jose {

// The longest compact token accepted, in bytes of its text.
inline constexpr size_t kMaxCompactSize = 64 * 1024;
// The deepest nesting of arrays and objects accepted in the JSON of a token's parts and of key
// sets (what is read from the outside is walked recursively later, e.g. into pcommon values).
inline constexpr int kMaxJSONDepth = 32;

// Fails with "JSON nested deeper than 32 levels" when the arrays and objects of text nest deeper
// than max_depth. Only the nesting is checked (outside strings); the text may still be malformed.
Error CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);

struct CompactJWS {
  nlohmann::json header;      // the protected header, a JSON object
  std::string alg;            // header "alg"
  std::string kid;            // header "kid", may be empty
  std::string payload;        // the decoded payload
  std::string signing_input;  // "<header>.<payload>" exactly as received
  std::string signature;      // the decoded signature
};

// Splits and decodes a compact JWS. It must be at most kMaxCompactSize bytes, have exactly three parts, each base64url without
// padding, a header that is a JSON object (nested at most kMaxJSONDepth deep) naming an "alg" that is in allowed ("none" never is),
// and no "crit" header (no critical extension is understood here). The signature is not checked.
Result<CompactJWS> ParseCompact(std::string_view token, const std::vector<std::string>& allowed);

// Checks the signature of signing_input made with alg by key's private half. The key must belong
// to alg's family (and, for ECDSA, to the algorithm's curve); RSA keys need kMinRSABits.
Error VerifySignature(std::string_view alg, std::string_view signing_input, std::string_view signature,
                      const PKey& key);

// The compact JWS of payload with header (whose "alg" is set to alg), signed with a private key.
Result<std::string> SignCompact(nlohmann::json header, std::string_view payload, std::string_view alg,
                                const PKey& private_key);

}  // namespace kes::jose

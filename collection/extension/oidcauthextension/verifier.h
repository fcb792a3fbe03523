// What verifies a provider's tokens: key sets (from a local JWK Set file, or fetched from the
// provider's jwks_uri found by OpenID Connect discovery) and the ID token verifier that checks a
// token's signature, issuer, audience, expiry and not-before time.
//
// Threads: a verifier and its key sets are used by many request threads at once. A remote key set
// keeps its keys as one snapshot::Snapshot; fetches are serialised by a mutex and
// happen at most once per kMinRefreshInterval (a token naming an unknown key asks for one).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/jose/jwk.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::oidcauthextension {

using Clock = std::chrono::system_clock;

// The longest discovery document or key set read.
inline constexpr int64_t kMaxDocumentSize = 1 << 20;
// A remote key set is fetched again at most this often.
inline constexpr std::chrono::seconds kMinRefreshInterval{10};
// Tolerance for clocks that run early when checking "nbf".
inline constexpr std::chrono::minutes kNotBeforeLeeway{5};

// A public key with the algorithms accepted with it: its JWK "alg" when that names an algorithm
// of its family, otherwise every algorithm of its family.
struct StaticPublicKey {
  jose::JSONWebKey key;
  std::vector<std::string> supported_algorithms;
};

// The keys of a JWK Set document. No key of a supported kind: "file contains no supported keys
// (supported types are RSA, ECDSA, and ED25519)".
Result<std::vector<StaticPublicKey>> ParseKeys(std::string_view document);

// The keys of a JWK Set file: "failed to get absolute path for %q: <cause>", "could not read file:
// <cause>", "failed to parse JWKS: <cause>", or ParseKeys' failure.
Result<std::vector<StaticPublicKey>> ParseJWKSFile(const std::string& path);

class KeySet {
 public:
  virtual ~KeySet() = default;
  using Keys = std::shared_ptr<const std::vector<StaticPublicKey>>;
  // The current keys. With refresh, a remote set fetches them again unless it did so less than
  // kMinRefreshInterval ago; changed tells whether the keys are new.
  virtual Result<Keys> Get(const Context& ctx, bool refresh, bool* changed) = 0;
};

std::shared_ptr<KeySet> NewStaticKeySet(std::vector<StaticPublicKey> keys);
// Keys fetched from jwks_uri through client, on first use and when asked to refresh, at most once
// per min_interval (a failed fetch is not repeated sooner either: its failure is returned).
std::shared_ptr<KeySet> NewRemoteKeySet(std::shared_ptr<confighttp::Client> client, std::string jwks_uri,
                                        Clock::duration min_interval = kMinRefreshInterval);

struct VerifierConfig {
  std::string audience;
  std::vector<std::string> algorithms;
  bool skip_audience = false;
  bool skip_issuer = false;
};

// Checks tokens of one issuer. Immutable; a key-file provider replaces its verifier whole.
class IDTokenVerifier {
 public:
  IDTokenVerifier(std::string issuer, VerifierConfig cfg, std::shared_ptr<KeySet> keys,
                  std::function<Clock::time_point()> now = nullptr);
  // The claims of the token when it verifies.
  Result<nlohmann::json> Verify(const Context& ctx, std::string_view raw) const;

 private:
  Error CheckClaims(const nlohmann::json& claims) const;
  Error CheckSignature(const Context& ctx, const std::string& alg, const std::string& kid,
                       const std::string& signing_input, const std::string& signature) const;

  const std::string issuer_;
  const VerifierConfig cfg_;
  const std::shared_ptr<KeySet> keys_;
  const std::function<Clock::time_point()> now_;
};

// The provider as OpenID Connect discovery describes it.
struct ProviderMetadata {
  std::string issuer;
  std::string jwks_uri;
  // The advertised signing algorithms this verifier supports (possibly none); RS256 when the
  // provider advertises none.
  std::vector<std::string> algorithms;
};

// Fetches "<issuer>/.well-known/openid-configuration" and checks that it names the same issuer.
Result<ProviderMetadata> Discover(const Context& ctx, const confighttp::Client& client, const std::string& issuer);

}  // namespace kes::oidcauthextension

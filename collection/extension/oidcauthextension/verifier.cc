/*
 * Checks OpenID Connect ID tokens and obtains the keys that sign them. Discover reads a provider's
 * metadata over HTTP, and a KeySet holds public keys that are either fixed or fetched from a JWKS
 * address. IDTokenVerifier::Verify parses a token, tests its claims, then looks for a key that
 * confirms its signature, asking the KeySet for a refresh when that may help. Key lists are shared
 * immutable vectors, so a refresh swaps the whole list and leaves callers still reading the older
 * one undisturbed.
 */
#include "collection/extension/oidcauthextension/verifier.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "collection/internal/jose/jws.h"
#include "collection/internal/snapshot/snapshot.h"
#include "core/base/text.h"
#include "core/config/confighttp/header.h"

namespace kes::oidcauthextension {

namespace {

using Json = nlohmann::json;

std::string FormatTime(double seconds) {
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Returns the body only for status 200; other 2xx answers are errors too. `what` names the
// operation in the message, as in "oidc: get keys failed: 404 Not Found".
Result<std::string> Fetch(const Context& ctx, const confighttp::Client& client, const std::string& url,
                          std::string_view what) {
  auto res = client.Do({ctx, "GET", url, {{"Accept", {"application/json"}}}, ""});
  if (!res.ok()) return res.error();
  if (res->status_code != 200) {
    return NewError("oidc: " + std::string(what) + " failed: " + std::to_string(res->status_code) + " " +
                    std::string(confighttp::StatusText(res->status_code)));
  }
  return std::move(res->body);
}

// The list cannot change after construction, so a refresh request is answered with the same
// pointer and `changed` stays false. That tells CheckSignature a second attempt would be
// pointless.
class StaticKeySet final : public KeySet {
 public:
  explicit StaticKeySet(std::vector<StaticPublicKey> keys)
      : keys_(std::make_shared<const std::vector<StaticPublicKey>>(std::move(keys))) {}
  Result<Keys> Get(const Context&, bool, bool* changed) override {
    *changed = false;
    return keys_;
  }

 private:
  const Keys keys_;
};

// Loads keys on first use and keeps the last good list in a snapshot that is read without the
// mutex. The mutex covers the whole fetch, so concurrent callers that need one wait for a single
// request instead of each sending their own.
class RemoteKeySet final : public KeySet {
 public:
  RemoteKeySet(std::shared_ptr<confighttp::Client> client, std::string uri, Clock::duration min_interval)
      : client_(std::move(client)), uri_(std::move(uri)), min_interval_(min_interval) {}

  Result<Keys> Get(const Context& ctx, bool refresh, bool* changed) override {
    *changed = false;
    // Taken before the lock so that it can be compared with the list found once the lock is held.
    Keys current = keys_.Load();
    if (current && !refresh) return current;
    std::lock_guard<std::mutex> lock(fetch_mu_);
    // Another caller may have fetched while this one waited.
    Keys now = keys_.Load();
    // This compares pointers, not contents. If two callers both hold list A and want a refresh,
    // the first stores B; the second then finds B differs from A and returns it without another
    // request.
    if (now != current && now) {
      *changed = true;
      return now;
    }
    // A default last_fetch_ means no attempt was made yet, so the first fetch is never throttled.
    // Inside the interval the caller gets the current list with `changed` false or, if no fetch
    // has succeeded, the error of the last attempt.
    if (last_fetch_ != Clock::time_point() && Clock::now() - last_fetch_ < min_interval_) {
      if (now) return now;
      return last_error_;
    }
    // Set before the request so that failed attempts count against the interval as well; otherwise
    // an unreachable provider would be contacted again by each waiting caller.
    last_fetch_ = Clock::now();
    auto body = Fetch(ctx, *client_, uri_, "get keys");
    // A failure is both remembered and returned, while the snapshot keeps its earlier list. Later
    // calls without refresh therefore go on working with the old keys.
    if (!body.ok()) return last_error_ = Wrap(body.error(), "fetching keys");
    auto keys = ParseKeys(*body);
    if (!keys.ok()) return last_error_ = Wrap(keys.error(), "fetching keys");
    Keys fresh = std::make_shared<const std::vector<StaticPublicKey>>(std::move(*keys));
    keys_.Store(fresh);
    *changed = true;
    return fresh;
  }

 private:
  const std::shared_ptr<confighttp::Client> client_;
  const std::string uri_;
  const Clock::duration min_interval_;
  snapshot::Snapshot<std::vector<StaticPublicKey>> keys_;
  std::mutex fetch_mu_;
  Clock::time_point last_fetch_{};  // guarded by fetch_mu_
  Error last_error_;                // guarded by fetch_mu_
};

}  // namespace

namespace {

// Pairs each key with the algorithms it may verify. A key naming an algorithm of its own family is
// limited to that one; with no name, or one from outside the family, it gets the whole family. An
// empty result is an error, so callers never receive an empty list.
Result<std::vector<StaticPublicKey>> FromKeySet(std::vector<jose::JSONWebKey> keys) {
  std::vector<StaticPublicKey> out;
  for (auto& k : keys) {
    StaticPublicKey s;
    const auto& family = jose::FamilyAlgorithms(k.family);
    if (!k.alg.empty() && std::find(family.begin(), family.end(), k.alg) != family.end()) {
      s.supported_algorithms = {k.alg};
    } else {
      s.supported_algorithms = family;
    }
    // Has to follow the reads of k.alg and k.family, since the move empties the key.
    s.key = std::move(k);
    out.push_back(std::move(s));
  }
  if (out.empty()) return NewError("file contains no supported keys (supported types are RSA, ECDSA, and ED25519)");
  return out;
}

}  // namespace

Result<std::vector<StaticPublicKey>> ParseKeys(std::string_view document) {
  auto keys = jose::ParseKeySet(document);
  if (!keys.ok()) return keys.error();
  return FromKeySet(std::move(*keys));
}

Result<std::vector<StaticPublicKey>> ParseJWKSFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return NewError("failed to get absolute path for " + text::Quote(path) + ": " + ec.message());
  std::ifstream in(abs.lexically_normal(), std::ios::binary);
  if (!in)
    return NewError("could not read file: open " + abs.lexically_normal().string() + ": " + std::strerror(errno));
  std::string data;
  char buf[8192];
  // The last block is usually short, which makes read() fail although bytes arrived; the gcount()
  // test keeps that tail. A 10000-byte file gives 8192 bytes, then 1808, then 0, which ends the
  // loop.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each block, so an oversized file is given up at most one buffer past the limit
    // instead of being read whole.
    if (data.size() > static_cast<size_t>(kMaxDocumentSize)) {
      return NewError("could not read file: larger than " + std::to_string(kMaxDocumentSize) + " bytes");
    }
  }
  auto keys = jose::ParseKeySet(data);
  if (!keys.ok()) return Wrap(keys.error(), "failed to parse JWKS");
  return FromKeySet(std::move(*keys));
}

std::shared_ptr<KeySet> NewStaticKeySet(std::vector<StaticPublicKey> keys) {
  return std::make_shared<StaticKeySet>(std::move(keys));
}

std::shared_ptr<KeySet> NewRemoteKeySet(std::shared_ptr<confighttp::Client> client, std::string jwks_uri,
                                        Clock::duration min_interval) {
  return std::make_shared<RemoteKeySet>(std::move(client), std::move(jwks_uri), min_interval);
}

// An empty `now` function falls back to Clock::now, so now_ can be called without a check.
IDTokenVerifier::IDTokenVerifier(std::string issuer, VerifierConfig cfg, std::shared_ptr<KeySet> keys,
                                 std::function<Clock::time_point()> now)
    : issuer_(std::move(issuer)),
      cfg_(std::move(cfg)),
      keys_(std::move(keys)),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// Runs before the signature check, so values here are still untrusted input. A missing or
// non-string issuer is compared as empty text, and the expiry is required whatever the skip flags
// say.
Error IDTokenVerifier::CheckClaims(const Json& claims) const {
  if (!cfg_.skip_issuer) {
    auto iss = claims.find("iss");
    std::string got = iss != claims.end() && iss->is_string() ? iss->get<std::string>() : std::string();
    if (got != issuer_) {
      return NewError("oidc: id token issued by a different provider, expected " + text::Quote(issuer_) + " got " +
                      text::Quote(got));
    }
  }
  if (!cfg_.skip_audience) {
    bool found = false;
    std::string got;
    if (auto aud = claims.find("aud"); aud != claims.end()) {
      // The claims are not verified yet: only texts are printed, never a nested value.
      if (aud->is_string()) {
        got = aud->dump();
        found = aud->get<std::string>() == cfg_.audience;
      } else if (aud->is_array()) {
        for (const auto& a : *aud) {
          // One matching entry is enough. The loop still runs to the end because `got` collects
          // the entries for the error, for example ["a",?] when the second is not a string.
          found = found || (a.is_string() && a.get<std::string>() == cfg_.audience);
          got += (got.empty() ? "" : ",") + (a.is_string() ? a.dump() : std::string("?"));
        }
        got = "[" + got + "]";
      } else {
        got = "?";
      }
    }
    if (!found) return NewError("oidc: expected audience " + text::Quote(cfg_.audience) + " got " + got);
  }
  const double now = Seconds(now_());
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return NewError("oidc: token has no expiry");
  // No leeway applies here, and a token is still accepted at the exact second of its expiry. Only
  // the nbf test below tolerates clock differences.
  if (now > exp->get<double>())
    return NewError("oidc: token is expired (Token Expiry: " + FormatTime(exp->get<double>()) + ")");
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return NewError("oidc: malformed nbf claim");
    if (now + std::chrono::duration<double>(kNotBeforeLeeway).count() < nbf->get<double>()) {
      return NewError("oidc: current time " + FormatTime(now) +
                      " before the nbf (not before) time: " + FormatTime(nbf->get<double>()));
    }
  }
  return Error();
}

// Tries the keys at hand first, then at most one refreshed list. Success is an empty Error.
Error IDTokenVerifier::CheckSignature(const Context& ctx, const std::string& alg, const std::string& kid,
                                      const std::string& signing_input, const std::string& signature) const {
  auto try_keys = [&](const KeySet::Keys& keys) {
    for (const auto& k : *keys) {
      if (k.key.use == "enc") continue;
      // Key ids exclude a key only when both sides have one; a token or key without an id is
      // matched by algorithm and signature alone.
      if (!kid.empty() && !k.key.kid.empty() && k.key.kid != kid) continue;
      const auto& algs = k.supported_algorithms;
      if (std::find(algs.begin(), algs.end(), alg) == algs.end()) continue;
      // VerifySignature returns an Error, so the negation means the signature matched.
      if (!jose::VerifySignature(alg, signing_input, signature, k.key.key)) return true;
    }
    return false;
  };
  bool changed = false;
  auto keys = keys_->Get(ctx, false, &changed);
  if (!keys.ok()) return Wrap(keys.error(), "failed to verify signature");
  if (try_keys(*keys)) return Error();
  // A key the provider has added since: fetch the set again (remote sets only, at most once per
  // interval). Only a key id the set does not hold (or no key id) asks for it: a token naming a
  // known key whose signature fails gains nothing from a fetch.
  if (!kid.empty() && std::any_of((*keys)->begin(), (*keys)->end(), [&](const auto& k) { return k.key.kid == kid; })) {
    return NewError("failed to verify signature: no key of the provider verifies the token");
  }
  keys = keys_->Get(ctx, true, &changed);
  if (!keys.ok()) return Wrap(keys.error(), "failed to verify signature");
  // Without a new list the same keys would fail again, so they are not retried.
  if (changed && try_keys(*keys)) return Error();
  return NewError("failed to verify signature: no key of the provider verifies the token");
}

Result<Json> IDTokenVerifier::Verify(const Context& ctx, std::string_view raw) const {
  auto jws = jose::ParseCompact(raw, cfg_.algorithms);
  if (!jws.ok()) return Wrap(jws.error(), "oidc: malformed jws");
  // Comes before the parse, so a payload that fails the depth check is never built into a JSON
  // tree.
  if (Error err = jose::CheckJSONDepth(jws->payload)) return Wrap(err, "oidc: failed to unmarshal claims");
  Json claims = Json::parse(jws->payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object())
    return NewError("oidc: failed to unmarshal claims: not a JSON object");
  // Claims go first because they need no key: an expired or foreign token is turned away without
  // causing a key fetch. The claims are returned only after both checks pass.
  if (Error err = CheckClaims(claims)) return err;
  if (Error err = CheckSignature(ctx, jws->alg, jws->kid, jws->signing_input, jws->signature)) return err;
  return claims;
}

Result<ProviderMetadata> Discover(const Context& ctx, const confighttp::Client& client, const std::string& issuer) {
  // Slashes are trimmed only to build the address. The comparison below uses the issuer as given,
  // so a trailing slash must also appear in the provider's document.
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = Fetch(ctx, client, base + "/.well-known/openid-configuration", "discovery");
  if (!body.ok()) return body.error();
  Json doc = Json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return NewError("oidc: failed to decode provider discovery object");
  ProviderMetadata m;
  if (auto it = doc.find("issuer"); it != doc.end() && it->is_string()) m.issuer = it->get<std::string>();
  if (m.issuer != issuer) {
    return NewError("oidc: issuer did not match the issuer returned by provider, expected " + text::Quote(issuer) +
                    " got " + text::Quote(m.issuer));
  }
  if (auto it = doc.find("jwks_uri"); it != doc.end() && it->is_string()) m.jwks_uri = it->get<std::string>();
  if (m.jwks_uri.empty()) return NewError("oidc: provider discovery object has no jwks_uri");
  bool advertised = false;
  // RS256 is assumed only if the list is absent, not an array or empty. A list holding nothing but
  // unsupported names leaves m.algorithms empty, with no fallback.
  if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array()) {
    advertised = !it->empty();
    const auto& supported = jose::SupportedAlgorithms();
    for (const auto& a : *it) {
      if (a.is_string() && std::find(supported.begin(), supported.end(), a.get<std::string>()) != supported.end()) {
        m.algorithms.push_back(a.get<std::string>());
      }
    }
  }
  if (!advertised) m.algorithms = {"RS256"};
  return m;
}

}  // namespace kes::oidcauthextension

// OAuth 2.0 access tokens and the two grants that obtain them: client credentials (RFC 6749
// section 4.4) and the JWT bearer grant (RFC 7523).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "collection/extension/oauth2clientauthextension/config.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::oauth2clientauthextension {

using Clock = std::chrono::system_clock;

// The longest token response read.
inline constexpr int64_t kMaxTokenResponseSize = 1 << 20;

struct Token {
  std::string AccessToken;
  std::string TokenType;
  // Absent when the endpoint gave no lifetime.
  std::optional<Clock::time_point> Expiry;

  // "<type> <access token>", the type word normalised: "Bearer" for an empty type or any case of
  // "bearer", "MAC" for "mac", "Basic" for "basic", otherwise as received.
  std::string HeaderValue() const;
  // Not empty, and its expiry (less 10 seconds) has not passed.
  bool Valid(Clock::time_point now) const;
};

// One grant: where tokens come from and how one is requested.
class TokenSourceConfiguration {
 public:
  virtual ~TokenSourceConfiguration() = default;
  virtual std::string TokenEndpoint() const = 0;
  // Performs one token request through client.
  virtual Result<Token> FetchToken(const Context& ctx, const confighttp::Client& client,
                                   Clock::time_point now) const = 0;
};

// The client-credentials grant. The identifier and secret files are read again at every request.
std::unique_ptr<TokenSourceConfiguration> NewClientCredentialsConfig(const Config& cfg);

// The JWT bearer grant, fixed at creation: "invalid signature algorithm"; unreadable files fail
// with "no ClientID provided ..." or "no ClientCertificateKey provided ..." joined with the read
// failure by "; ".
Result<std::unique_ptr<TokenSourceConfiguration>> NewJwtGrantTypeConfig(const Config& cfg);

// The trimmed content of a credentials file: "failed to read credentials file %q: <cause>", or
// "empty credentials file %q" when nothing is left.
Result<std::string> ReadCredentialsFile(const std::string& path);

// A configuration value as JSON (durations as their text).
nlohmann::json ToJSON(const confmap::Value& v);

// A random version-4 UUID in its text form.
std::string NewUUID();

}  // namespace kes::oauth2clientauthextension

// AWS credentials and the providers of the default chain. Secrets (secret keys, session tokens, web
// identity and container authorization tokens) are never logged and never part of an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  // Which provider gave them ("EnvConfigCredentials", "SharedConfigCredentials", ...).
  std::string Source;
  // When they stop working; absent: never.
  std::optional<std::chrono::system_clock::time_point> Expires;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

// What a provider of the chain returns when its source is not set up at all; the chain then asks
// the next one (any other failure ends the chain).
const Error& ErrCredentialsNotConfigured();

using ProviderFunc = std::function<Result<Credentials>(const Context&)>;

// Asks the providers in order and returns the first credentials; fails with "no valid AWS
// credential sources found" when none is configured, with the failure of the first configured one
// that fails otherwise.
class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<ProviderFunc> providers) : providers_(std::move(providers)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::vector<ProviderFunc> providers_;
};

// Keeps the credentials of another provider until five minutes before they expire; one refresh at
// a time, the others wait for it within their contexts.
class CredentialsCache final : public CredentialsProvider {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit CredentialsCache(std::shared_ptr<CredentialsProvider> next, Now now = nullptr);
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<CredentialsProvider> next_;
  Now now_;
  std::mutex mu_;  // guards refreshing_ and cached_
  std::condition_variable cv_;
  bool refreshing_ = false;
  std::optional<Credentials> cached_;
};

// An ISO 8601 time in UTC ("2026-12-19T07:38:07Z", fractions of a second allowed).
Result<std::chrono::system_clock::time_point> ParseISO8601(std::string_view text);

// The JSON document of the container and instance-metadata credential endpoints:
// "AccessKeyId", "SecretAccessKey", "Token", "Expiration" and, from instance metadata, "Code"
// (anything but "Success" is a failure).
Result<Credentials> ParseCredentialsJSON(std::string_view json, std::string_view source);

// The answer of STS AssumeRoleWithWebIdentity (XML): its Credentials element, or the service's
// error "<Code>: <Message>".
Result<Credentials> ParseAssumeRoleWithWebIdentityResponse(std::string_view xml);

}  // namespace kes::aws

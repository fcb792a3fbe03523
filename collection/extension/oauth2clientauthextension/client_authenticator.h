// The OAuth2 client authenticator: obtains access tokens from a token endpoint, keeps the current
// one until it comes close to its expiry, and puts it into every outgoing HTTP request
// (Authorization header) and gRPC call (authorization metadata).
//
// Threads: many exporter threads call Token at once. One slot guards the cached token: at most one
// token request is in flight; callers that arrive meanwhile wait for it (each gives up when its
// own context ends) and then find the fresh token in the cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "collection/extension/oauth2clientauthextension/config.h"
#include "collection/extension/oauth2clientauthextension/token_source.h"
#include "core/config/confighttp/client.h"
#include "core/extension/extension.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/log/logger.h"

namespace kes::oauth2clientauthextension {

class ClientAuthenticator final : public extension::Extension,
                                  public extensionauth::HTTPClient,
                                  public extensionauth::GRPCClient,
                                  public std::enable_shared_from_this<ClientAuthenticator> {
 public:
  ClientAuthenticator(std::unique_ptr<TokenSourceConfiguration> credentials, std::shared_ptr<confighttp::Client> client,
                      std::chrono::nanoseconds expiry_buffer, log::Logger logger,
                      std::function<Clock::time_point()> now);

  // Nothing to start or stop: tokens are fetched on first use.
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

  Result<std::shared_ptr<extensionauth::RoundTripper>> RoundTripper(
      std::shared_ptr<extensionauth::RoundTripper> base) override;
  Result<std::shared_ptr<extensionauth::PerRPCCredentials>> PerRPCCredentials() override;

  // The current token, fetched when there is none or it is too close to its expiry. A failed
  // request gives "failed to get security token from token endpoint (endpoint %q): <cause>".
  Result<Token> GetToken(const Context& ctx);

 private:
  std::unique_ptr<TokenSourceConfiguration> credentials_;
  std::shared_ptr<confighttp::Client> client_;
  std::chrono::nanoseconds expiry_buffer_;
  log::Logger logger_;
  std::function<Clock::time_point()> now_;
  // The one slot: busy_ is true while a caller holds it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;           // guarded by mu_
  std::optional<Token> token_;  // read and written only by the slot's holder
};

// Builds the authenticator: the HTTP client for token requests from tls and timeout, and the
// grant ("unknown grant type %q" for another grant_type). now is the clock (tests set it).
Result<std::shared_ptr<ClientAuthenticator>> NewClientAuthenticator(const Config& cfg, log::Logger logger,
                                                                    std::function<Clock::time_point()> now = nullptr);

}  // namespace kes::oauth2clientauthextension

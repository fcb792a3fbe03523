/*
 * Puts an OAuth2 token on outgoing HTTP requests and gRPC calls. NewClientAuthenticator picks the
 * grant and builds the HTTP client for token requests; the round tripper and the per-call
 * credentials share the authenticator and ask its GetToken each time, so both sides draw on one
 * cache. Callers pass through GetToken one at a time, by way of the busy_ slot. The authenticator
 * must be owned by a shared_ptr before RoundTripper or PerRPCCredentials is called, as both use
 * shared_from_this.
 */
#include "collection/extension/oauth2clientauthextension/client_authenticator.h"

#include <cctype>

#include "core/base/text.h"

namespace kes::oauth2clientauthextension {

namespace {

// Compares without regard to case. The casts are needed because std::tolower is undefined for
// negative char values; the size check keeps b[i] in range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

class OAuthRoundTripper final : public extensionauth::RoundTripper {
 public:
  OAuthRoundTripper(std::shared_ptr<ClientAuthenticator> o, std::shared_ptr<extensionauth::RoundTripper> base)
      : o_(std::move(o)), base_(std::move(base)) {}
  Result<extensionauth::HTTPResponse> RoundTrip(extensionauth::HTTPRequest req) override {
    auto token = o_->GetToken(req.ctx);
    // Without a token the request ends here and base_ is not called.
    if (!token.ok()) return token.error();
    // Removes the header in whatever case the caller spelled it, so that an old "authorization"
    // does not travel beside the new value. erase already returns the next iterator, hence no
    // increment in the loop head.
    for (auto it = req.headers.begin(); it != req.headers.end();) {
      it = EqualFold(it->first, "Authorization") ? req.headers.erase(it) : std::next(it);
    }
    req.headers["Authorization"] = {token->HeaderValue()};
    return base_->RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<ClientAuthenticator> o_;
  std::shared_ptr<extensionauth::RoundTripper> base_;
};

// gRPC attaches per-call credentials only to calls on connections with transport security, and
// refuses to build a plaintext client with credentials that require it; so the security level is
// settled before any metadata is asked for.
class OAuthPerRPCCredentials final : public extensionauth::PerRPCCredentials {
 public:
  explicit OAuthPerRPCCredentials(std::shared_ptr<ClientAuthenticator> o) : o_(std::move(o)) {}
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx, std::string_view) override {
    auto token = o_->GetToken(ctx);
    if (!token.ok()) return token.error();
    // gRPC metadata keys are lower case, unlike the HTTP header above.
    return std::map<std::string, std::string>{{"authorization", token->HeaderValue()}};
  }
  bool RequireTransportSecurity() const override { return true; }

 private:
  std::shared_ptr<ClientAuthenticator> o_;
};

}  // namespace

// An empty now falls back to the real clock.
ClientAuthenticator::ClientAuthenticator(std::unique_ptr<TokenSourceConfiguration> credentials,
                                         std::shared_ptr<confighttp::Client> client,
                                         std::chrono::nanoseconds expiry_buffer, log::Logger logger,
                                         std::function<Clock::time_point()> now)
    : credentials_(std::move(credentials)),
      client_(std::move(client)),
      expiry_buffer_(expiry_buffer),
      logger_(std::move(logger)),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// Takes the slot, then checks the cache and fetches if needed. mu_ is held only while busy_ is
// read or changed, not during the fetch, so waiting callers can still watch their own contexts.
Result<Token> ClientAuthenticator::GetToken(const Context& ctx) {
  using namespace std::chrono_literals;
  // Wait for the slot or for the caller's context to end (checked every 20 ms).
  {
    std::unique_lock<std::mutex> lock(mu_);
    while (busy_) {
      if (Error err = ctx.Err()) return err;
      // The end of a context does not signal cv_, hence the timed wait.
      cv_.wait_for(lock, 20ms);
    }
    // The slot may be free although the caller's context has ended; such a caller must not start a
    // fetch.
    if (Error err = ctx.Err()) return err;
    busy_ = true;
  }
  // Frees the slot on each way out below. It is declared only after busy_ is taken, so the early
  // returns above cannot free a slot that another caller holds.
  struct Release {
    ClientAuthenticator* self;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->busy_ = false;
      }
      self->cv_.notify_one();
    }
  } release{this};
  // Read after the wait, so the cached token is judged at the moment the slot was won.
  const Clock::time_point now = now_();
  // With 60 minutes of life and a 5 minute buffer, the token is reused at minute 54 (6 left) and
  // replaced at minute 56 (4 left). A token without an expiry is reused for as long as Valid
  // accepts it.
  if (token_ && token_->Valid(now) && (!token_->Expiry || *token_->Expiry - now > expiry_buffer_)) return *token_;
  auto token = credentials_->FetchToken(ctx, *client_, now);
  if (!token.ok()) {
    // The message names the endpoint, while the cause stays attached so that callers can still
    // test for it, such as a passed deadline. token_ is left as it was, and the next caller tries
    // again.
    return WithCause("failed to get security token from token endpoint (endpoint " +
                         text::Quote(credentials_->TokenEndpoint()) + "): " + token.error().Message(),
                     token.error());
  }
  token_ = *token;
  return token;
}

Result<std::shared_ptr<extensionauth::RoundTripper>> ClientAuthenticator::RoundTripper(
    std::shared_ptr<extensionauth::RoundTripper> base) {
  return std::shared_ptr<extensionauth::RoundTripper>(
      std::make_shared<OAuthRoundTripper>(shared_from_this(), std::move(base)));
}

Result<std::shared_ptr<extensionauth::PerRPCCredentials>> ClientAuthenticator::PerRPCCredentials() {
  return std::shared_ptr<extensionauth::PerRPCCredentials>(
      std::make_shared<OAuthPerRPCCredentials>(shared_from_this()));
}

Result<std::shared_ptr<ClientAuthenticator>> NewClientAuthenticator(const Config& cfg, log::Logger logger,
                                                                    std::function<Clock::time_point()> now) {
  confighttp::ClientConfig http = confighttp::NewDefaultClientConfig();
  // The client is built before the grant, so a bad TLS setting is reported ahead of a bad grant.
  http.TLS = cfg.TLS;
  http.Timeout = cfg.Timeout;
  auto client =
      http.ToClient(Context::Background(), nullptr, {}, {confighttp::WithMaxResponseBodySize(kMaxTokenResponseSize)});
  if (!client.ok()) return client.error();

  std::unique_ptr<TokenSourceConfiguration> grant;
  if (cfg.GrantType.empty() || cfg.GrantType == "client_credentials") {
    grant = NewClientCredentialsConfig(cfg);
  } else if (cfg.GrantType == kJWTBearerGrantType) {
    auto g = NewJwtGrantTypeConfig(cfg);
    if (!g.ok()) return g.error();
    grant = std::move(*g);
  } else {
    return NewError("unknown grant type " + text::Quote(cfg.GrantType));
  }
  return std::make_shared<ClientAuthenticator>(std::move(grant), std::move(*client), cfg.ExpiryBuffer,
                                               std::move(logger), std::move(now));
}

}  // namespace kes::oauth2clientauthextension

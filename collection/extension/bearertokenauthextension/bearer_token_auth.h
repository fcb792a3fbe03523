// The bearer token authenticator: checks that incoming requests carry one of the configured tokens
// in one header (server side) and puts the first token into outgoing HTTP requests and gRPC calls
// (client side). Tokens come from the configuration or from a watched file.
//
// Threads: Authenticate, GetRequestMetadata and RoundTrip run on many transport threads at once and
// only take a reference to the list of accepted header values, which is replaced whole (from the
// thread that starts the extension, then from the token file's watch thread).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "collection/extension/bearertokenauthextension/config.h"
#include "collection/extension/internal/credentialsfile/credentialsfile.h"
#include "collection/internal/snapshot/snapshot.h"
#include "core/extension/extension.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/log/logger.h"

namespace kes::bearertokenauthextension {

// What the server and client sides share: the header and the accepted values.
class AuthorizationValues {
 public:
  AuthorizationValues(std::string header, std::string scheme)
      : header_(std::move(header)), scheme_(std::move(scheme)) {}

  // Replaces the accepted values with one per token ("<scheme> <token>", or the token alone when
  // the scheme is empty).
  void Set(const std::vector<std::string>& tokens);
  std::shared_ptr<const std::vector<std::string>> Load() const { return values_.Load(); }
  // The first accepted value, or empty.
  std::string First() const;
  const std::string& header() const { return header_; }

 private:
  const std::string header_;
  const std::string scheme_;
  snapshot::Snapshot<std::vector<std::string>> values_{std::make_shared<const std::vector<std::string>>()};
};

class BearerTokenAuth final : public extension::Extension,
                              public extensionauth::Server,
                              public extensionauth::HTTPClient,
                              public extensionauth::GRPCClient {
 public:
  BearerTokenAuth(const Config& cfg, log::Logger logger);

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  // Accepts the request when the header's first value is one of the accepted values.
  Result<Context> Authenticate(const Context& ctx, const extensionauth::Headers& headers) override;
  Result<std::shared_ptr<extensionauth::RoundTripper>> RoundTripper(
      std::shared_ptr<extensionauth::RoundTripper> base) override;
  Result<std::shared_ptr<extensionauth::PerRPCCredentials>> PerRPCCredentials() override;

 private:
  void UpdateAuthorizationValues();

  std::shared_ptr<AuthorizationValues> values_;
  std::shared_ptr<credentialsfile::ValueResolver> token_resolver_;
  std::string filename_;
  log::Logger logger_;
};

std::shared_ptr<BearerTokenAuth> NewBearerTokenAuth(const Config& cfg, log::Logger logger);

// The tokens of a text: the first word of each line (lines end at a line feed; a carriage return
// before it is dropped; lines without a word are skipped). A line longer than 64 KiB ends the
// reading, keeping the tokens before it.
std::vector<std::string> TokensOf(std::string_view text);

}  // namespace kes::bearertokenauthextension

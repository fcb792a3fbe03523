// The OIDC authenticator: accepts a request when a header carries a JSON Web Token of a configured
// OpenID Connect provider that verifies, and attaches the token's subject, groups, raw text and
// claims to the request's client information.
//
// Threads: Authenticate runs on many receiver threads at once. The provider map is filled by Start
// and only read afterwards. A key-file provider's verifier is replaced under the write side of its
// lock by the extension's one watch thread (started in Start, joined in Shutdown) and read under
// the read side; a replaced verifier stays alive for the verifications that hold it.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/extension/oidcauthextension/config.h"
#include "collection/extension/oidcauthextension/verifier.h"
#include "collection/internal/fsnotify/fsnotify.h"
#include "core/client/client.h"
#include "core/config/confighttp/client.h"
#include "core/extension/extension.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/log/logger.h"
#include "core/pdata/pcommon/value.h"

namespace kes::oidcauthextension {

// What an accepted request carries. Attributes: "subject" and "raw" (std::string), "membership"
// (a pcommon::Value holding a list of texts), "claims.<name>" (a top-level claim: std::string for
// a text claim, otherwise a pcommon::Value: maps, lists, integers, doubles, booleans; null is an
// empty value). The values are built once and read-only; a pcommon::Value handed out is a view
// valid while this AuthData lives (client::Info holds it).
class AuthData final : public client::AuthData {
 public:
  AuthData(std::string raw, const nlohmann::json& claims, std::string subject,
           const std::vector<std::string>& membership);
  std::optional<std::any> GetAttribute(std::string_view name) const override;
  std::vector<std::string> GetAttributeNames() const override;

 private:
  std::string raw_;
  std::string subject_;
  pcommon::OwnedValue claims_;      // a map
  pcommon::OwnedValue membership_;  // a list of texts
};

struct ProviderContainer {
  ProviderCfg cfg;
  VerifierConfig verifier_cfg;
  // Guards verifier for key-file providers (others never replace it).
  mutable std::shared_mutex verifier_mu;
  std::shared_ptr<const IDTokenVerifier> verifier;

  std::shared_ptr<const IDTokenVerifier> Verifier() const {
    std::shared_lock lock(verifier_mu);
    return verifier;
  }
};

class OIDCExtension final : public extension::Extension, public extensionauth::Server {
 public:
  OIDCExtension(Config cfg, log::Logger logger);
  ~OIDCExtension() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  Result<Context> Authenticate(const Context& ctx, const extensionauth::Headers& headers) override;

 private:
  Error ProcessProviderConfig(const Context& ctx, const ProviderCfg& p);
  Error RefreshPublicKeysFile(ProviderContainer& c);
  Error StartFileWatchers(const Context& ctx);
  Result<ProviderContainer*> ResolveProvider(const std::string& issuer);

  const Config cfg_;
  const log::Logger logger_;
  std::map<std::string, std::unique_ptr<ProviderContainer>> providers_;
  std::shared_ptr<fsnotify::Watcher> notifier_;
  std::jthread watcher_;
};

std::shared_ptr<OIDCExtension> NewOIDCExtension(const Config& cfg, log::Logger logger);

// The groups of a claim value: a text gives itself; a list gives each element in its default text
// form (numbers in the shortest form, 1e+06 for a million; true/false); anything else none.
std::vector<std::string> GroupsOf(const nlohmann::json& value);

}  // namespace kes::oidcauthextension

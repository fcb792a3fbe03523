// The configuration of the OIDC authenticator: one provider written at the top level and/or a
// list of providers.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::oidcauthextension {

struct ProviderCfg {
  // The provider's issuer; also the key under which the provider is found.
  std::string IssuerURL;
  // The expected audience.
  std::string Audience;
  bool IgnoreAudience = false;
  // Skip the check that the token's issuer equals issuer_url (one provider only).
  bool IgnoreIssuer = false;
  // A CA certificate file for discovery and key fetching (trusted alone).
  std::string IssuerCAPath;
  // The claim holding the subject instead of "sub".
  std::string UsernameClaim;
  // The claim holding the groups.
  std::string GroupsClaim;
  // A JSON Web Key Set file; when set, no discovery is done.
  std::string PublicKeysFile;

  template <class V>
  void Visit(V& v) {
    v("issuer_url", IssuerURL, confmap::kOmitEmpty);
    v("audience", Audience, confmap::kOmitEmpty);
    v("ignore_audience", IgnoreAudience, confmap::kOmitEmpty);
    v("ignore_issuer", IgnoreIssuer, confmap::kOmitEmpty);
    v("issuer_ca_path", IssuerCAPath, confmap::kOmitEmpty);
    v("username_claim", UsernameClaim, confmap::kOmitEmpty);
    v("groups_claim", GroupsClaim, confmap::kOmitEmpty);
    v("public_keys_file", PublicKeysFile, confmap::kOmitEmpty);
  }

  // The checks of one provider, first failure only: "no Audience provided for the OIDC
  // configuration", "no IssuerURL provided for the OIDC configuration", "invalid
  // public_keys_file %q: <cause>". (Called by Config::Validate for every provider, so the
  // configuration walk does not check the list entries a second time.)
  Error ValidateProvider() const;
};

struct Config {
  // The header that carries the token, compared ignoring case.
  std::string Attribute = "authorization";
  std::string IssuerURL;
  std::string Audience;
  bool IgnoreAudience = false;
  std::string IssuerCAPath;
  std::string UsernameClaim;
  std::string GroupsClaim;
  std::vector<ProviderCfg> Providers;

  template <class V>
  void Visit(V& v) {
    v("attribute", Attribute);
    v("issuer_url", IssuerURL, confmap::kOmitEmpty);
    v("audience", Audience, confmap::kOmitEmpty);
    v("ignore_audience", IgnoreAudience, confmap::kOmitEmpty);
    v("issuer_ca_path", IssuerCAPath, confmap::kOmitEmpty);
    v("username_claim", UsernameClaim, confmap::kOmitEmpty);
    v("groups_claim", GroupsClaim, confmap::kOmitEmpty);
    v("providers", Providers, confmap::kOmitEmpty);
  }

  // The provider written at the top level (when any of its keys is set) first, then providers.
  std::vector<ProviderCfg> EffectiveProviders() const;

  // Every provider's failures, joined by "; ".
  Error Validate() const;
};

}  // namespace kes::oidcauthextension

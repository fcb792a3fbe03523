/*
 * Checks the providers configured for the OIDC authenticator. Validate takes the merged list from
 * EffectiveProviders, runs ValidateProvider on the first entry for each issuer and joins the
 * failures into one Error.
 */
#include "collection/extension/oidcauthextension/config.h"

#include <set>

#include "collection/extension/oidcauthextension/verifier.h"
#include "core/base/text.h"

namespace kes::oidcauthextension {

Error ProviderCfg::ValidateProvider() const {
  if (Audience.empty() && !IgnoreAudience) return NewError("no Audience provided for the OIDC configuration");
  if (IssuerURL.empty()) return NewError("no IssuerURL provided for the OIDC configuration");
  if (!PublicKeysFile.empty()) {
    // Parsed here just to report a bad file early; the keys are dropped.
    auto keys = ParseJWKSFile(PublicKeysFile);
    if (!keys.ok()) {
      return WithCause("invalid public_keys_file " + text::Quote(PublicKeysFile) + ": " + keys.error().Message(),
                       keys.error());
    }
  }
  return Error();
}

std::vector<ProviderCfg> Config::EffectiveProviders() const {
  std::vector<ProviderCfg> out;
  // One set key is enough, so a top-level audience without an issuer still becomes a provider and
  // then fails validation.
  if (!IssuerURL.empty() || !Audience.empty() || IgnoreAudience || !IssuerCAPath.empty() || !UsernameClaim.empty() ||
      !GroupsClaim.empty()) {
    ProviderCfg p;
    p.IssuerURL = IssuerURL;
    p.Audience = Audience;
    p.IgnoreAudience = IgnoreAudience;
    p.IssuerCAPath = IssuerCAPath;
    p.UsernameClaim = UsernameClaim;
    p.GroupsClaim = GroupsClaim;
    out.push_back(std::move(p));
  }
  out.insert(out.end(), Providers.begin(), Providers.end());
  return out;
}

Error Config::Validate() const {
  const auto providers = EffectiveProviders();
  std::vector<Error> errs;
  std::set<std::string> seen;
  for (const auto& p : providers) {
    if (providers.size() > 1 && p.IgnoreIssuer) {
      errs.push_back(NewError("ignore_issuer cannot be true when multiple providers are configured"));
    }
    // insert reports false for an issuer seen before. Such an entry skips its own checks, and two
    // entries with empty issuers count as duplicates too.
    if (!seen.insert(p.IssuerURL).second) {
      errs.push_back(NewError("duplicate issuer URL found: " + p.IssuerURL));
      continue;
    }
    if (Error err = p.ValidateProvider()) errs.push_back(err);
  }
  return Join(errs, "; ");
}

}  // namespace kes::oidcauthextension

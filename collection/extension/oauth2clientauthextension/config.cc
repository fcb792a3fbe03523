/*
 * Checks that the settings a token request cannot do without are present and reports the first one
 * missing; a file counts once its path is set, and is not opened here.
 */
#include "collection/extension/oauth2clientauthextension/config.h"

namespace kes::oauth2clientauthextension {

Error Config::Validate() const {
  if (ClientID.empty() && ClientIDFile.empty()) {
    return NewError("no ClientID provided in the OAuth2 exporter configuration");
  }
  // A client secret does not satisfy the JWT bearer grant. Other grant types, unknown ones
  // included, are checked for a secret; NewClientAuthenticator refuses the unknown ones.
  if (GrantType == kJWTBearerGrantType) {
    if (ClientCertificateKey.empty() && ClientCertificateKeyFile.empty()) {
      return NewError("no ClientCertificateKey provided in the OAuth2 exporter configuration");
    }
  } else if (ClientSecret.empty() && ClientSecretFile.empty()) {
    return NewError("no ClientSecret provided in OAuth Client Credentials configuration");
  }
  if (TokenURL.empty()) return NewError("no TokenURL provided in OAuth Client Credentials configuration");
  return Error();
}

}  // namespace kes::oauth2clientauthextension

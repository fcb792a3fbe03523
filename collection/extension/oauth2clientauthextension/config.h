// The configuration of the OAuth2 client authenticator.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/config/configopaque/opaque.h"
#include "core/config/configtls/configtls.h"
#include "core/confmap/confmap.h"

namespace kes::oauth2clientauthextension {

// The grant type of the JWT bearer grant (RFC 7523).
inline constexpr const char* kJWTBearerGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";

struct Config {
  std::string ClientID;
  // A file holding the client identifier; wins over client_id.
  std::string ClientIDFile;
  // The client secret (client-credentials grant).
  configopaque::String ClientSecret;
  // A file holding the secret; wins over client_secret.
  std::string ClientSecretFile;
  // The "kid" of the assertion's header (JWT bearer grant).
  std::string ClientCertificateKeyID;
  // The PEM RSA private key that signs the assertion (JWT bearer grant).
  configopaque::String ClientCertificateKey;
  // A file holding that key; wins over client_certificate_key.
  std::string ClientCertificateKeyFile;
  // Empty or "client_credentials"; or kJWTBearerGrantType.
  std::string GrantType;
  // "RS256" (also when empty), "RS384" or "RS512" (JWT bearer grant).
  std::string SignatureAlgorithm;
  // The assertion's issuer; empty: the client identifier.
  std::string Iss;
  // The assertion's audience; empty: the token URL.
  std::string Audience;
  // Further claims of the assertion; they replace computed claims of the same name.
  std::map<std::string, confmap::Value> Claims;
  // Extra form parameters of the token request.
  std::map<std::string, std::vector<std::string>> EndpointParams;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  // TLS towards the token endpoint.
  configtls::ClientConfig TLS;
  // The limit of one token request; 0: none.
  std::chrono::nanoseconds Timeout{};
  // How long before its expiry a cached token is replaced.
  std::chrono::nanoseconds ExpiryBuffer = std::chrono::minutes(5);

  template <class V>
  void Visit(V& v) {
    v("client_id", ClientID, confmap::kOmitEmpty);
    v("client_id_file", ClientIDFile, confmap::kOmitEmpty);
    v("client_secret", ClientSecret, confmap::kOmitEmpty);
    v("client_secret_file", ClientSecretFile, confmap::kOmitEmpty);
    v("client_certificate_key_id", ClientCertificateKeyID, confmap::kOmitEmpty);
    v("client_certificate_key", ClientCertificateKey, confmap::kOmitEmpty);
    v("client_certificate_key_file", ClientCertificateKeyFile, confmap::kOmitEmpty);
    v("grant_type", GrantType, confmap::kOmitEmpty);
    v("signature_algorithm", SignatureAlgorithm, confmap::kOmitEmpty);
    v("iss", Iss, confmap::kOmitEmpty);
    v("audience", Audience, confmap::kOmitEmpty);
    v("claims", Claims, confmap::kOmitEmpty);
    v("endpoint_params", EndpointParams, confmap::kOmitEmpty);
    v("token_url", TokenURL, confmap::kOmitEmpty);
    v("scopes", Scopes, confmap::kOmitEmpty);
    v("tls", TLS, confmap::kOmitEmpty);
    v("timeout", Timeout, confmap::kOmitEmpty);
    v("expiry_buffer", ExpiryBuffer);
  }

  // The client identifier, the secret or key of the grant, and the token URL must be given.
  Error Validate() const;
};

}  // namespace kes::oauth2clientauthextension

// The configuration of the bearer token authenticator.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/config/configopaque/opaque.h"
#include "core/confmap/confmap.h"

namespace kes::bearertokenauthextension {

struct Config {
  // The header that carries the credential.
  std::string Header = "Authorization";
  // The word before the token, followed by one space; empty: the bare token.
  std::string Scheme = "Bearer";
  // One token given inline.
  configopaque::String BearerToken;
  // Several tokens given inline (each entry whole).
  std::vector<configopaque::String> Tokens;
  // A file holding the tokens, one per line, watched for changes.
  std::string Filename;

  template <class V>
  void Visit(V& v) {
    v("header", Header);
    v("scheme", Scheme);
    v("token", BearerToken, confmap::kOmitEmpty);
    v("tokens", Tokens, confmap::kOmitEmpty);
    v("filename", Filename, confmap::kOmitEmpty);
  }

  // "no bearer token provided" without any source; "either tokens or token should be provided,
  // not both".
  Error Validate() const;
};

}  // namespace kes::bearertokenauthextension

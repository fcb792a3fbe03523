// The one implementation behind the "http" and "https" configuration providers: the body of a GET
// of the whole URI, which must answer 200.
//
// Limits: a connect timeout, a total timeout and a cap on the body size; redirects are followed
// (at most 10), never from https to http; the https provider trusts the system's roots, verifies
// the server and uses no proxy. URIs in error messages have their user information and query
// replaced by "REDACTED".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/confmap/provider.h"

namespace kes::configurablehttpprovider {

enum class SchemeType { kHTTP, kHTTPS };

struct Options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
  size_t max_body_bytes = 16 << 20;
  // A PEM file of extra trusted roots used instead of the system's (tests only).
  std::string ca_file;
};

std::unique_ptr<confmap::Provider> New(SchemeType scheme, const confmap::ProviderSettings& settings,
                                       Options opts = {});

// The URI with its user information and query replaced by "REDACTED".
std::string RedactURI(std::string_view uri);

}  // namespace kes::configurablehttpprovider

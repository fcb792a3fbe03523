// AWS Signature Version 4 over OpenSSL: the canonical request, the string to sign, the derived key
// and the Authorization header. Signing sets "X-Amz-Date", "X-Amz-Security-Token" (when the
// credentials carry a session token) and "Authorization" on the request; every other header of the
// request is signed with the host, except User-Agent, Expect and X-Amzn-Trace-Id, which proxies and
// tracers may change on the way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "collection/internal/aws/awsconfig/credentials.h"
#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
#include "core/base/error.h"

namespace kes::aws::sigv4 {

// The parts of one signature, for tests and diagnostics (never the key).
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};

// Signs req in place for service in region at time t.
Result<Signature> Sign(metadatahttp::Request& req, const Credentials& creds, std::string_view region,
                       std::string_view service, std::chrono::system_clock::time_point t);

}  // namespace kes::aws::sigv4

/*
 * Picks the task metadata address out of environment variables, accepting a value only if it
 * passes a syntax check. The version 4 variable is tried first, and a failure there, whether
 * unset, blank or malformed, moves on to version 3. Failures become a typed error carrying the
 * version, so callers can tell which variable was rejected.
 */
#include "collection/internal/aws/ecsutil/endpoints/endpoints.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace kes::aws::ecsutil::endpoints {
namespace {

Result<std::string> FromVariable(const imds::Getenv& env, std::string_view name, int version) {
  // An unset variable is read as empty text, so it fails like a blank one, with "endpoint is
  // empty".
  auto valid = ValidateEndpoint(env(name).value_or(""));
  if (valid.ok()) return valid;
  return MakeError<ErrNoTaskMetadataEndpointDetected>(
      WithCause(fmt::format("no valid endpoint for environment variable {}: {}", name, valid.error().Message()),
                valid.error()),
      version);
}

}  // namespace

Result<std::string> ValidateEndpoint(std::string_view endpoint) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = endpoint.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return NewError("endpoint is empty");
  const std::string e(endpoint.substr(b, endpoint.find_last_not_of(kSpace) - b + 1));
  for (unsigned char c : e) {
    if (c < 0x20 || c == 0x7f) return Errorf("parse {}: invalid control character in URL", text::Quote(e));
  }
  if (e.front() == '/') return e;
  const size_t colon = e.find(':');
  bool scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(e[0]));
  for (size_t i = 1; scheme && i < colon; ++i) {
    const char c = e[i];
    scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme) return Errorf("parse {}: invalid URI for request", text::Quote(e));
  return e;
}

Result<std::string> GetTMEV4FromEnv(const imds::Getenv& env) { return FromVariable(env, "ECS_CONTAINER_METADATA_URI_V4", 4); }
Result<std::string> GetTMEV3FromEnv(const imds::Getenv& env) { return FromVariable(env, "ECS_CONTAINER_METADATA_URI", 3); }

Result<std::string> GetTMEFromEnv(const imds::Getenv& env) {
  if (auto v4 = GetTMEV4FromEnv(env); v4.ok()) return v4;
  return GetTMEV3FromEnv(env);
}

}  // namespace kes::aws::ecsutil::endpoints

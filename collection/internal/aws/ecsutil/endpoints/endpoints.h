// Discovery of the ECS task-metadata endpoint from the container's environment:
// ECS_CONTAINER_METADATA_URI_V4, then ECS_CONTAINER_METADATA_URI.
#pragma once

#include <string>
#include <string_view>

#include "collection/internal/aws/imds/imds.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::aws::ecsutil::endpoints {

// No usable endpoint in the environment; the message is the cause's. MissingVersion names the
// endpoint version whose variable failed (4 or 3).
class ErrNoTaskMetadataEndpointDetected final : public WrappedError {
 public:
  ErrNoTaskMetadataEndpointDetected(Error cause, int missing_version)
      : WrappedError(cause.Message(), cause), MissingVersion(missing_version) {}
  const int MissingVersion;
};

// The trimmed address, or "endpoint is empty", or the parse error of an address that is neither
// an absolute URL nor a path from the root.
Result<std::string> ValidateEndpoint(std::string_view endpoint);

Result<std::string> GetTMEV4FromEnv(const imds::Getenv& env);
Result<std::string> GetTMEV3FromEnv(const imds::Getenv& env);
// The version-4 address, else the version-3 one; when both fail, the version-3 failure.
Result<std::string> GetTMEFromEnv(const imds::Getenv& env);

}  // namespace kes::aws::ecsutil::endpoints

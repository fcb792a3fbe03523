// The ECS task-metadata client: the task's record from "<endpoint>/task" and the collector's own
// container's from the endpoint itself, each one GET with "Content-Type: application/json", no
// retry, bounded by the caller's context (start-up never waits on the endpoint past the detection
// timeout).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "collection/internal/aws/ecsutil/endpoints/endpoints.h"
#include "collection/internal/aws/ecsutil/metadata.h"
#include "core/base/context.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/client.h"

namespace kes::aws::ecsutil {

using endpoints::ErrNoTaskMetadataEndpointDetected;

class Client {
 public:
  virtual ~Client() = default;
  // The body of a GET of the endpoint followed by path (no separator added).
  virtual Result<std::string> Get(const Context& ctx, std::string_view path) = 0;
};

class RestClient {
 public:
  virtual ~RestClient() = default;
  virtual Result<std::string> GetResponse(const Context& ctx, std::string_view path) = 0;
};

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  virtual Result<ContainerMetadata> FetchContainerMetadata(const Context& ctx) = 0;
  virtual Result<TaskMetadata> FetchTaskMetadata(const Context& ctx) = 0;
};

// The provider over the endpoint found in env; its discovery error (an
// ErrNoTaskMetadataEndpointDetected) is returned unchanged.
Result<std::shared_ptr<MetadataProvider>> NewDetectedTaskMetadataProvider(const component::TelemetrySettings& settings,
                                                                          const imds::Getenv& env);

Result<std::shared_ptr<RestClient>> NewRestClient(std::string endpoint, confighttp::ClientConfig settings,
                                                  const component::TelemetrySettings& telemetry);

}  // namespace kes::aws::ecsutil

// The Scaleway instance-metadata client: the instance configuration document
// (`/conf?format=json`), fetched within the caller's context.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::metadataproviders::scaleway {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.42.42";

// The keys of the document the detector reads; absent keys are empty.
struct InstanceMetadata {
  std::string id;
  std::string name;
  std::string commercial_type;
  std::string organization;
  std::string zone_id;     // location.zone_id
  std::string image_id;    // image.id
  std::string image_name;  // image.name
};

// The document of the service at endpoint. Fails on a transport error, a status other than 200
// ("instance metadata: unexpected status 404 Not Found") or a document that is no JSON object.
Result<InstanceMetadata> GetInstance(const confighttp::Client& client, const Context& ctx, std::string_view endpoint);

}  // namespace kes::metadataproviders::scaleway

// The Scaleway instance-metadata client: the instance configuration document
// (`/conf?format=json`), fetched within the caller's context and the client's 2 s limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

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

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<InstanceMetadata> Get(const Context& ctx) = 0;
};

Result<std::shared_ptr<Provider>> NewProvider(std::string endpoint = std::string(kDefaultEndpoint));

}  // namespace kes::metadataproviders::scaleway

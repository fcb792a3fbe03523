// The DigitalOcean droplet-metadata client: the droplet document of the metadata service
// (`/metadata/v1.json`), fetched within the caller's context and the client's 2 s limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::metadataproviders::digitalocean {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct DropletMetadata {
  int64_t droplet_id = 0;
  std::string hostname;
  std::string region;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<DropletMetadata> Get(const Context& ctx) = 0;
};

// A client of the service at endpoint (scheme and host, no trailing slash) over its own HTTP client.
Result<std::shared_ptr<Provider>> NewProvider(std::string endpoint = std::string(kDefaultEndpoint));

}  // namespace kes::metadataproviders::digitalocean

// The DigitalOcean droplet-metadata client: the droplet document of the metadata service
// (`/metadata/v1.json`), fetched within the caller's context.
#pragma once

#include <cstdint>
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

// The document of the service at endpoint (scheme and host). Fails on a transport error, a status
// outside 2xx ("droplet metadata: unexpected status 404 Not Found") or a document that does not
// decode.
Result<DropletMetadata> GetDroplet(const confighttp::Client& client, const Context& ctx, std::string_view endpoint);

}  // namespace kes::metadataproviders::digitalocean

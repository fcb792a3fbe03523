// The Vultr instance-metadata client: the document at `/v1.json`, fetched within the caller's
// context.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::metadataproviders::vultr {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct Metadata {
  std::string Hostname;
  std::string InstanceID;    // instanceid
  std::string InstanceV2ID;  // instance-v2-id
  std::string RegionCode;    // region.regioncode
};

// The document of the service at endpoint. Fails with "query Vultr metadata: <cause>", "Vultr
// metadata replied with status code: <status>" or "decode Vultr metadata: <cause>".
Result<Metadata> GetMetadata(const confighttp::Client& client, const Context& ctx, std::string_view endpoint);

}  // namespace kes::metadataproviders::vultr

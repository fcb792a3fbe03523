// The Vultr instance-metadata client: the document at `/v1.json`, fetched within the caller's
// context and the client's 2 s limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::metadataproviders::vultr {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct Metadata {
  std::string Hostname;
  std::string InstanceID;    // instanceid
  std::string InstanceV2ID;  // instance-v2-id
  std::string RegionCode;    // region.regioncode
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Fails with "query Vultr metadata: <cause>", "Vultr metadata replied with status code: <status>"
  // or "decode Vultr metadata: <cause>".
  virtual Result<Metadata> Get(const Context& ctx) = 0;
};

Result<std::shared_ptr<Provider>> NewProvider(std::string endpoint = std::string(kDefaultEndpoint));

}  // namespace kes::metadataproviders::vultr

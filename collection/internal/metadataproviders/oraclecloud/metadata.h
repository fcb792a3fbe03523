// The Oracle Cloud instance-metadata client (version 2): the instance document at
// `/opc/v2/instance/`, every request carrying "Authorization: Bearer Oracle", within the caller's
// context.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::metadataproviders::oraclecloud {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct ComputeMetadata {
  std::string HostID;                 // id
  std::string HostDisplayName;        // displayName
  std::string HostType;               // shape
  std::string RegionID;               // canonicalRegionName
  std::string AvailabilityDomain;     // availabilityDomain
  std::string OKEClusterDisplayName;  // metadata.oke-cluster-display-name
  std::string Realm;                  // metadata.realm
};

// Whether a HEAD request for the instance document is answered with 200 (the probe client bounds
// it; failures are false).
bool IsRunningOnOracleCloud(const confighttp::Client& probe, const Context& ctx, std::string_view endpoint);

// The instance document. Fails with "failed to query OracleCloud IMDS: <cause>", "received non-OK
// response from OracleCloud IMDS: <status>" or "failed to decode OracleCloud IMDS reply: <cause>".
Result<ComputeMetadata> GetComputeMetadata(const confighttp::Client& client, const Context& ctx,
                                           std::string_view endpoint);

}  // namespace kes::metadataproviders::oraclecloud

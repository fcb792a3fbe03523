// The resource attributes of the Oracle Cloud detector (all on by default but cloud.resource_id)
// and their builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::oraclecloud::metadata {

// The first column names both the switch field and the setter: CloudResourceID gives
// ResourceAttributes.CloudResourceID and SetCloudResourceID. The third is the default switch, so
// that setter writes nothing until the configuration turns cloud.resource_id on.
#define KES_ORACLECLOUD_ATTRIBUTES(X)                            \
  X(CloudAvailabilityZone, "cloud.availability_zone", true, Str) \
  X(CloudPlatform, "cloud.platform", true, Str)                  \
  X(CloudProvider, "cloud.provider", true, Str)                  \
  X(CloudRegion, "cloud.region", true, Str)                      \
  X(CloudResourceID, "cloud.resource_id", false, Str)            \
  X(HostID, "host.id", true, Str)                                \
  X(HostName, "host.name", true, Str)                            \
  X(HostType, "host.type", true, Str)                            \
  X(K8sClusterName, "k8s.cluster.name", true, Str)               \
  X(OracleCloudRealm, "oracle_cloud.realm", true, Str)
// Expands the list three times, into switch fields, Visit calls and setters, after which the list
// macro is no longer needed.
KES_RESOURCE_ATTRIBUTES(KES_ORACLECLOUD_ATTRIBUTES)
#undef KES_ORACLECLOUD_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::oraclecloud::metadata

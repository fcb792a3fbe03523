// The resource attributes of the Hetzner detector (all on by default but cloud.platform) and their
// builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::hetzner::metadata {

#define KES_HETZNER_ATTRIBUTES(X)                                \
  X(CloudAvailabilityZone, "cloud.availability_zone", true, Str) \
  X(CloudPlatform, "cloud.platform", false, Str)                 \
  X(CloudProvider, "cloud.provider", true, Str)                  \
  X(CloudRegion, "cloud.region", true, Str)                      \
  X(HostID, "host.id", true, Str)                                \
  X(HostName, "host.name", true, Str)
KES_RESOURCE_ATTRIBUTES(KES_HETZNER_ATTRIBUTES)
#undef KES_HETZNER_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::hetzner::metadata

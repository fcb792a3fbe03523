// The resource attributes of the DigitalOcean detector, all on by default, and their builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::digitalocean::metadata {

#define KES_DIGITALOCEAN_ATTRIBUTES(X)          \
  X(CloudProvider, "cloud.provider", true, Str) \
  X(CloudRegion, "cloud.region", true, Str)     \
  X(HostID, "host.id", true, Str)               \
  X(HostName, "host.name", true, Str)
KES_RESOURCE_ATTRIBUTES(KES_DIGITALOCEAN_ATTRIBUTES)
#undef KES_DIGITALOCEAN_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::digitalocean::metadata

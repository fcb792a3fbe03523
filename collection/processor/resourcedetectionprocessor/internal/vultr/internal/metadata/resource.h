// The resource attributes of the Vultr detector (all on by default but cloud.platform) and their
// builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::vultr::metadata {

#define KES_VULTR_ATTRIBUTES(X)                  \
  X(CloudPlatform, "cloud.platform", false, Str) \
  X(CloudProvider, "cloud.provider", true, Str)  \
  X(CloudRegion, "cloud.region", true, Str)      \
  X(HostID, "host.id", true, Str)                \
  X(HostName, "host.name", true, Str)
KES_RESOURCE_ATTRIBUTES(KES_VULTR_ATTRIBUTES)
#undef KES_VULTR_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::vultr::metadata

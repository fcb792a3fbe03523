// The resource attributes of the Scaleway detector, all on by default, and their builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::scaleway::metadata {

// Holds the attributes as one table, so that a row carries the setter suffix, the attribute key,
// the default switch and the value kind together. The detector fills them through setters such as
// SetCloudRegion, so renaming an entry in the first column breaks its calls.
#define KES_SCALEWAY_ATTRIBUTES(X)                               \
  X(CloudAccountID, "cloud.account.id", true, Str)               \
  X(CloudAvailabilityZone, "cloud.availability_zone", true, Str) \
  X(CloudPlatform, "cloud.platform", true, Str)                  \
  X(CloudProvider, "cloud.provider", true, Str)                  \
  X(CloudRegion, "cloud.region", true, Str)                      \
  X(HostID, "host.id", true, Str)                                \
  X(HostImageID, "host.image.id", true, Str)                     \
  X(HostImageName, "host.image.name", true, Str)                 \
  X(HostName, "host.name", true, Str)                            \
  X(HostType, "host.type", true, Str)
// Must stand before the #undef, which keeps the table's name out of including files.
KES_RESOURCE_ATTRIBUTES(KES_SCALEWAY_ATTRIBUTES)
#undef KES_SCALEWAY_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::scaleway::metadata

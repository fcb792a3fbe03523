// The resource attributes of the EC2 detector, all on by default, and their builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/resource_metadata.h"

namespace kes::resourcedetectionprocessor::internal::aws::ec2::metadata {

#define KES_EC2_ATTRIBUTES(X) \
  X(CloudAccountID, "cloud.account.id", str) \
  X(CloudAvailabilityZone, "cloud.availability_zone", str) \
  X(CloudPlatform, "cloud.platform", str) \
  X(CloudProvider, "cloud.provider", str) \
  X(CloudRegion, "cloud.region", str) \
  X(HostID, "host.id", str) \
  X(HostImageID, "host.image.id", str) \
  X(HostName, "host.name", str) \
  X(HostType, "host.type", str)

KES_AWS_RESOURCE_METADATA(KES_EC2_ATTRIBUTES)
#undef KES_EC2_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::aws::ec2::metadata

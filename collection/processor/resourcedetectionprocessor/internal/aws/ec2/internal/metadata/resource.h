// The resource attributes of the EC2 detector and their builder, from its list in
// aws/attributes.h.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/attributes.h"

namespace kes::resourcedetectionprocessor::internal::aws::ec2::metadata {
KES_AWS_RESOURCE_METADATA(KES_AWS_EC2_ATTRIBUTES)
}  // namespace kes::resourcedetectionprocessor::internal::aws::ec2::metadata

// The resource attributes of the Lambda detector and their builder, from its list in
// aws/attributes.h.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/attributes.h"

namespace kes::resourcedetectionprocessor::internal::aws::lambda::metadata {
KES_AWS_RESOURCE_METADATA(KES_AWS_LAMBDA_ATTRIBUTES)
}  // namespace kes::resourcedetectionprocessor::internal::aws::lambda::metadata

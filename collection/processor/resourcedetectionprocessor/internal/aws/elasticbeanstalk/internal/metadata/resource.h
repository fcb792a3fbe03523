// The resource attributes of the Elastic Beanstalk detector and their builder, from its list in
// aws/attributes.h.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/attributes.h"

namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk::metadata {
KES_AWS_RESOURCE_METADATA(KES_AWS_ELASTICBEANSTALK_ATTRIBUTES)
}  // namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk::metadata

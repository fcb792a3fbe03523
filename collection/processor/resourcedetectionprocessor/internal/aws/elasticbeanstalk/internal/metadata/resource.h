// The resource attributes of the Elastic Beanstalk detector, all on by default, and their builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/resource_metadata.h"

namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk::metadata {

#define KES_ELASTICBEANSTALK_ATTRIBUTES(X) \
  X(CloudPlatform, "cloud.platform", str) \
  X(CloudProvider, "cloud.provider", str) \
  X(DeploymentEnvironment, "deployment.environment", str) \
  X(ServiceInstanceID, "service.instance.id", str) \
  X(ServiceVersion, "service.version", str)

KES_AWS_RESOURCE_METADATA(KES_ELASTICBEANSTALK_ATTRIBUTES)
#undef KES_ELASTICBEANSTALK_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk::metadata

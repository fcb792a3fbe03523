// The resource attributes of the Lambda detector, all on by default, and their builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/resource_metadata.h"

namespace kes::resourcedetectionprocessor::internal::aws::lambda::metadata {

#define KES_LAMBDA_ATTRIBUTES(X) \
  X(AwsLogGroupNames, "aws.log.group.names", strs) \
  X(AwsLogStreamNames, "aws.log.stream.names", strs) \
  X(CloudPlatform, "cloud.platform", str) \
  X(CloudProvider, "cloud.provider", str) \
  X(CloudRegion, "cloud.region", str) \
  X(FaasInstance, "faas.instance", str) \
  X(FaasMaxMemory, "faas.max_memory", str) \
  X(FaasName, "faas.name", str) \
  X(FaasVersion, "faas.version", str)

KES_AWS_RESOURCE_METADATA(KES_LAMBDA_ATTRIBUTES)
#undef KES_LAMBDA_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::aws::lambda::metadata

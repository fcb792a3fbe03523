// The resource attributes of the ECS detector, all on by default, and their builder.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/resource_metadata.h"

namespace kes::resourcedetectionprocessor::internal::aws::ecs::metadata {

// An entry yields a config field, its settings key and a setter: X(AwsEcsTaskID,
// "aws.ecs.task.id", str) gives SetAwsEcsTaskID taking one text. The four log attributes are lists
// because a task can have several logging containers.
#define KES_ECS_ATTRIBUTES(X) \
  X(AwsEcsClusterArn, "aws.ecs.cluster.arn", str) \
  X(AwsEcsLaunchtype, "aws.ecs.launchtype", str) \
  X(AwsEcsTaskArn, "aws.ecs.task.arn", str) \
  X(AwsEcsTaskFamily, "aws.ecs.task.family", str) \
  X(AwsEcsTaskID, "aws.ecs.task.id", str) \
  X(AwsEcsTaskRevision, "aws.ecs.task.revision", str) \
  X(AwsLogGroupArns, "aws.log.group.arns", strs) \
  X(AwsLogGroupNames, "aws.log.group.names", strs) \
  X(AwsLogStreamArns, "aws.log.stream.arns", strs) \
  X(AwsLogStreamNames, "aws.log.stream.names", strs) \
  X(CloudAccountID, "cloud.account.id", str) \
  X(CloudAvailabilityZone, "cloud.availability_zone", str) \
  X(CloudPlatform, "cloud.platform", str) \
  X(CloudProvider, "cloud.provider", str) \
  X(CloudRegion, "cloud.region", str)

// The list must still be defined at this point; the #undef after it keeps the name from reaching
// including files.
KES_AWS_RESOURCE_METADATA(KES_ECS_ATTRIBUTES)
#undef KES_ECS_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::aws::ecs::metadata

// The resource attributes of each AWS detector, in the order of its attribute settings, one line
// per attribute namespace: X(Field, "attribute.key", kind), kind `str` for a text and `strs` for a
// list of texts. Every attribute is on by default. Each detector's internal/metadata makes its
// settings and builder from its list (resource_metadata.h).
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/aws/resource_metadata.h"

// The EC2 detector.
#define KES_AWS_EC2_ATTRIBUTES(X) \
  X(CloudAccountID, "cloud.account.id", str) X(CloudAvailabilityZone, "cloud.availability_zone", str) X(CloudPlatform, "cloud.platform", str) X(CloudProvider, "cloud.provider", str) X(CloudRegion, "cloud.region", str) \
  X(HostID, "host.id", str) X(HostImageID, "host.image.id", str) X(HostName, "host.name", str) X(HostType, "host.type", str)

// The ECS detector.
#define KES_AWS_ECS_ATTRIBUTES(X) \
  X(AwsEcsClusterArn, "aws.ecs.cluster.arn", str) X(AwsEcsLaunchtype, "aws.ecs.launchtype", str) X(AwsEcsTaskArn, "aws.ecs.task.arn", str) X(AwsEcsTaskFamily, "aws.ecs.task.family", str) X(AwsEcsTaskID, "aws.ecs.task.id", str) X(AwsEcsTaskRevision, "aws.ecs.task.revision", str) \
  X(AwsLogGroupArns, "aws.log.group.arns", strs) X(AwsLogGroupNames, "aws.log.group.names", strs) X(AwsLogStreamArns, "aws.log.stream.arns", strs) X(AwsLogStreamNames, "aws.log.stream.names", strs) \
  X(CloudAccountID, "cloud.account.id", str) X(CloudAvailabilityZone, "cloud.availability_zone", str) X(CloudPlatform, "cloud.platform", str) X(CloudProvider, "cloud.provider", str) X(CloudRegion, "cloud.region", str)

// The Lambda detector.
#define KES_AWS_LAMBDA_ATTRIBUTES(X) \
  X(AwsLogGroupNames, "aws.log.group.names", strs) X(AwsLogStreamNames, "aws.log.stream.names", strs) \
  X(CloudPlatform, "cloud.platform", str) X(CloudProvider, "cloud.provider", str) X(CloudRegion, "cloud.region", str) \
  X(FaasInstance, "faas.instance", str) X(FaasMaxMemory, "faas.max_memory", str) X(FaasName, "faas.name", str) X(FaasVersion, "faas.version", str)

// The Elastic Beanstalk detector.
#define KES_AWS_ELASTICBEANSTALK_ATTRIBUTES(X) \
  X(CloudPlatform, "cloud.platform", str) X(CloudProvider, "cloud.provider", str) \
  X(DeploymentEnvironment, "deployment.environment", str) \
  X(ServiceInstanceID, "service.instance.id", str) X(ServiceVersion, "service.version", str)

// The resource attributes of the ECS detector, all on by default, and their builder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::aws::ecs::metadata {

struct ResourceAttributesConfig {
  ResourceAttributeConfig AwsEcsClusterArn = EnabledAttribute();
  ResourceAttributeConfig AwsEcsLaunchtype = EnabledAttribute();
  ResourceAttributeConfig AwsEcsTaskArn = EnabledAttribute();
  ResourceAttributeConfig AwsEcsTaskFamily = EnabledAttribute();
  ResourceAttributeConfig AwsEcsTaskID = EnabledAttribute();
  ResourceAttributeConfig AwsEcsTaskRevision = EnabledAttribute();
  ResourceAttributeConfig AwsLogGroupArns = EnabledAttribute();
  ResourceAttributeConfig AwsLogGroupNames = EnabledAttribute();
  ResourceAttributeConfig AwsLogStreamArns = EnabledAttribute();
  ResourceAttributeConfig AwsLogStreamNames = EnabledAttribute();
  ResourceAttributeConfig CloudAccountID = EnabledAttribute();
  ResourceAttributeConfig CloudAvailabilityZone = EnabledAttribute();
  ResourceAttributeConfig CloudPlatform = EnabledAttribute();
  ResourceAttributeConfig CloudProvider = EnabledAttribute();
  ResourceAttributeConfig CloudRegion = EnabledAttribute();

  template <class V>
  void Visit(V& v) {
    v("aws.ecs.cluster.arn", AwsEcsClusterArn);
    v("aws.ecs.launchtype", AwsEcsLaunchtype);
    v("aws.ecs.task.arn", AwsEcsTaskArn);
    v("aws.ecs.task.family", AwsEcsTaskFamily);
    v("aws.ecs.task.id", AwsEcsTaskID);
    v("aws.ecs.task.revision", AwsEcsTaskRevision);
    v("aws.log.group.arns", AwsLogGroupArns);
    v("aws.log.group.names", AwsLogGroupNames);
    v("aws.log.stream.arns", AwsLogStreamArns);
    v("aws.log.stream.names", AwsLogStreamNames);
    v("cloud.account.id", CloudAccountID);
    v("cloud.availability_zone", CloudAvailabilityZone);
    v("cloud.platform", CloudPlatform);
    v("cloud.provider", CloudProvider);
    v("cloud.region", CloudRegion);
  }
};

class ResourceBuilder : public ResourceBuilderBase {
 public:
  explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}
  void SetAwsEcsClusterArn(std::string_view v) { PutStr(config_.AwsEcsClusterArn, "aws.ecs.cluster.arn", v); }
  void SetAwsEcsLaunchtype(std::string_view v) { PutStr(config_.AwsEcsLaunchtype, "aws.ecs.launchtype", v); }
  void SetAwsEcsTaskArn(std::string_view v) { PutStr(config_.AwsEcsTaskArn, "aws.ecs.task.arn", v); }
  void SetAwsEcsTaskFamily(std::string_view v) { PutStr(config_.AwsEcsTaskFamily, "aws.ecs.task.family", v); }
  void SetAwsEcsTaskID(std::string_view v) { PutStr(config_.AwsEcsTaskID, "aws.ecs.task.id", v); }
  void SetAwsEcsTaskRevision(std::string_view v) { PutStr(config_.AwsEcsTaskRevision, "aws.ecs.task.revision", v); }
  void SetAwsLogGroupArns(const std::vector<std::string>& v) { PutStrs(config_.AwsLogGroupArns, "aws.log.group.arns", v); }
  void SetAwsLogGroupNames(const std::vector<std::string>& v) { PutStrs(config_.AwsLogGroupNames, "aws.log.group.names", v); }
  void SetAwsLogStreamArns(const std::vector<std::string>& v) { PutStrs(config_.AwsLogStreamArns, "aws.log.stream.arns", v); }
  void SetAwsLogStreamNames(const std::vector<std::string>& v) { PutStrs(config_.AwsLogStreamNames, "aws.log.stream.names", v); }
  void SetCloudAccountID(std::string_view v) { PutStr(config_.CloudAccountID, "cloud.account.id", v); }
  void SetCloudAvailabilityZone(std::string_view v) { PutStr(config_.CloudAvailabilityZone, "cloud.availability_zone", v); }
  void SetCloudPlatform(std::string_view v) { PutStr(config_.CloudPlatform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { PutStr(config_.CloudProvider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { PutStr(config_.CloudRegion, "cloud.region", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace kes::resourcedetectionprocessor::internal::aws::ecs::metadata

// The resource attributes of the Lambda detector, all on by default, and their builder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::aws::lambda::metadata {

struct ResourceAttributesConfig {
  ResourceAttributeConfig AwsLogGroupNames = EnabledAttribute();
  ResourceAttributeConfig AwsLogStreamNames = EnabledAttribute();
  ResourceAttributeConfig CloudPlatform = EnabledAttribute();
  ResourceAttributeConfig CloudProvider = EnabledAttribute();
  ResourceAttributeConfig CloudRegion = EnabledAttribute();
  ResourceAttributeConfig FaasInstance = EnabledAttribute();
  ResourceAttributeConfig FaasMaxMemory = EnabledAttribute();
  ResourceAttributeConfig FaasName = EnabledAttribute();
  ResourceAttributeConfig FaasVersion = EnabledAttribute();

  template <class V>
  void Visit(V& v) {
    v("aws.log.group.names", AwsLogGroupNames);
    v("aws.log.stream.names", AwsLogStreamNames);
    v("cloud.platform", CloudPlatform);
    v("cloud.provider", CloudProvider);
    v("cloud.region", CloudRegion);
    v("faas.instance", FaasInstance);
    v("faas.max_memory", FaasMaxMemory);
    v("faas.name", FaasName);
    v("faas.version", FaasVersion);
  }
};

class ResourceBuilder : public ResourceBuilderBase {
 public:
  explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}
  void SetAwsLogGroupNames(const std::vector<std::string>& v) { PutStrs(config_.AwsLogGroupNames, "aws.log.group.names", v); }
  void SetAwsLogStreamNames(const std::vector<std::string>& v) {
    PutStrs(config_.AwsLogStreamNames, "aws.log.stream.names", v);
  }
  void SetCloudPlatform(std::string_view v) { PutStr(config_.CloudPlatform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { PutStr(config_.CloudProvider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { PutStr(config_.CloudRegion, "cloud.region", v); }
  void SetFaasInstance(std::string_view v) { PutStr(config_.FaasInstance, "faas.instance", v); }
  void SetFaasMaxMemory(std::string_view v) { PutStr(config_.FaasMaxMemory, "faas.max_memory", v); }
  void SetFaasName(std::string_view v) { PutStr(config_.FaasName, "faas.name", v); }
  void SetFaasVersion(std::string_view v) { PutStr(config_.FaasVersion, "faas.version", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace kes::resourcedetectionprocessor::internal::aws::lambda::metadata

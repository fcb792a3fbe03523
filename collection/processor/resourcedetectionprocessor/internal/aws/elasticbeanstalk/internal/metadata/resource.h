// The resource attributes of the Elastic Beanstalk detector, all on by default, and their builder.
#pragma once

#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk::metadata {

struct ResourceAttributesConfig {
  ResourceAttributeConfig CloudPlatform = EnabledAttribute();
  ResourceAttributeConfig CloudProvider = EnabledAttribute();
  ResourceAttributeConfig DeploymentEnvironment = EnabledAttribute();
  ResourceAttributeConfig ServiceInstanceID = EnabledAttribute();
  ResourceAttributeConfig ServiceVersion = EnabledAttribute();

  template <class V>
  void Visit(V& v) {
    v("cloud.platform", CloudPlatform);
    v("cloud.provider", CloudProvider);
    v("deployment.environment", DeploymentEnvironment);
    v("service.instance.id", ServiceInstanceID);
    v("service.version", ServiceVersion);
  }
};

class ResourceBuilder : public ResourceBuilderBase {
 public:
  explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}
  void SetCloudPlatform(std::string_view v) { PutStr(config_.CloudPlatform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { PutStr(config_.CloudProvider, "cloud.provider", v); }
  void SetDeploymentEnvironment(std::string_view v) {
    PutStr(config_.DeploymentEnvironment, "deployment.environment", v);
  }
  void SetServiceInstanceID(std::string_view v) { PutStr(config_.ServiceInstanceID, "service.instance.id", v); }
  void SetServiceVersion(std::string_view v) { PutStr(config_.ServiceVersion, "service.version", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk::metadata

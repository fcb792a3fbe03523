// The resource attributes of the EC2 detector, all on by default, and their builder.
#pragma once

#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::aws::ec2::metadata {

struct ResourceAttributesConfig {
  ResourceAttributeConfig CloudAccountID = EnabledAttribute();
  ResourceAttributeConfig CloudAvailabilityZone = EnabledAttribute();
  ResourceAttributeConfig CloudPlatform = EnabledAttribute();
  ResourceAttributeConfig CloudProvider = EnabledAttribute();
  ResourceAttributeConfig CloudRegion = EnabledAttribute();
  ResourceAttributeConfig HostID = EnabledAttribute();
  ResourceAttributeConfig HostImageID = EnabledAttribute();
  ResourceAttributeConfig HostName = EnabledAttribute();
  ResourceAttributeConfig HostType = EnabledAttribute();

  template <class V>
  void Visit(V& v) {
    v("cloud.account.id", CloudAccountID);
    v("cloud.availability_zone", CloudAvailabilityZone);
    v("cloud.platform", CloudPlatform);
    v("cloud.provider", CloudProvider);
    v("cloud.region", CloudRegion);
    v("host.id", HostID);
    v("host.image.id", HostImageID);
    v("host.name", HostName);
    v("host.type", HostType);
  }
};

class ResourceBuilder : public ResourceBuilderBase {
 public:
  explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}
  void SetCloudAccountID(std::string_view v) { PutStr(config_.CloudAccountID, "cloud.account.id", v); }
  void SetCloudAvailabilityZone(std::string_view v) { PutStr(config_.CloudAvailabilityZone, "cloud.availability_zone", v); }
  void SetCloudPlatform(std::string_view v) { PutStr(config_.CloudPlatform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { PutStr(config_.CloudProvider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { PutStr(config_.CloudRegion, "cloud.region", v); }
  void SetHostID(std::string_view v) { PutStr(config_.HostID, "host.id", v); }
  void SetHostImageID(std::string_view v) { PutStr(config_.HostImageID, "host.image.id", v); }
  void SetHostName(std::string_view v) { PutStr(config_.HostName, "host.name", v); }
  void SetHostType(std::string_view v) { PutStr(config_.HostType, "host.type", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace kes::resourcedetectionprocessor::internal::aws::ec2::metadata

// The resource attributes of the Hetzner detector (all on by default but cloud.platform) and their
// builder.
#pragma once

#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::hetzner::metadata {

struct ResourceAttributesConfig {
  ResourceAttributeConfig CloudAvailabilityZone = EnabledAttribute();
  ResourceAttributeConfig CloudPlatform;
  ResourceAttributeConfig CloudProvider = EnabledAttribute();
  ResourceAttributeConfig CloudRegion = EnabledAttribute();
  ResourceAttributeConfig HostID = EnabledAttribute();
  ResourceAttributeConfig HostName = EnabledAttribute();

  template <class V>
  void Visit(V& v) {
    v("cloud.availability_zone", CloudAvailabilityZone);
    v("cloud.platform", CloudPlatform);
    v("cloud.provider", CloudProvider);
    v("cloud.region", CloudRegion);
    v("host.id", HostID);
    v("host.name", HostName);
  }
};

class ResourceBuilder : public ResourceBuilderBase {
 public:
  explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}
  void SetCloudAvailabilityZone(std::string_view v) { PutStr(config_.CloudAvailabilityZone, "cloud.availability_zone", v); }
  void SetCloudPlatform(std::string_view v) { PutStr(config_.CloudPlatform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { PutStr(config_.CloudProvider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { PutStr(config_.CloudRegion, "cloud.region", v); }
  void SetHostID(std::string_view v) { PutStr(config_.HostID, "host.id", v); }
  void SetHostName(std::string_view v) { PutStr(config_.HostName, "host.name", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace kes::resourcedetectionprocessor::internal::hetzner::metadata

// The resource attributes of the system detector: their switches (`resource_attributes` of the
// `system` section; host.name and os.type on by default) and the builder that writes the
// switched-on ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::system::metadata {

struct ResourceAttributesConfig {
  ResourceAttributeConfig HostArch{.Enabled = false};
  ResourceAttributeConfig HostCPUCacheL2Size{.Enabled = false};
  ResourceAttributeConfig HostCPUFamily{.Enabled = false};
  ResourceAttributeConfig HostCPUModelID{.Enabled = false};
  ResourceAttributeConfig HostCPUModelName{.Enabled = false};
  ResourceAttributeConfig HostCPUStepping{.Enabled = false};
  ResourceAttributeConfig HostCPUVendorID{.Enabled = false};
  ResourceAttributeConfig HostID{.Enabled = false};
  ResourceAttributeConfig HostInterface{.Enabled = false};
  ResourceAttributeConfig HostIP{.Enabled = false};
  ResourceAttributeConfig HostMac{.Enabled = false};
  ResourceAttributeConfig HostName{.Enabled = true};
  ResourceAttributeConfig OsBuildID{.Enabled = false};
  ResourceAttributeConfig OsDescription{.Enabled = false};
  ResourceAttributeConfig OsName{.Enabled = false};
  ResourceAttributeConfig OsType{.Enabled = true};
  ResourceAttributeConfig OsVersion{.Enabled = false};

  template <class V>
  void Visit(V& v) {
    v("host.arch", HostArch);
    v("host.cpu.cache.l2.size", HostCPUCacheL2Size);
    v("host.cpu.family", HostCPUFamily);
    v("host.cpu.model.id", HostCPUModelID);
    v("host.cpu.model.name", HostCPUModelName);
    v("host.cpu.stepping", HostCPUStepping);
    v("host.cpu.vendor.id", HostCPUVendorID);
    v("host.id", HostID);
    v("host.interface", HostInterface);
    v("host.ip", HostIP);
    v("host.mac", HostMac);
    v("host.name", HostName);
    v("os.build.id", OsBuildID);
    v("os.description", OsDescription);
    v("os.name", OsName);
    v("os.type", OsType);
    v("os.version", OsVersion);
  }
  friend bool operator==(const ResourceAttributesConfig&, const ResourceAttributesConfig&) = default;
};

inline ResourceAttributesConfig DefaultResourceAttributesConfig() { return {}; }

class ResourceBuilder : public ResourceBuilderBase {
 public:
  explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}

  void SetHostArch(std::string_view v) { PutStr(config_.HostArch, "host.arch", v); }
  void SetHostCPUCacheL2Size(int64_t v) { PutInt(config_.HostCPUCacheL2Size, "host.cpu.cache.l2.size", v); }
  void SetHostCPUFamily(std::string_view v) { PutStr(config_.HostCPUFamily, "host.cpu.family", v); }
  void SetHostCPUModelID(std::string_view v) { PutStr(config_.HostCPUModelID, "host.cpu.model.id", v); }
  void SetHostCPUModelName(std::string_view v) { PutStr(config_.HostCPUModelName, "host.cpu.model.name", v); }
  void SetHostCPUStepping(std::string_view v) { PutStr(config_.HostCPUStepping, "host.cpu.stepping", v); }
  void SetHostCPUVendorID(std::string_view v) { PutStr(config_.HostCPUVendorID, "host.cpu.vendor.id", v); }
  void SetHostID(std::string_view v) { PutStr(config_.HostID, "host.id", v); }
  void SetHostInterface(const std::vector<std::string>& v) { PutStrs(config_.HostInterface, "host.interface", v); }
  void SetHostIP(const std::vector<std::string>& v) { PutStrs(config_.HostIP, "host.ip", v); }
  void SetHostMac(const std::vector<std::string>& v) { PutStrs(config_.HostMac, "host.mac", v); }
  void SetHostName(std::string_view v) { PutStr(config_.HostName, "host.name", v); }
  void SetOsBuildID(std::string_view v) { PutStr(config_.OsBuildID, "os.build.id", v); }
  void SetOsDescription(std::string_view v) { PutStr(config_.OsDescription, "os.description", v); }
  void SetOsName(std::string_view v) { PutStr(config_.OsName, "os.name", v); }
  void SetOsType(std::string_view v) { PutStr(config_.OsType, "os.type", v); }
  void SetOsVersion(std::string_view v) { PutStr(config_.OsVersion, "os.version", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace kes::resourcedetectionprocessor::internal::system::metadata

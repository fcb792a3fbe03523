/*
 * Builds the system resource from the facts of a Provider. Detect first reads the facts whose
 * failure ends the detection, then tries the configured host name sources in order and, at the
 * first that answers, fills the resource builder and emits the result. A failing source is logged
 * at debug level and the next one is tried; a failing host identifier, OS name or build identifier
 * costs only its own attribute and a warning.
 */
#include "collection/processor/resourcedetectionprocessor/internal/system/system_detector.h"

#include <functional>
#include <mutex>
#include <utility>

#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal::system {

namespace {

// Ties a configured source name to the Provider method that answers it. The methods are virtual,
// so a call through the pointer reaches whichever provider the detector was given.
struct HostnameSource {
  std::string_view name;
  Result<std::string> (Provider::*get)();
  std::string_view error_prefix;
};

// The order here has no effect; the configuration decides which source is tried first.
constexpr HostnameSource kHostnameSources[] = {
    {"os", &Provider::Hostname, "failed getting OS hostname"},
    {"dns", &Provider::FQDN, "getFQDN failed getting FQDN"},
    {"cname", &Provider::LookupCNAME, "lookupCNAME failed to get CNAME"},
    {"lookup", &Provider::ReverseLookupHost, "reverseLookupHost failed to lookup host"},
};

// The result points into the constant table and so stays valid; an unknown name gives nullptr.
const HostnameSource* FindSource(std::string_view name) {
  for (const auto& s : kHostnameSources) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

class SystemDetector final : public Detector {
 public:
  // Members are initialized in the order of their declaration, so rb_ reads the finished cfg_ and
  // not the parameter that was moved from.
  SystemDetector(log::Logger logger, Config cfg, std::shared_ptr<Provider> provider)
      : provider_(std::move(provider)), logger_(std::move(logger)), cfg_(std::move(cfg)), rb_(cfg_.ResourceAttributes) {
    // An empty list means the defaults: the FQDN, then the plain OS host name.
    if (cfg_.HostnameSources.empty()) cfg_.HostnameSources = {"dns", "os"};
  }

  Result<Detected> Detect(const Context& ctx) override {
    const auto& ra = cfg_.ResourceAttributes;
    // Type, version and architecture, like the description further down, are read even when their
    // attributes are off, so a failure in one of them ends the detection in either case.
    auto os_type = provider_->OSType();
    if (!os_type.ok()) return Wrap(os_type.error(), "failed getting OS type");
    auto os_version = provider_->OSVersion();
    if (!os_version.ok()) return Wrap(os_version.error(), "failed getting OS version");
    auto arch = provider_->HostArch();
    if (!arch.ok()) return Wrap(arch.error(), "failed getting host architecture");
    // These stay empty when their attribute is off, but are still handed to the builder below.
    std::vector<std::string> ips, macs, interfaces;
    if (ra.HostIP.Enabled) {
      auto r = provider_->HostIPs();
      if (!r.ok()) return Wrap(r.error(), "failed getting host IP addresses");
      ips = std::move(r).value();
    }
    if (ra.HostMac.Enabled) {
      auto r = provider_->HostMACs();
      if (!r.ok()) return Wrap(r.error(), "failed to get host MAC addresses");
      // An interface without a hardware address gives an empty string, so the entry is kept.
      for (const auto& m : *r) macs.push_back(ToIEEERA(m));
    }
    if (ra.HostInterface.Enabled) {
      auto r = provider_->HostInterfaces();
      if (!r.ok()) return Wrap(r.error(), "failed to get host network interfaces");
      for (const auto& i : *r) interfaces.push_back(i.name);
    }
    auto os_description = provider_->OSDescription(ctx);
    if (!os_description.ok()) return Wrap(os_description.error(), "failed getting OS description");
    std::vector<CPUInfo> cpus;
    // One read serves all six processor attributes, so it is done when at least one of them is on.
    if (ra.HostCPUCacheL2Size.Enabled || ra.HostCPUFamily.Enabled || ra.HostCPUModelID.Enabled ||
        ra.HostCPUVendorID.Enabled || ra.HostCPUModelName.Enabled || ra.HostCPUStepping.Enabled) {
      auto r = provider_->CPUInfos(ctx);
      if (!r.ok()) return Wrap(r.error(), "failed getting host cpuinfo");
      cpus = std::move(r).value();
    }

    for (const std::string& name : cfg_.HostnameSources) {
      const HostnameSource* source = FindSource(name);
      if (source == nullptr) continue;  // refused by validation
      auto hostname = ((*provider_).*(source->get))();
      if (!hostname.ok()) {
        logger_.Debug(Wrap(hostname.error(), std::string(source->error_prefix)).Message());
        continue;
      }
      // The builder is first touched here, once a host name is known, so a run in which no source
      // answers leaves nothing half filled in it.
      rb_.SetHostName(*hostname);
      rb_.SetOsType(*os_type);
      rb_.SetOsVersion(*os_version);
      if (ra.HostID.Enabled) {
        auto id = provider_->HostID(ctx);
        if (id.ok()) {
          rb_.SetHostID(*id);
        } else {
          logger_.Warn("failed to get host ID", log::Err(id.error()));
        }
      }
      rb_.SetHostArch(*arch);
      rb_.SetHostIP(ips);
      rb_.SetHostMac(macs);
      rb_.SetHostInterface(interfaces);
      rb_.SetOsDescription(*os_description);
      if (ra.OsName.Enabled) {
        auto r = provider_->OSName(ctx);
        if (r.ok()) {
          rb_.SetOsName(*r);
        } else {
          logger_.Warn("failed to get OS name", log::Err(r.error()));
        }
      }
      if (ra.OsBuildID.Enabled) {
        auto r = provider_->OSBuildID(ctx);
        if (r.ok()) {
          rb_.SetOsBuildID(*r);
        } else {
          logger_.Warn("failed to get OS build id", log::Err(r.error()));
        }
      }
      // The first processor speaks for the host. The check is needed because front() on an empty
      // vector is undefined, and the list is empty when the attributes are off.
      if (!cpus.empty()) SetHostCPUInfo(cpus.front());
      return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
    }
    return NewError("all hostname sources failed to get hostname");
  }

 private:
  void SetHostCPUInfo(const CPUInfo& c) {
    logger_.Debug("getting host's cpuinfo", log::String("coreID", c.core_id));
    rb_.SetHostCPUVendorID(c.vendor_id);
    rb_.SetHostCPUFamily(c.family);
    // Only the model is left out when empty; the other fields are passed on as they are.
    if (!c.model.empty()) rb_.SetHostCPUModelID(c.model);
    rb_.SetHostCPUModelName(c.model_name);
    // The stepping is reported as text, while the cache size below stays a number.
    rb_.SetHostCPUStepping(std::to_string(c.stepping));
    rb_.SetHostCPUCacheL2Size(c.cache_size_kb);
  }

  const std::shared_ptr<Provider> provider_;
  const log::Logger logger_;
  // Not const, because the constructor fills in the default sources.
  Config cfg_;
  metadata::ResourceBuilder rb_;
};

}  // namespace

std::string ToIEEERA(const std::vector<uint8_t>& addr) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Two digits and a separator for each byte, one character more than needed.
  out.reserve(addr.size() * 3);
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out += '-';
    // The high half comes first: 0x1b gives '1' from the shift and 'B' from the mask.
    out += kHex[addr[i] >> 4];
    out += kHex[addr[i] & 0xf];
  }
  return out;
}

std::shared_ptr<Detector> NewDetectorWithProvider(const log::Logger& logger, Config cfg,
                                                  std::shared_ptr<Provider> provider) {
  return std::make_shared<SystemDetector>(logger, std::move(cfg), std::move(provider));
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool) {
  return NewDetectorWithProvider(set.Logger, ConfigOf<Config>(cfg), NewProvider());
}

}  // namespace kes::resourcedetectionprocessor::internal::system

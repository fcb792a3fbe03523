// The facts the system detector reports, behind an interface so that each source can be replaced:
// host names through the system resolver, the operating system from uname and the os-release file,
// the host identifier from the machine-id files, network interfaces, and the processor
// information under the HOST_PROC root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::resourcedetectionprocessor::internal::system {

// One processor of the processor information file.
struct CPUInfo {
  std::string core_id;
  std::string vendor_id;
  std::string family;
  std::string model;
  std::string model_name;
  int32_t stepping = 0;
  int64_t cache_size_kb = 0;
};

// One network interface, in the form error texts print it.
struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  bool up = false;
  bool loopback = false;
  std::string flags;  // "up|broadcast|multicast" and the like
  // The interface's addresses in prefix notation ("192.0.2.7/24", "2001:db8::1/64").
  std::vector<std::string> addrs;

  std::string String() const;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::vector<CPUInfo>> CPUInfos(const Context& ctx) = 0;
  virtual Result<std::string> FQDN() = 0;
  virtual Result<std::string> HostArch() = 0;
  virtual Result<std::string> HostID(const Context& ctx) = 0;
  // Text forms of the addresses of the interfaces that are up and not loopback.
  virtual Result<std::vector<std::string>> HostIPs() = 0;
  virtual Result<std::vector<NetInterface>> HostInterfaces() = 0;
  virtual Result<std::vector<std::vector<uint8_t>>> HostMACs() = 0;
  virtual Result<std::string> Hostname() = 0;
  virtual Result<std::string> LookupCNAME() = 0;
  virtual Result<std::string> OSBuildID(const Context& ctx) = 0;
  virtual Result<std::string> OSDescription(const Context& ctx) = 0;
  virtual Result<std::string> OSName(const Context& ctx) = 0;
  virtual Result<std::string> OSType() = 0;
  virtual Result<std::string> OSVersion() = 0;
  virtual Result<std::string> ReverseLookupHost() = 0;
};

// The name-resolution functions the provider uses; NewNameInfoProvider binds the system resolver.
// Tests replace them so that nothing reaches DNS.
struct NameInfoProvider {
  std::function<Result<std::string>()> os_hostname;
  // Name to canonical name.
  std::function<Result<std::string>(const std::string&)> lookup_cname;
  // Name to address texts.
  std::function<Result<std::vector<std::string>>(const std::string&)> lookup_host;
  // Address text to names.
  std::function<Result<std::vector<std::string>>(const std::string&)> lookup_addr;
};
NameInfoProvider NewNameInfoProvider();

// Where the provider reads its facts; tests point them at fixtures.
struct SystemSources {
  std::string hosts = "/etc/hosts";
  std::vector<std::string> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  std::vector<std::string> machine_id = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // The processor information file; empty: <HOST_PROC or /proc>/cpuinfo.
  std::string cpuinfo;
  // The network interfaces in the platform's order; unset: the system's (getifaddrs).
  std::function<Result<std::vector<NetInterface>>()> interfaces;
};

std::shared_ptr<Provider> NewProvider(NameInfoProvider names = NewNameInfoProvider(), SystemSources sources = {});

// The system's network interfaces ordered by index, with their addresses.
Result<std::vector<NetInterface>> SystemInterfaces();

// The value of key in os-release content: the rest of the first line "key=...", double quotes at
// both ends removed; empty when no line has it.
std::string ParseOSReleaseValue(std::string_view content, std::string_view key);

// The os-release description: NAME and VERSION (or VERSION_ID) joined by a space when both are set,
// else PRETTY_NAME. Lines are key=value with blank and "#" lines skipped, one pair of matching
// quotes removed, backslash escapes of $ " ' \ ` resolved, a later key winning.
std::string OSReleaseDescription(std::string_view content);

// The processors of a processor information file's content, in order.
std::vector<CPUInfo> ParseCPUInfo(std::string_view content);

}  // namespace kes::resourcedetectionprocessor::internal::system

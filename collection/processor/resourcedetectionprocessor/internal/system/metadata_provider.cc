/*
 * Collects facts about a Linux host: names, addresses, interfaces, CPU, machine id and OS release.
 * The provider reaches name lookups and the interface list through injected functions, and its
 * hosts, machine-id, os-release and cpuinfo files through paths in SystemSources, so these can be
 * replaced without touching its logic. The helpers at the top wrap the system calls, and
 * NewNameInfoProvider binds four of them as lookups. Line-based files are cut by Lines before the
 * parsers pick out keys. The system lookups add a trailing dot to names, which the provider strips
 * again.
 */
#include "collection/processor/resourcedetectionprocessor/internal/system/metadata_provider.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "core/base/text.h"

namespace kes::resourcedetectionprocessor::internal::system {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Gives nullopt when the file cannot be opened, but an empty string for an empty file. HostID
// depends on the difference: it skips the first case and fails on the second.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The views point into content, which must outlive them.
std::vector<std::string_view> Lines(std::string_view content) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // With "<=" the loop also takes the text after a final newline: "a\n" gives "a" and "", and
  // empty content gives one empty line.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    out.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string StripTrailingDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string StripOneTrailingDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

struct Uname {
  std::string sysname, nodename, release, version, machine;
};

Result<Uname> ReadUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return Errorf("uname: {}", std::strerror(errno));
  return Uname{u.sysname, u.nodename, u.release, u.version, u.machine};
}

// The rc values of getaddrinfo and getnameinfo are not errno values, so their text has to come
// from gai_strerror.
Error GaiError(std::string_view what, const std::string& name, int rc) {
  return Errorf("lookup {}: {}{}", name, what.empty() ? "" : std::string(what) + ": ", ::gai_strerror(rc));
}

Result<std::string> SystemHostname() {
  char buf[256] = {};
  // One byte is held back, so the zeroed buffer stays terminated even if the name fills the rest.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Errorf("gethostname: {}", std::strerror(errno));
  return std::string(buf);
}

Result<std::string> SystemLookupCNAME(const std::string& name) {
  struct addrinfo hints {};
  // Without this flag getaddrinfo leaves ai_canonname null; with it the first entry carries the
  // name.
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) return GaiError("", name, rc);
  std::string cname = res != nullptr && res->ai_canonname != nullptr ? res->ai_canonname : "";
  ::freeaddrinfo(res);
  if (cname.empty()) return Errorf("lookup {}: no canonical name", name);
  // The dot marks the name as fully qualified; FQDN and LookupCNAME strip it again.
  return cname + ".";
}

// A family other than the two handled leaves the buffer zeroed and so gives an empty string, which
// SystemLookupHost drops.
std::string AddrText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

Result<std::vector<std::string>> SystemLookupHost(const std::string& name) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo can list the same address once per type. The search below
  // removes repeats that remain and keeps the resolver's order.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) return GaiError("", name, rc);
  std::vector<std::string> out;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string a = AddrText(ai->ai_addr);
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  return out;
}

Result<std::vector<std::string>> SystemLookupAddr(const std::string& addr) {
  struct sockaddr_storage ss {};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return Errorf("unrecognized address: {}", addr);
  }
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a missing name an error; otherwise the numeric address would come back as
  // though it were a name.
  if (int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0, NI_NAMEREQD);
      rc != 0) {
    return GaiError("", addr, rc);
  }
  return std::vector<std::string>{std::string(host) + "."};
}

// The order of the add calls fixes the order in the text, for example "up|broadcast|multicast".
std::string FlagsText(unsigned flags) {
  std::string out;
  auto add = [&](unsigned bit, const char* name) {
    if ((flags & bit) == 0) return;
    if (!out.empty()) out += "|";
    out += name;
  };
  add(IFF_UP, "up");
  add(IFF_BROADCAST, "broadcast");
  add(IFF_LOOPBACK, "loopback");
  add(IFF_POINTOPOINT, "pointtopoint");
  add(IFF_MULTICAST, "multicast");
  add(IFF_RUNNING, "running");
  return out;
}

// Counts the one bits of the mask: bytes 255, 255, 240, 0 give 8 + 8 + 4 + 0 = 20. A null mask
// gives 0, as does another family, for which n stays 0.
int PrefixLen(const struct sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

bool IsLoopbackAddr(const std::string& addr) {
  struct in_addr a4 {};
  // The shift leaves the first byte, so the whole 127 block counts as loopback.
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  struct in6_addr a6 {};
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // A mapped IPv4 address sits in bytes 12 to 15, so byte 12 is its first.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// The canonical text of the address part of "addr/len"; fails for anything else.
Result<std::string> ParsePrefixAddr(const std::string& cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return Errorf("invalid CIDR address: {}", cidr);
  const std::string addr = cidr.substr(0, slash);
  // Parsed here but judged below, because the upper limit is 32 or 128 depending on the family.
  auto bits = text::ParseInt<int>(std::string_view(cidr).substr(slash + 1), 10);
  char buf[INET6_ADDRSTRLEN] = {};
  struct in_addr a4 {};
  struct in6_addr a6 {};
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    if (!bits.ok() || *bits < 0 || *bits > 32) return Errorf("invalid CIDR address: {}", cidr);
    ::inet_ntop(AF_INET, &a4, buf, sizeof(buf));
  } else if (::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    if (!bits.ok() || *bits < 0 || *bits > 128) return Errorf("invalid CIDR address: {}", cidr);
    ::inet_ntop(AF_INET6, &a6, buf, sizeof(buf));
  } else {
    return Errorf("invalid CIDR address: {}", cidr);
  }
  return std::string(buf);
}

// The first name of the hosts file line that lists name as its canonical name or an alias.
std::optional<std::string> HostsFileCanonical(const std::string& hosts_path, const std::string& name) {
  auto content = ReadFile(hosts_path);
  if (!content) return std::nullopt;
  for (std::string_view line : Lines(*content)) {
    // The comment is cut off before splitting, so a name that stands only in a comment cannot
    // match.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    // Field 0 is the address, so the search starts at 1. For a line with the names "web.example
    // web", looking up "web" gives "web.example".
    for (size_t f = 1; f < fields.size(); ++f) {
      if (fields[f] == name) return std::string(fields[1]);
    }
  }
  return std::nullopt;
}

// One os-release value: one pair of matching quotes removed and backslash escapes resolved.
std::string UnquoteOSReleaseValue(std::string_view v) {
  // The size check keeps a lone quote from being taken as both ends of a pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The backslash goes only before one of these five characters: a\$b becomes a$b, while a\nb
    // keeps its backslash.
    if (v[i] == '\\' && i + 1 < v.size() && std::strchr("$\"'\\`", v[i + 1]) != nullptr) {
      out.push_back(v[++i]);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Keeps just the lookup functions and the sources and caches no results, so a query that needs a
// file or a lookup repeats it on each call.
class SystemMetadataProvider final : public Provider {
 public:
  SystemMetadataProvider(NameInfoProvider names, SystemSources sources)
      : names_(std::move(names)), sources_(std::move(sources)) {
    if (!sources_.interfaces) sources_.interfaces = SystemInterfaces;
    if (sources_.cpuinfo.empty()) {
      // HOST_PROC replaces the /proc root, so "/host/proc" gives "/host/proc/cpuinfo"; an empty
      // value counts as unset. It is read only at construction, and an explicit cpuinfo path takes
      // precedence.
      const char* root = std::getenv("HOST_PROC");
      sources_.cpuinfo = std::string(root != nullptr && *root != '\0' ? root : "/proc") + "/cpuinfo";
    }
  }

  Result<std::vector<CPUInfo>> CPUInfos(const Context&) override {
    auto content = ReadFile(sources_.cpuinfo);
    if (!content) return Errorf("open {}: {}", sources_.cpuinfo, std::strerror(errno));
    return ParseCPUInfo(*content);
  }

  // Tries three ways in turn: the hosts file, the canonical name, then the reverse lookup of the
  // host's addresses. A failed or empty canonical name is not reported but leads on to the
  // addresses.
  Result<std::string> FQDN() override {
    auto host = names_.os_hostname();
    if (!host.ok()) return Errorf("could not get hostname: {}", host.error().Message());
    if (auto canonical = HostsFileCanonical(sources_.hosts, *host)) return *canonical;
    auto cname = names_.lookup_cname(*host);
    if (cname.ok() && !cname->empty()) return StripOneTrailingDot(*cname);
    auto addrs = names_.lookup_host(*host);
    if (!addrs.ok()) return Errorf("fqdn hostname not found: {}", addrs.error().Message());
    // Holds the error to report if the loop finds no name: the latest lookup error, or this text
    // when there were no addresses or just empty answers.
    Error last = NewError("no address gave a name");
    for (const std::string& a : *addrs) {
      auto names = names_.lookup_addr(a);
      if (names.ok() && !names->empty()) return StripOneTrailingDot(names->front());
      if (!names.ok()) last = names.error();
    }
    return Errorf("fqdn hostname not found: {}", last.Message());
  }

  // Chosen at compile time, so it names the architecture of the build: a 32-bit x86 build on a
  // 64-bit kernel reports "x86".
  Result<std::string> HostArch() override {
#if defined(__x86_64__)
    return std::string("amd64");
#elif defined(__aarch64__)
    return std::string("arm64");
#elif defined(__arm__)
    return std::string("arm32");
#elif defined(__i386__)
    return std::string("x86");
#elif defined(__powerpc64__)
    return std::string("ppc64");
#elif defined(__s390x__)
    return std::string("s390x");
#else
    return NewError("unknown architecture");
#endif
  }

  Result<std::string> HostID(const Context&) override {
    for (const std::string& path : sources_.machine_id) {
      auto content = ReadFile(path);
      if (!content) continue;
      std::string id(Trim(*content));
      // The first file that opens decides. If it is blank the call fails, and later paths are not
      // tried.
      if (id.empty()) return NewError("empty \"host.id\"");
      return id;
    }
    std::string names;
    for (const std::string& p : sources_.machine_id) names += (names.empty() ? "" : " or ") + p;
    return NewError("failed to obtain \"host.id\": host id not found in: " + names);
  }

  Result<std::vector<std::string>> HostIPs() override {
    auto ifaces = sources_.interfaces();
    if (!ifaces.ok()) return ifaces.error();
    std::vector<std::string> out;
    for (const NetInterface& i : *ifaces) {
      // Interfaces that are down or loopback are left out, as in HostMACs.
      if (!i.up || i.loopback) continue;
      for (const std::string& a : i.addrs) {
        auto ip = ParsePrefixAddr(a);
        // One address that does not parse fails the whole call, and the addresses gathered so far
        // are dropped.
        if (!ip.ok()) {
          return WithCause("failed to parse address " + text::Quote(a) + " from interface " + i.String() + ": " +
                               ip.error().Message(),
                           ip.error());
        }
        // Checked per address too, since a loopback address can sit on an interface without the
        // loopback flag.
        if (!IsLoopbackAddr(*ip)) out.push_back(*ip);
      }
    }
    return out;
  }

  // Unfiltered, unlike HostIPs and HostMACs: interfaces that are down and loopback ones are
  // included.
  Result<std::vector<NetInterface>> HostInterfaces() override { return sources_.interfaces(); }

  Result<std::vector<std::vector<uint8_t>>> HostMACs() override {
    auto ifaces = sources_.interfaces();
    if (!ifaces.ok()) return ifaces.error();
    std::vector<std::vector<uint8_t>> out;
    for (const NetInterface& i : *ifaces) {
      if (i.up && !i.loopback) out.push_back(i.hardware_addr);
    }
    return out;
  }

  Result<std::string> Hostname() override { return names_.os_hostname(); }

  Result<std::string> LookupCNAME() override {
    auto host = names_.os_hostname();
    if (!host.ok()) return Wrap(host.error(), "LookupCNAME failed to get hostname");
    auto cname = names_.lookup_cname(*host);
    if (!cname.ok()) return Wrap(cname.error(), "LookupCNAME failed to get CNAME");
    // Removes all trailing dots, where FQDN removes one.
    return StripTrailingDots(*cname);
  }

  Result<std::string> OSBuildID(const Context&) override {
    auto u = ReadUname();
    if (!u.ok()) return Wrap(u.error(), "OSBuildID failed to get host info");
    // Reads only the first os-release path, so the list must not be empty. Without a BUILD_ID the
    // kernel release is returned.
    if (auto content = ReadFile(sources_.os_release.front())) {
      std::string id = ParseOSReleaseValue(*content, "BUILD_ID");
      if (!id.empty()) return id;
    }
    return u->release;
  }

  Result<std::string> OSDescription(const Context&) override {
    auto u = ReadUname();
    if (!u.ok()) return Errorf("failed to obtain \"os.description\": {}", u.error().Message());
    std::string kernel = u->sysname + " " + u->nodename + " " + u->release + " " + u->version + " " + u->machine;
    std::string release;
    for (const std::string& path : sources_.os_release) {
      if (auto content = ReadFile(path)) {
        release = OSReleaseDescription(*content);
        // The first readable file ends the search even if it gives no description; the kernel text
        // then stands alone.
        break;
      }
    }
    if (release.empty()) return kernel;
    return release + " (" + kernel + ")";
  }

  Result<std::string> OSName(const Context&) override {
    // The uname result serves only as a check that can fail the call; the name comes from the ID
    // field. OSVersion does the same with VERSION_ID.
    auto u = ReadUname();
    if (!u.ok()) return Wrap(u.error(), "OSName failed to get platform");
    return OSReleaseField("ID");
  }

  Result<std::string> OSType() override { return std::string("linux"); }

  Result<std::string> OSVersion() override {
    auto u = ReadUname();
    if (!u.ok()) return Wrap(u.error(), "OSVersion failed to get os version");
    return OSReleaseField("VERSION_ID");
  }

  // Goes straight to the addresses, without the hosts-file and canonical-name steps of FQDN, and
  // returns the first name found. If none is found, the latest lookup error is wrapped.
  Result<std::string> ReverseLookupHost() override {
    auto host = names_.os_hostname();
    if (!host.ok()) return Wrap(host.error(), "ReverseLookupHost failed to get hostname");
    auto addrs = names_.lookup_host(*host);
    if (!addrs.ok()) {
      return Wrap(addrs.error(), "hostnameToDomainName failed to convert hostname to IP addresses");
    }
    Error last = NewError("no addresses");
    for (const std::string& a : *addrs) {
      auto names = names_.lookup_addr(a);
      if (names.ok() && !names->empty()) return StripTrailingDots(names->front());
      if (!names.ok()) last = names.error();
    }
    return Wrap(last, "reverseLookup failed to convert IP addresses to name");
  }

 private:
  // A field of the first readable os-release file, empty when none has it.
  std::string OSReleaseField(std::string_view key) const {
    for (const std::string& path : sources_.os_release) {
      if (auto content = ReadFile(path)) {
        std::string found;
        for (std::string_view line : Lines(*content)) {
          line = Trim(line);
          if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            // No break here, so the last matching line wins, whereas ParseOSReleaseValue returns
            // the first.
            found = UnquoteOSReleaseValue(Trim(line.substr(key.size() + 1)));
          }
        }
        // Returns even when the key was not found, so later files count only if earlier ones
        // cannot be opened.
        return found;
      }
    }
    return "";
  }

  NameInfoProvider names_;
  SystemSources sources_;
};

}  // namespace

// Gives index, MTU, name, hardware address and flags, as in "{2 1500 eth0 02:00:00:00:00:0a
// up|broadcast}". Each byte gives two hex digits, high half first, so 10 is "0a"; without a
// hardware address that place stays empty.
std::string NetInterface::String() const {
  std::string hw;
  for (size_t i = 0; i < hardware_addr.size(); ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (i > 0) hw += ':';
    hw += kHex[hardware_addr[i] >> 4];
    hw += kHex[hardware_addr[i] & 0xf];
  }
  return "{" + std::to_string(index) + " " + std::to_string(mtu) + " " + name + " " + hw + " " + flags + "}";
}

NameInfoProvider NewNameInfoProvider() {
  return NameInfoProvider{SystemHostname, SystemLookupCNAME, SystemLookupHost, SystemLookupAddr};
}

std::shared_ptr<Provider> NewProvider(NameInfoProvider names, SystemSources sources) {
  return std::make_shared<SystemMetadataProvider>(std::move(names), std::move(sources));
}

// getifaddrs returns an interface once per address, so entries are merged by name before they are
// put in index order.
Result<std::vector<NetInterface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errorf("route ip+net: {}", std::strerror(errno));
  std::map<std::string, NetInterface> by_name;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    NetInterface& i = by_name[ifa->ifa_name];
    // An empty name marks an entry the map has just created, so the per-interface data is read
    // once and later entries add addresses.
    if (i.name.empty()) {
      i.name = ifa->ifa_name;
      i.index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
      i.up = (ifa->ifa_flags & IFF_UP) != 0;
      i.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      i.flags = FlagsText(ifa->ifa_flags);
      if (auto mtu = ReadFile("/sys/class/net/" + i.name + "/mtu")) {
        auto v = text::ParseInt<int>(Trim(*mtu), 10);
        // An MTU file that is unreadable or does not parse leaves the field at its default.
        if (v.ok()) i.mtu = *v;
      }
    }
    // getifaddrs may give an entry without an address; the interface is still kept.
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      // The packet-family entry carries the hardware address, with its length in sll_halen.
      i.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (family == AF_INET || family == AF_INET6) {
      // Builds the "addr/len" form that ParsePrefixAddr takes apart again in HostIPs.
      i.addrs.push_back(AddrText(ifa->ifa_addr) + "/" + std::to_string(PrefixLen(ifa->ifa_netmask)));
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  out.reserve(by_name.size());
  for (auto& [name, i] : by_name) out.push_back(std::move(i));
  // The map yields name order, so the list is sorted again by index.
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

std::string ParseOSReleaseValue(std::string_view content, std::string_view key) {
  for (std::string_view line : Lines(content)) {
    // Requiring "=" right after the key keeps "ID" from matching "ID_LIKE=". Lines are not trimmed
    // here, so the key must start the line.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view v = line.substr(key.size() + 1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      return std::string(v);
    }
  }
  return "";
}

std::string OSReleaseDescription(std::string_view content) {
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view line : Lines(content)) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A repeated key overwrites the earlier value.
    values[std::string(Trim(line.substr(0, eq)))] = UnquoteOSReleaseValue(Trim(line.substr(eq + 1)));
  }
  auto get = [&](std::string_view k) -> std::string {
    auto it = values.find(k);
    return it == values.end() ? "" : it->second;
  };
  const std::string name = get("NAME");
  std::string version = get("VERSION");
  if (version.empty()) version = get("VERSION_ID");
  // NAME="Debian" with VERSION="12" gives "Debian 12". If the name or both version fields are
  // empty, PRETTY_NAME is used, which may be empty too.
  if (!name.empty() && !version.empty()) return name + " " + version;
  return get("PRETTY_NAME");
}

std::vector<CPUInfo> ParseCPUInfo(std::string_view content) {
  std::vector<CPUInfo> out;
  // True while a record is being filled; a blank line ends it without starting another, so
  // trailing blank lines add no CPU.
  bool open = false;
  for (std::string_view line : Lines(content)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (Trim(line).empty()) open = false;
      continue;
    }
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    // Starts a new record even if no blank line closed the one before.
    if (key == "processor") {
      out.emplace_back();
      open = true;
      continue;
    }
    // A key before any "processor" line, or after a blank line, opens its own record, so
    // out.back() below is never called on an empty vector.
    if (!open) {
      out.emplace_back();
      open = true;
    }
    CPUInfo& c = out.back();
    if (key == "vendor_id") {
      c.vendor_id = value;
    } else if (key == "cpu family") {
      c.family = value;
    } else if (key == "model") {
      c.model = value;
    } else if (key == "model name") {
      c.model_name = value;
    } else if (key == "stepping") {
      auto v = text::ParseInt<int32_t>(value, 10);
      if (v.ok()) c.stepping = *v;
    } else if (key == "cache size") {
      std::string_view num = value;
      // The unit is cut off before parsing: "512 KB" gives 512. A value that does not parse leaves
      // the default.
      if (size_t sp = num.find(' '); sp != std::string_view::npos) num = num.substr(0, sp);
      auto v = text::ParseInt<int64_t>(num, 10);
      if (v.ok()) c.cache_size_kb = *v;
    } else if (key == "core id") {
      c.core_id = value;
    }
  }
  return out;
}

}  // namespace kes::resourcedetectionprocessor::internal::system

/*
 * Builds client addresses and turns them into text. Each factory fills the fields of its kind and
 * leaves the rest at their defaults, taking byte lengths and ports as given. For the IP kinds the
 * text grows in layers: IPString writes the bytes, HostWithZone adds the zone, and JoinHostPort
 * adds the port.
 */
#include "core/client/addr.h"

#include <fmt/format.h>

namespace kes::client {
namespace {

// Needs at least 4 bytes in b. The casts make fmt print numbers from 0 to 255, where a plain char
// would print as a character.
void AppendIPv4(std::string& out, std::string_view b) {
  out += fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                     static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3]));
}

// "host:port", with the host in brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, int64_t port) {
  // The check runs on the finished host text, so an IPv4-mapped address, already in dotted form,
  // gets no brackets.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string HostWithZone(const std::string& ip, const std::string& zone) {
  std::string host = ip.empty() ? std::string() : IPString(ip);
  if (!zone.empty()) {
    host += '%';
    host += zone;
  }
  return host;
}

}  // namespace

std::string IPString(std::string_view ip) {
  std::string out;
  if (ip.empty()) return out;
  if (ip.size() == 4) {
    AppendIPv4(out, ip);
    return out;
  }
  if (ip.size() != 16) {
    out.push_back('?');
    for (char c : ip) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
    return out;
  }
  static constexpr char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (ip.substr(0, 12) == std::string_view(kMappedPrefix, 12)) {
    AppendIPv4(out, ip.substr(12));
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    // Bytes are in network order: 0x20, 0x01 give 0x2001. The casts keep a byte above 0x7f from
    // being sign-extended into the high half.
    groups[i] = static_cast<uint16_t>(static_cast<uint8_t>(ip[2 * i]) << 8 | static_cast<uint8_t>(ip[2 * i + 1]));
  }
  // The longest run of at least two zero groups (the first of equal runs) becomes "::".
  int best = -1;
  // Starting at 1 with the strict comparison below leaves a lone zero group alone and keeps the
  // first of equal runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon follows "::" directly. For fe80::1, best is 1 and best_len 6, so group 7 gets none.
    // Without a run, best + best_len is -1 + 1 = 0, which i > 0 already excludes.
    if (i > 0 && i != best + best_len) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

Addr Addr::TCP(std::string ip, int64_t port, std::string zone) {
  Addr a;
  a.kind_ = AddrKind::kTCP;
  a.ip_ = std::move(ip);
  a.port_ = port;
  a.zone_ = std::move(zone);
  return a;
}

Addr Addr::UDP(std::string ip, int64_t port, std::string zone) {
  Addr a = TCP(std::move(ip), port, std::move(zone));
  a.kind_ = AddrKind::kUDP;
  return a;
}

Addr Addr::IP(std::string ip, std::string zone) {
  Addr a;
  a.kind_ = AddrKind::kIP;
  a.ip_ = std::move(ip);
  a.zone_ = std::move(zone);
  return a;
}

Addr Addr::Unix(std::string name, std::string net) {
  Addr a;
  a.kind_ = AddrKind::kUnix;
  a.name_ = std::move(name);
  a.net_ = std::move(net);
  return a;
}

// For a Unix-socket address the view points into net_, so it must not outlive this Addr.
std::string_view Addr::Network() const {
  switch (kind_) {
    case AddrKind::kTCP:
      return "tcp";
    case AddrKind::kUDP:
      return "udp";
    case AddrKind::kIP:
      return "ip";
    case AddrKind::kUnix:
      return net_;
  }
  return "";
}

std::string Addr::String() const {
  switch (kind_) {
    case AddrKind::kTCP:
    case AddrKind::kUDP:
      return JoinHostPort(HostWithZone(ip_, zone_), port_);
    case AddrKind::kIP:
      return HostWithZone(ip_, zone_);
    case AddrKind::kUnix:
      return name_;
  }
  return "";
}

}  // namespace kes::client

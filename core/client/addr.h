// The network address of a client as its transport saw it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kes::client {

// The four kinds of address a transport reports.
enum class AddrKind : uint8_t {
  kTCP,
  kUDP,
  kIP,
  kUnix,
};

// An immutable address value of one of the four kinds. The raw fields stay accessible so that the
// address can be stored and restored exactly (the persistent queue writes them out):
//   TCP, UDP: IP bytes, port and IPv6 zone;  IP: IP bytes and zone;  Unix: name and net.
// IP bytes are kept as given: normally 4 (IPv4) or 16 (IPv6) bytes, but any length is carried.
class Addr {
 public:
  static Addr TCP(std::string ip, int64_t port, std::string zone = {});
  static Addr UDP(std::string ip, int64_t port, std::string zone = {});
  static Addr IP(std::string ip, std::string zone = {});
  // net is "unix", "unixgram" or "unixpacket".
  static Addr Unix(std::string name, std::string net = "unix");

  AddrKind Kind() const { return kind_; }
  // "tcp", "udp", "ip"; for a Unix-socket address its net ("unix", "unixgram", "unixpacket").
  std::string_view Network() const;
  // The text form: "127.0.0.1:4317", "[::1]:80", "[fe80::1%eth0]:80", ":80" without IP bytes;
  // "fe80::1%eth0" for an IP address; the socket path for a Unix-socket address.
  std::string String() const;

  // Raw fields; the ones that do not belong to the kind are empty or 0.
  const std::string& IPBytes() const { return ip_; }
  int64_t Port() const { return port_; }
  const std::string& Zone() const { return zone_; }
  const std::string& Name() const { return name_; }
  const std::string& Net() const { return net_; }

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  Addr() = default;

  AddrKind kind_ = AddrKind::kTCP;
  std::string ip_;
  int64_t port_ = 0;
  std::string zone_;
  std::string name_;
  std::string net_;
};

// The text form of IP bytes: dotted decimal for 4 bytes and for IPv4-mapped IPv6 addresses,
// RFC 5952 text for other 16-byte addresses ("2001:db8::1"), "" for no bytes, and "?" followed by
// the bytes in hexadecimal for any other length.
std::string IPString(std::string_view ip);

}  // namespace kes::client

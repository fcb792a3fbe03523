// Network address settings: an endpoint with a transport (AddrConfig) or an endpoint that is
// always TCP (TCPAddrConfig), each with a dialer time limit, and the Dial / Listen that open
// sockets the same way everywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/confmap/confmap.h"
#include "core/telemetryapi/attribute.h"

namespace kes::confignet {

// A transport name: tcp, tcp4, tcp6, udp, udp4, udp6, ip, ip4, ip6, unix, unixgram, unixpacket,
// npipe; the empty text means "not given".
class TransportType {
 public:
  static constexpr bool kTextKind = true;
  TransportType() = default;
  explicit TransportType(std::string t) : t_(std::move(t)) {}
  // Accepts exactly the names above and the empty text; else "unsupported transport type %q".
  Error UnmarshalText(std::string_view text);
  const std::string& RawText() const { return t_; }
  friend bool operator==(const TransportType& a, const TransportType& b) = default;

 private:
  std::string t_;
};

inline const TransportType TransportTypeTCP{"tcp"};
inline const TransportType TransportTypeTCP4{"tcp4"};
inline const TransportType TransportTypeTCP6{"tcp6"};
inline const TransportType TransportTypeUDP{"udp"};
inline const TransportType TransportTypeUDP4{"udp4"};
inline const TransportType TransportTypeUDP6{"udp6"};
inline const TransportType TransportTypeIP{"ip"};
inline const TransportType TransportTypeIP4{"ip4"};
inline const TransportType TransportTypeIP6{"ip6"};
inline const TransportType TransportTypeUnix{"unix"};
inline const TransportType TransportTypeUnixgram{"unixgram"};
inline const TransportType TransportTypeUnixPacket{"unixpacket"};
inline const TransportType TransportTypeNpipe{"npipe"};

struct DialerConfig {
  // Zero: no time limit of its own (the context still cancels).
  std::chrono::nanoseconds Timeout{};
  template <class V>
  void Visit(V& v) {
    v("timeout", Timeout, confmap::kOmitEmpty);
  }
};

// An owned socket descriptor, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct AddrConfig {
  // Host and port, a socket path or a pipe path, as the transport needs.
  std::string Endpoint;
  TransportType Transport;
  confignet::DialerConfig DialerConfig;

  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint, confmap::kOmitEmpty);
    v("transport", Transport, confmap::kOmitEmpty);
    v("dialer", DialerConfig, confmap::kOmitEmpty);
  }
  // The transport must be one of the thirteen names; "npipe" endpoints must be valid pipe paths.
  Error Validate() const;
  // A connection to Endpoint over Transport, limited by DialerConfig.Timeout and the context. Over
  // ip, ip4 and ip6 the endpoint is "host:protocol" (a number, or a name of the protocols database
  // such as "icmp") and the socket is a raw one of that protocol (needs CAP_NET_RAW).
  Result<Socket> Dial(const Context& ctx) const;
  // A stream listener on Endpoint over Transport.
  Result<Socket> Listen(const Context& ctx) const;
};

struct TCPAddrConfig {
  std::string Endpoint;
  confignet::DialerConfig DialerConfig;

  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint, confmap::kOmitEmpty);
    v("dialer", DialerConfig, confmap::kOmitEmpty);
  }
  Result<Socket> Dial(const Context& ctx) const;
  Result<Socket> Listen(const Context& ctx) const;
};

// The two parts of a "host:port" text.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" (brackets removed) as Go's
// net.SplitHostPort does. Errors: "address %s: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address", "... unexpected ']' in
// address". The port is not checked.
Result<HostPort> SplitHostPort(std::string_view hostport);

// The attributes naming a server: server.address = host, then server.port when port is a decimal
// integer.
std::vector<telemetry::attribute::KeyValue> ServerAttributes(std::string_view host, std::string_view port);
// The same for an endpoint "host:port"; an endpoint that does not split is the server.address as
// written.
std::vector<telemetry::attribute::KeyValue> EndpointAttributes(std::string_view endpoint);

// The named-pipe path rules (two backslashes, a server name, "\pipe\", a name without backslashes,
// at most 256 bytes).
Error ValidateNpipePath(std::string_view endpoint);

}  // namespace kes::confignet

/*
 * Opens client and listening sockets from a transport name and an endpoint text, and checks and
 * splits such texts. Dial and Listen pass their settings to DialNet and ListenNet, which choose
 * the socket family and type from the name, resolve the host and try its addresses in order until
 * one works. Each attempt is held in a Socket, so a failed one is closed before the next starts.
 * Dialed sockets are non-blocking when returned, listeners are blocking. Failures are reported as
 * one line with operation, network, address and cause.
 */
#include "core/config/confignet/confignet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/base/text.h"

namespace kes::confignet {
namespace {

// The empty string is not in this list, so Known rejects it and callers that allow an unset
// transport must test for that themselves.
constexpr std::string_view kTransports[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip",
                                            "ip4", "ip6", "unix", "unixgram", "unixpacket", "npipe"};

bool Known(std::string_view t) { return std::find(std::begin(kTransports), std::end(kTransports), t) != std::end(kTransports); }

Error NpipeUnsupported() { return NewError("npipe transport is only supported on Windows"); }

// Lowers the first letter because the text follows a colon in a longer message: "Connection
// refused" becomes "connection refused".
std::string SysError(int err) {
  std::string m = std::strerror(err);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

Error OpError(std::string_view op, std::string_view net, std::string_view addr, std::string_view cause) {
  return Errorf("{} {} {}: {}", op, net, addr, cause);
}

// SplitHostPort without the address prefix: the reason the text does not split, empty when it
// does.
std::string_view SplitReason(std::string_view hostport, std::string_view* host, std::string_view* port) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon starts the port. In "[::1]:80" it is at 5, right after the bracket at 4, which
  // gives host "::1" and port "80".
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return kMissingPort;
  // Where the searches for stray brackets begin. They move past the opening and closing bracket of
  // a bracketed host, so that this pair is not reported.
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == hostport.size()) return kMissingPort;
    // The closing bracket must stand right before the last colon. "[::1]:80:90" has a colon there
    // but another one later, so it has too many; "[::1]80" has no colon there, so its port is
    // missing.
    if (end + 1 != i) return hostport[end + 1] == ':' ? kTooManyColons : kMissingPort;
    *host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hostport.substr(0, i);
    // An IPv6 address without brackets ends here: "::1" would split into ":" and "1", and the
    // colon left in the host shows that the split is ambiguous.
    if (host->find(':') != std::string_view::npos) return kTooManyColons;
  }
  if (hostport.find('[', j) != std::string_view::npos) return "unexpected '[' in address";
  if (hostport.find(']', k) != std::string_view::npos) return "unexpected ']' in address";
  *port = hostport.substr(i + 1);
  return {};
}

// Waits for a non-blocking connect, honouring the time limit and the context.
Error WaitConnected(int fd, const Context& ctx, std::chrono::nanoseconds timeout) {
  // The clock starts with each call, so DialNet grants the full limit to each address it tries. A
  // limit of zero or less means no limit.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Tested before the time limit, so the context's error wins when both have run out.
    if (Error e = ctx.Err()) return e;
    if (timeout > std::chrono::nanoseconds::zero() && std::chrono::steady_clock::now() - start >= timeout) {
      return NewError("i/o timeout");
    }
    pollfd p{fd, POLLOUT, 0};
    // Waits in slices of 20 ms, so a cancelled context is noticed soon even though poll knows
    // nothing of it.
    int r = ::poll(&p, 1, 20);
    // A signal that interrupts poll is no failure; the loop goes round again.
    if (r < 0 && errno != EINTR) return NewError(SysError(errno));
    if (r > 0) {
      // A socket becomes ready when the connect fails as well as when it succeeds. SO_ERROR tells
      // which: 0 means connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return NewError(SysError(err));
      return Error();
    }
  }
}

// The IP protocol of a raw endpoint: a decimal number up to 255 or a name of the protocols
// database ("icmp", "ipv6-icmp").
std::optional<int> IPProtocol(const std::string& text) {
  // Numbers go first: "1" and "icmp" both give 1. A number above 255 does not fit uint8_t and is
  // then tried as a name.
  if (auto n = text::ParseInt<uint8_t>(text); n.ok()) return static_cast<int>(*n);
  protoent entry{};
  protoent* found = nullptr;
  char buf[1024];
  // A name that is not in the database can still return 0, so found has to be tested too.
  if (::getprotobyname_r(text.c_str(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr) return found->p_proto;
  return std::nullopt;
}

// A raw IP socket (the ip, ip4 and ip6 networks) connected to "host:protocol": the protocol takes
// the place of the port. Writes send one datagram of that protocol to the host; reads receive the
// host's datagrams of that protocol (with the IPv4 header in front, as the kernel gives them).
// Needs CAP_NET_RAW.
Result<Socket> DialIP(const Context& ctx, std::string_view net, const std::string& endpoint) {
  std::string_view host_part, proto_part;
  if (auto why = SplitReason(endpoint, &host_part, &proto_part); !why.empty()) {
    // The splitter speaks of ports, but here the part after the colon is a protocol, so that one
    // reason is reworded.
    return OpError("dial", net, endpoint, why == "missing port in address" ? "missing protocol in address" : why);
  }
  const std::string host(host_part), proto_text(proto_part);
  const std::optional<int> proto = IPProtocol(proto_text);
  if (!proto) return OpError("dial", net, endpoint, "lookup " + proto_text + ": unknown IP protocol specified");
  if (Error e = ctx.Err()) return OpError("dial", net, endpoint, e.Message());
  addrinfo hints{};
  hints.ai_family = net == "ip4" ? AF_INET : net == "ip6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_protocol = *proto;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return OpError("dial", net, endpoint, gai_strerror(rc));
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  Error last = NewError("no suitable address found");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Connecting a raw socket only fixes the peer address and exchanges no packets, so it finishes
    // at once and needs no WaitConnected or time limit.
    Socket s(::socket(ai->ai_family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, *proto));
    if (s.fd() < 0 || ::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = NewError(SysError(errno));
      continue;
    }
    return s;
  }
  return OpError("dial", net, endpoint, last.Message());
}

Result<Socket> DialNet(const Context& ctx, std::string_view net, const std::string& endpoint,
                       std::chrono::nanoseconds timeout) {
  if (net == "npipe") return NpipeUnsupported();
  const bool is_unix = net == "unix" || net == "unixgram" || net == "unixpacket";
  if (is_unix) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Leaves room for the terminating null, which comes from the zeroed structure. On Linux, where
    // sun_path has 108 bytes, the longest path is 107.
    if (endpoint.size() >= sizeof sa.sun_path) return OpError("dial", net, endpoint, "invalid argument");
    std::memcpy(sa.sun_path, endpoint.data(), endpoint.size());
    int type = net == "unix" ? SOCK_STREAM : net == "unixgram" ? SOCK_DGRAM : SOCK_SEQPACKET;
    Socket s(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd() < 0) return OpError("dial", net, endpoint, SysError(errno));
    // EINPROGRESS is the normal answer of a non-blocking connect that needs time; WaitConnected
    // then waits for the outcome.
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      return OpError("dial", net, endpoint, SysError(errno));
    }
    if (Error e = WaitConnected(s.fd(), ctx, timeout)) return OpError("dial", net, endpoint, e.Message());
    return s;
  }
  if (net == "ip" || net == "ip4" || net == "ip6") return DialIP(ctx, net, endpoint);
  std::string_view host_part, port_part;
  if (auto why = SplitReason(endpoint, &host_part, &port_part); !why.empty()) return OpError("dial", net, endpoint, why);
  const std::string host(host_part), port(port_part);
  addrinfo hints{};
  // The last character selects the family: "tcp4" gives IPv4 and "udp6" IPv6, while plain "tcp"
  // and "udp" take both.
  hints.ai_family = net.ends_with('4') ? AF_INET : net.ends_with('6') ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = net.starts_with("tcp") ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return OpError("dial", net, endpoint, gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  // Replaced by each failed attempt, so the caller sees the reason of the last address tried.
  Error last = NewError("no suitable address found");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (s.fd() < 0) {
      last = NewError(SysError(errno));
      continue;
    }
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = NewError(SysError(errno));
      continue;
    }
    if (Error e = WaitConnected(s.fd(), ctx, timeout)) {
      last = e;
      // Once the context has ended, the remaining addresses would fail the same way. After a
      // timeout or a refusal the next one is still tried.
      if (ctx.Err()) break;
      continue;
    }
    return s;
  }
  return OpError("dial", net, endpoint, last.Message());
}

// Listens on stream and sequenced-packet networks only. Others, such as "udp" or "unixgram", give
// "listen udp: unknown network udp", since they accept no connections.
Result<Socket> ListenNet(const Context& ctx, std::string_view net, const std::string& endpoint) {
  if (net == "npipe") return NpipeUnsupported();
  if (Error e = ctx.Err()) return OpError("listen", net, endpoint, e.Message());
  if (net == "unix" || net == "unixpacket") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (endpoint.size() >= sizeof sa.sun_path) return OpError("listen", net, endpoint, "invalid argument");
    std::memcpy(sa.sun_path, endpoint.data(), endpoint.size());
    Socket s(::socket(AF_UNIX, (net == "unix" ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0));
    // The conditions run in order and stop at the first failure, so errno belongs to the call that
    // failed.
    if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s.fd(), 4096) != 0) {
      return OpError("listen", net, endpoint, SysError(errno));
    }
    return s;
  }
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    return Errorf("listen {}: unknown network {}", net, net);
  }
  std::string_view host_part, port_part;
  if (auto why = SplitReason(endpoint, &host_part, &port_part); !why.empty()) return OpError("listen", net, endpoint, why);
  const std::string host(host_part), port(port_part);
  addrinfo hints{};
  hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host, as in ":8080", this flag yields the wildcard address; without it the
  // listener would be bound to loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return OpError("listen", net, endpoint, gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  std::string last = "no suitable address found";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      last = SysError(errno);
      continue;
    }
    // Lets a restarted server bind its port again while old connections linger in TIME_WAIT. It
    // must be set before bind.
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that binds is the only one listened on, even if the host name resolves to
    // several.
    if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), 4096) != 0) {
      last = SysError(errno);
      continue;
    }
    return s;
  }
  return OpError("listen", net, endpoint, last);
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number. Setting the
  // source to -1 makes sure that a descriptor is closed once.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Accepts an empty text, which AddrConfig::Validate later rejects. A failed call leaves the
// earlier value in place.
Error TransportType::UnmarshalText(std::string_view text) {
  if (!text.empty() && !Known(text)) return Errorf("unsupported transport type {}", text::Quote(text));
  t_ = std::string(text);
  return Error();
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  std::string_view host, port;
  if (auto why = SplitReason(hostport, &host, &port); !why.empty()) return Errorf("address {}: {}", hostport, why);
  return HostPort{std::string(host), std::string(port)};
}

std::vector<telemetry::attribute::KeyValue> ServerAttributes(std::string_view host, std::string_view port) {
  std::vector<telemetry::attribute::KeyValue> attrs{telemetry::attribute::String("server.address", std::string(host))};
  // A port that is not a number, such as "http", is left out and only server.address is reported.
  if (auto p = text::ParseInt<int64_t>(port); p.ok()) attrs.push_back(telemetry::attribute::Int64("server.port", *p));
  return attrs;
}

std::vector<telemetry::attribute::KeyValue> EndpointAttributes(std::string_view endpoint) {
  std::string_view host, port;
  // An endpoint without a port, such as a Unix socket path, becomes the address as a whole.
  if (!SplitReason(endpoint, &host, &port).empty()) {
    return {telemetry::attribute::String("server.address", std::string(endpoint))};
  }
  return ServerAttributes(host, port);
}

// Accepts \\server\pipe\name. For \\.\pipe\kes, rest is .\pipe\kes, the marker is found at 1 and
// the name starts at 1 + 6 = 7, which gives "kes".
Error ValidateNpipePath(std::string_view p) {
  const std::string q = text::Quote(p);
  if (p.size() > 256) return Errorf("named pipe path {} exceeds maximum length of {} characters", q, 256);
  if (!p.starts_with("\\\\")) return Errorf("named pipe path must start with \"\\\\\": {}", q);
  std::string_view rest = p.substr(2);
  // The marker is matched without regard to case. Lowering keeps the length, so a position found
  // in the copy is valid in rest too.
  std::string lower(rest);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\\pipe\\");
  if (at == std::string::npos) return Errorf("named pipe path must contain \"\\pipe\\\": {}", q);
  // The marker at 0 means that nothing stands between the leading backslashes and it.
  if (at == 0) return Errorf("named pipe path must have a non-empty server name: {}", q);
  std::string_view name = rest.substr(at + 6);
  if (name.empty()) return Errorf("named pipe path must have a non-empty pipe name after \"\\pipe\\\": {}", q);
  if (name.find('\\') != std::string_view::npos) return Errorf("named pipe name must not contain backslashes: {}", q);
  return Error();
}

Error AddrConfig::Validate() const {
  // Checks the transport before the endpoint. Only a pipe path is examined here; a bad endpoint of
  // another transport shows up in Dial or Listen.
  if (!Known(Transport.RawText())) return Errorf("invalid transport type {}", text::Quote(Transport.RawText()));
  if (Transport.RawText() == "npipe") return ValidateNpipePath(Endpoint);
  return Error();
}

Result<Socket> AddrConfig::Dial(const Context& ctx) const {
  return DialNet(ctx, Transport.RawText(), Endpoint, DialerConfig.Timeout);
}

Result<Socket> AddrConfig::Listen(const Context& ctx) const { return ListenNet(ctx, Transport.RawText(), Endpoint); }

// The fixed "tcp" network allows both IPv4 and IPv6, depending on what the host resolves to.
Result<Socket> TCPAddrConfig::Dial(const Context& ctx) const {
  return DialNet(ctx, "tcp", Endpoint, DialerConfig.Timeout);
}

Result<Socket> TCPAddrConfig::Listen(const Context& ctx) const { return ListenNet(ctx, "tcp", Endpoint); }

}  // namespace kes::confignet

/*
 * Takes the address settings from decoded YAML through to live sockets on the loopback host. Pipe
 * paths, host and port splitting and raw IP errors are checked against tables that pair an input
 * with its exact result or message. The socket tests open a listener or a raw peer first and then
 * dial it, so they depend on the host allowing loopback sockets and files under /tmp.
 */
#include "core/config/confignet/confignet.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/testmain/status_matchers.h"

namespace kes::confignet {
namespace {

using namespace std::chrono_literals;

confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v);
  return confmap::Conf::NewFromStringMap(*v);
}

struct Server {
  AddrConfig addr;
  template <class V>
  void Visit(V& v) {
    // Squash puts the address keys at the top level of the YAML; the name given here still
    // prefixes validation errors, as in "addrconfig: invalid transport type".
    v.Squash("addrconfig", addr);
  }
};

TEST(ConfigNetTest, DecodeValidateEncode) {
  Server s;
  ASSERT_OK(C("endpoint: localhost:4317\ntransport: tcp\ndialer: {timeout: 2s}").Unmarshal(s));
  EXPECT_EQ(s.addr.Endpoint, "localhost:4317");
  EXPECT_EQ(s.addr.Transport, TransportTypeTCP);
  EXPECT_EQ(s.addr.DialerConfig.Timeout, 2s);
  EXPECT_OK(confmap::Validate(s));

  // Transport names match case-sensitively, so "TCP" already fails while decoding. A transport
  // left out decodes without error and is rejected only by Validate, as the next case shows.
  Server bad;
  EXPECT_EQ(C("transport: TCP").Unmarshal(bad).Message(),
            "decoding failed due to the following error(s):\n\n'transport' unsupported transport type \"TCP\"");
  Server missing;
  ASSERT_OK(C("endpoint: x").Unmarshal(missing));
  EXPECT_EQ(confmap::Validate(missing).Message(), "addrconfig: invalid transport type \"\"");

  // Transport and dialer hold their zero values and are omitted when empty, so the endpoint is the
  // one key written.
  auto enc = confmap::Encode(Server{AddrConfig{"e:1", {}, {}}});
  ASSERT_OK(enc);
  EXPECT_EQ(enc->AsMap().size(), 1u);
  EXPECT_EQ(enc->AsMap().at("endpoint"), confmap::Value("e:1"));
}

TEST(ConfigNetTest, NamedPipePaths) {
  std::string long_ok = "\\\\.\\pipe\\" + std::string(256 - 9, 'a');
  std::string too_long = long_ok + "a";
  struct Case {
    std::string path;
    // Empty when the path must be accepted. Otherwise the whole message, where the path is quoted
    // with each backslash doubled but the fixed text "\pipe\" is not.
    std::string want;
  } cases[] = {
      {"\\\\.\\pipe\\name", ""},
      {"\\\\server\\PiPe\\name", ""},
      {long_ok, ""},
      {too_long, "named pipe path \"" + std::string("\\\\\\\\.\\\\pipe\\\\") + std::string(248, 'a') +
                     "\" exceeds maximum length of 256 characters"},
      {"pipe\\name", "named pipe path must start with \"\\\\\": \"pipe\\\\name\""},
      {"\\\\.\\name", "named pipe path must contain \"\\pipe\\\": \"\\\\\\\\.\\\\name\""},
      {"\\\\\\pipe\\name", "named pipe path must have a non-empty server name: \"\\\\\\\\\\\\pipe\\\\name\""},
      {"\\\\.\\pipe\\", "named pipe path must have a non-empty pipe name after \"\\pipe\\\": \"\\\\\\\\.\\\\pipe\\\\\""},
      {"\\\\.\\pipe\\a\\b", "named pipe name must not contain backslashes: \"\\\\\\\\.\\\\pipe\\\\a\\\\b\""},
  };
  for (const auto& tc : cases) {
    Error err = ValidateNpipePath(tc.path);
    if (tc.want.empty()) {
      EXPECT_OK(err) << tc.path << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), tc.want) << tc.path;
    }
  }
  // Validate checks only the form of the pipe path, so it passes here even though Dial and Listen
  // refuse the transport on this platform.
  AddrConfig pipe{"\\\\.\\pipe\\name", TransportTypeNpipe, {}};
  EXPECT_OK(pipe.Validate());
  EXPECT_EQ(pipe.Dial(Context()).error().Message(), "npipe transport is only supported on Windows");
  EXPECT_EQ(pipe.Listen(Context()).error().Message(), "npipe transport is only supported on Windows");
}

TEST(ConfigNetTest, SplitHostPortAndServerAttributes) {
  struct Case {
    std::string in;
    std::string host, port;  // when err is empty
    std::string err;
  };
  // An empty host or an empty port is valid as long as the colon is there. After a closing bracket
  // the next character must be that colon, which is why "[::1]x:80" counts as a missing port.
  const Case cases[] = {
      {"localhost:4317", "localhost", "4317", ""},
      {"[::1]:4317", "::1", "4317", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":4317", "", "4317", ""},
      {"localhost:", "localhost", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"::1:4317", "", "", "address ::1:4317: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:4317", "", "", "address [::1:4317: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(hp.ok()) << c.in;
      EXPECT_EQ(hp.error().Message(), c.err);
    }
  }
  namespace attribute = telemetry::attribute;
  using Attrs = std::vector<attribute::KeyValue>;
  EXPECT_EQ(EndpointAttributes("[::1]:4317"), (Attrs{attribute::String("server.address", "::1"),
                                                     attribute::Int64("server.port", 4317)}));
  // A port that is not a decimal integer, such as a service name, drops server.port but keeps the
  // split host.
  EXPECT_EQ(EndpointAttributes("collector:otlp"), (Attrs{attribute::String("server.address", "collector")}));
  EXPECT_EQ(EndpointAttributes("collector"), (Attrs{attribute::String("server.address", "collector")}));
  // A leading plus sign is accepted, so "+80" becomes the integer 80.
  EXPECT_EQ(ServerAttributes("h", "+80"), (Attrs{attribute::String("server.address", "h"),
                                                 attribute::Int64("server.port", 80)}));
  // The sockets report the same reasons.
  EXPECT_EQ((TCPAddrConfig{"::1:4317", {}}.Listen(Context()).error().Message()),
            "listen tcp ::1:4317: too many colons in address");
  EXPECT_EQ((TCPAddrConfig{"localhost", {}}.Dial(Context()).error().Message()),
            "dial tcp localhost: missing port in address");
}

TEST(ConfigNetTest, DialAndListenOnLoopback) {
  // Port 0 lets the kernel pick a free port, which avoids clashes with other processes;
  // getsockname then reads back the real one for the dial endpoint.
  TCPAddrConfig listen_cfg{"127.0.0.1:0", {}};
  auto l = listen_cfg.Listen(Context());
  ASSERT_OK(l) << l.error().Message();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(l->fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  AddrConfig dial{endpoint, TransportTypeTCP, DialerConfig{1s}};
  // No accept is needed: the kernel completes the handshake for a listening socket and queues the
  // connection.
  auto c = dial.Dial(Context());
  ASSERT_OK(c) << c.error().Message();
  // TCPAddrConfig ignores any transport: it is always tcp.
  auto c2 = TCPAddrConfig{endpoint, {}}.Dial(Context());
  ASSERT_OK(c2) << c2.error().Message();

  AddrConfig udp{endpoint, TransportTypeUDP, {}};
  // Listen opens stream listeners only, so a datagram transport is an unknown network to it.
  EXPECT_EQ(udp.Listen(Context()).error().Message(), "listen udp: unknown network udp");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto cancelled = AddrConfig{"127.0.0.1:1", TransportTypeTCP, {}}.Dial(ctx);
  EXPECT_FALSE(cancelled.ok());
}

// Raw IP: the endpoint's protocol (a number or a name) takes the place of a port. A datagram
// written on the dialled socket arrives at a raw socket of the same protocol on loopback.
TEST(ConfigNetTest, RawIPOnLoopback) {
  constexpr int kProto = 253;  // reserved for experiments (RFC 3692): nothing else on the host uses it
  struct Case {
    TransportType transport;
    std::string endpoint;
    int family;
  } cases[] = {
      {TransportTypeIP4, "127.0.0.1:253", AF_INET},
      {TransportTypeIP, "127.0.0.1:253", AF_INET},
      {TransportTypeIP6, "[::1]:253", AF_INET6},
  };
  for (const auto& c : cases) {
    // The peer must exist before the datagram is sent, since a raw socket receives only what
    // arrives after it was opened.
    Socket peer(::socket(c.family, SOCK_RAW | SOCK_CLOEXEC, kProto));
    // Lack of the privilege skips the test on a developer's machine, but with CI set it falls
    // through to the assertion and fails, so the coverage cannot vanish unnoticed there.
    if (peer.fd() < 0 && errno == EPERM && std::getenv("CI") == nullptr) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
    ASSERT_GE(peer.fd(), 0) << std::strerror(errno);
    // Five seconds at most for recv, so a lost datagram fails the test instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto conn = AddrConfig{c.endpoint, c.transport, {}}.Dial(Context());
    ASSERT_OK(conn) << c.endpoint;
    const std::string payload = "raw datagram over " + c.transport.RawText();
    ASSERT_EQ(::send(conn->fd(), payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    char buf[2048];
    ssize_t n = ::recv(peer.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    // IPv4 raw sockets receive the IP header in front of the payload; IPv6 ones the payload only.
    EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), testing::EndsWith(payload)) << c.endpoint;
  }
  // A protocol by name; ICMP needs no listener to be dialled.
  EXPECT_OK((AddrConfig{"127.0.0.1:icmp", TransportTypeIP4, {}}.Dial(Context())));

  // The protocol field of an IP header has eight bits, so 256 is one past the largest number and
  // is reported just like an unknown name.
  struct Bad {
    TransportType transport;
    std::string endpoint;
    std::string error;
  } bad[] = {
      {TransportTypeIP4, "127.0.0.1", "dial ip4 127.0.0.1: missing protocol in address"},
      {TransportTypeIP4, "127.0.0.1:nosuchproto",
       "dial ip4 127.0.0.1:nosuchproto: lookup nosuchproto: unknown IP protocol specified"},
      {TransportTypeIP4, "127.0.0.1:256", "dial ip4 127.0.0.1:256: lookup 256: unknown IP protocol specified"},
  };
  for (const auto& b : bad) {
    auto r = AddrConfig{b.endpoint, b.transport, {}}.Dial(Context());
    ASSERT_FALSE(r.ok()) << b.endpoint;
    EXPECT_EQ(r.error().Message(), b.error);
  }
}

TEST(ConfigNetTest, UnixSockets) {
  // The process id keeps parallel runs apart. Binding fails if the path already exists, so any
  // leftover file is removed first, and again at the end because closing a socket does not delete
  // its file.
  std::string path = "/tmp/kes_confignet_" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  AddrConfig cfg{path, TransportTypeUnix, {}};
  auto l = cfg.Listen(Context());
  ASSERT_OK(l) << l.error().Message();
  auto c = cfg.Dial(Context());
  EXPECT_OK(c) << c.error().Message();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace kes::confignet

/*
 * Checks the text form of raw IP bytes first, then that of whole addresses built on it, and last
 * the raw fields and equality. The tables pair an input with its expected text, which also labels
 * a failing case.
 */
#include "core/client/addr.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kes::client {
namespace {

// Takes int so that values such as 0xfe need no cast at the call; a list of char would reject them
// as narrowing where char is signed. Appending one char at a time keeps zero bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

const std::string kLoopback4 = Bytes({127, 0, 0, 1});
const std::string kLoopback6 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const std::string kLinkLocal = Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(IPString, Forms) {
  struct Case {
    std::string ip;
    std::string want;
  };
  // In the two cases on competing runs the groups are 1,0,0,1,0,0,0,1, where the run of three
  // beats the run of two, and 1,0,0,1,0,0,1,0, where the first of two equal runs is taken.
  const Case cases[] = {
      {"", ""},
      {kLoopback4, "127.0.0.1"},
      {Bytes({255, 255, 255, 255}), "255.255.255.255"},
      {kLoopback6, "::1"},
      {std::string(16, '\0'), "::"},
      {kLinkLocal, "fe80::1"},
      {Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      // A single zero group is not shortened.
      {Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1"},
      // The longest run wins; of equal runs the first.
      {Bytes({0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "1:0:0:1::1"},
      {Bytes({0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}), "1::1:0:0:1:0"},
      {Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {Bytes({0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f, 0xff}), "abcd::fff"},
      // IPv4-mapped IPv6 is written as IPv4.
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}), "10.1.2.3"},
      {Bytes({1, 2}), "?0102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(IPString(c.ip), c.want);
  }
}

// The zone goes inside the brackets, before the port. Ports are printed as given, so -1 and 0
// appear in the text, and an address without bytes keeps its colon, as in ":80".
TEST(Addr, NetworkAndString) {
  struct Case {
    Addr addr;
    std::string network;
    std::string text;
  };
  const Case cases[] = {
      {Addr::TCP(kLoopback4, 4317), "tcp", "127.0.0.1:4317"},
      {Addr::TCP(kLoopback6, 80), "tcp", "[::1]:80"},
      {Addr::TCP(kLinkLocal, 80, "eth0"), "tcp", "[fe80::1%eth0]:80"},
      {Addr::TCP("", 80), "tcp", ":80"},
      {Addr::TCP(kLoopback4, -1), "tcp", "127.0.0.1:-1"},
      {Addr::UDP(kLoopback4, 53), "udp", "127.0.0.1:53"},
      {Addr::UDP(kLoopback6, 0), "udp", "[::1]:0"},
      {Addr::IP(kLinkLocal, "eth0"), "ip", "fe80::1%eth0"},
      {Addr::IP(kLoopback4), "ip", "127.0.0.1"},
      {Addr::IP(""), "ip", ""},
      {Addr::Unix("/run/kescol.sock"), "unix", "/run/kescol.sock"},
      {Addr::Unix("/run/x.sock", "unixgram"), "unixgram", "/run/x.sock"},
      {Addr::Unix("@abstract", "unixpacket"), "unixpacket", "@abstract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.addr.Network(), c.network);
    EXPECT_EQ(c.addr.String(), c.text);
  }
}

TEST(Addr, RawFields) {
  Addr tcp = Addr::TCP(kLinkLocal, 443, "eth0");
  EXPECT_EQ(tcp.Kind(), AddrKind::kTCP);
  EXPECT_EQ(tcp.IPBytes(), kLinkLocal);
  EXPECT_EQ(tcp.Port(), 443);
  EXPECT_EQ(tcp.Zone(), "eth0");
  EXPECT_EQ(tcp.Name(), "");

  Addr ip = Addr::IP(kLoopback4);
  EXPECT_EQ(ip.Kind(), AddrKind::kIP);
  // The IP factory takes no port, so the field keeps its initial 0.
  EXPECT_EQ(ip.Port(), 0);

  Addr unix = Addr::Unix("/tmp/s", "unixgram");
  EXPECT_EQ(unix.Kind(), AddrKind::kUnix);
  EXPECT_EQ(unix.Name(), "/tmp/s");
  EXPECT_EQ(unix.Net(), "unixgram");
  EXPECT_TRUE(unix.IPBytes().empty());

  // Kinds with the same fields stay distinct.
  EXPECT_NE(Addr::TCP(kLoopback4, 1), Addr::UDP(kLoopback4, 1));
  // Two separately built values are equal when kind and fields agree, as the defaulted operator==
  // compares member by member.
  EXPECT_EQ(Addr::TCP(kLoopback4, 1), Addr::TCP(kLoopback4, 1));
}

}  // namespace
}  // namespace kes::client

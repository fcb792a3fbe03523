// The network and checksum converters: tables of each function's cases, CommunityID against
// tshark on flows the test writes to a capture file, and the failures that leave the telemetry as
// it was (the record checks are in registry_test.cc).
#include "collection/pkg/ktl/ktlfuncs/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "collection/pkg/ktl/ktlfuncs/text_parsing_testutil.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

// Attributes are read at evaluation, so they reach the run-time paths that literals do not: a
// statement with bad_net parses and fails once the network is evaluated. card and n are valid Luhn
// numbers, one with spaces and one stored as an integer.
class NetworkTest : public testutil::FunctionTest {
 protected:
  void SetUp() override {
    FunctionTest::SetUp();
    auto a = Attributes();
    a.PutStr("ip", "10.1.2.3");
    a.PutStr("net", "10.0.0.0/8");
    a.PutStr("bad_net", "10.0.0.0/33");
    a.PutInt("port", 443);
    a.PutStr("card", "4539 3195 0343 6467");
    a.PutInt("n", 79927398713);
    a.PutDouble("e", 2.718281828459045);
  }

  // The wanted text is a type and value, or a message after error: for a failed run or parse: for
  // a refused statement. A mismatch does not stop the table; the expression in the output tells
  // which row it was.
  void ExpectTable(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
  }
};

TEST_F(NetworkTest, IsInCIDR) {
  ExpectTable({
      {R"(IsInCIDR("192.168.1.10", ["192.168.0.0/16"]))", "bool true"},
      {R"(IsInCIDR("192.169.1.10", ["192.168.0.0/16"]))", "bool false"},
      {R"(IsInCIDR("192.169.1.10", ["192.168.0.0/16", "192.169.1.0/24"]))", "bool true"},
      // Host bits in the network are cleared.
      {R"(IsInCIDR("10.200.1.1", ["10.9.8.7/8"]))", "bool true"},
      {R"(IsInCIDR("11.0.0.1", ["10.9.8.7/8"]))", "bool false"},
      {R"(IsInCIDR("10.9.8.7", ["10.9.8.7/32"]))", "bool true"},
      {R"(IsInCIDR("10.9.8.6", ["10.9.8.7/31"]))", "bool true"},
      {R"(IsInCIDR("10.9.8.5", ["10.9.8.7/31"]))", "bool false"},
      {R"(IsInCIDR("1.2.3.4", ["0.0.0.0/0"]))", "bool true"},
      {R"(IsInCIDR("1.2.3.4", ["10.0.0.0/08"]))", "bool false"},
      // IPv4-mapped addresses and networks are IPv4.
      {R"(IsInCIDR("::ffff:10.1.2.3", ["10.0.0.0/8"]))", "bool true"},
      {R"(IsInCIDR("::ffff:a01:203", ["10.0.0.0/8"]))", "bool true"},
      {R"(IsInCIDR("10.1.2.3", ["::ffff:10.0.0.0/104"]))", "bool true"},
      {R"(IsInCIDR("11.1.2.3", ["::ffff:10.0.0.0/104"]))", "bool false"},
      {R"(IsInCIDR("11.1.2.3", ["::ffff:10.0.0.0/90"]))", "bool true"},
      {R"(IsInCIDR("::ffff:10.1.2.3", ["::/0"]))", "bool false"},
      // Families never mix.
      {R"(IsInCIDR("10.1.2.3", ["::/0"]))", "bool false"},
      {R"(IsInCIDR("::1", ["0.0.0.0/0"]))", "bool false"},
      {R"(IsInCIDR("2001:db8::1", ["2001:db8::/32"]))", "bool true"},
      {R"(IsInCIDR("2001:db9::1", ["2001:db8::/32"]))", "bool false"},
      {R"(IsInCIDR("2001:DB8:0:0:0:0:0:ff", ["2001:db8::ff/128"]))", "bool true"},
      {R"(IsInCIDR("::1.2.3.4", ["::/96"]))", "bool true"},
      // Targets that are not addresses: false, and networks read per call are not evaluated.
      {R"(IsInCIDR("", [attributes["bad_net"]]))", "bool false"},
      {R"(IsInCIDR("host.example", [attributes["bad_net"]]))", "bool false"},
      {R"(IsInCIDR("fe80::1%eth0", ["fe80::/10"]))", "bool false"},
      {R"(IsInCIDR("010.1.2.3", ["10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("10.1.2.3 ", ["10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("10.1.2", ["10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("10.1.2.3/8", ["10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("10.1.2.3", []))", "bool false"},
      // Networks read per call, in order.
      {R"(IsInCIDR(attributes["ip"], [attributes["net"]]))", "bool true"},
      {R"(IsInCIDR(attributes["ip"], [attributes["net"], "bad"]))", "bool true"},
      {R"(IsInCIDR("11.0.0.1", [attributes["net"], "bad"]))", "error: invalid CIDR address: bad"},
      {R"(IsInCIDR("11.0.0.1", [attributes["bad_net"]]))", "error: invalid CIDR address: 10.0.0.0/33"},
      {R"(IsInCIDR("11.0.0.1", [attributes["missing"]]))", "error: expected string but got nil"},
      {R"(IsInCIDR(attributes["missing"], ["10.0.0.0/8"]))", "error: expected string but got nil"},
      // Literal networks are read when the statement is parsed, up to the first one that is not.
      {R"(IsInCIDR("1.2.3.4", ["bad", attributes["net"]]))", "parse: couldn't create function: invalid CIDR address: bad"},
  });
  // These break the form in different places: no slash or no length, a sign or a blank in the
  // length, a prefix over 32 or 128, no address, a zone, a second slash, a leading zero in the
  // address, a length of more than eight digits, and addresses that do not parse.
  const char* bad_networks[] = {"10.0.0.0",      "10.0.0.0/",   "10.0.0.0/+8",     "10.0.0.0/-1",   "10.0.0.0/33",
                                "::/129",        "/8",          "fe80::%eth0/64", "1.2.3.4/32/1",  "10.0.0.0/ 8",
                                "010.0.0.0/8",   "10.0.0.0/8 ", "10.0.0.0/99999999999", "host/8", "1.2.3.4.5/8"};
  for (const char* n : bad_networks) {
    // A literal network is parsed with the statement, so the failure comes before a run and
    // carries the parse prefix. ParseCIDR is then called alone to check that the converter passes
    // its message on unchanged.
    EXPECT_EQ(Eval(std::string(R"(IsInCIDR("1.2.3.4", [")") + n + "\"])"),
              std::string("parse: couldn't create function: invalid CIDR address: ") + n);
    auto parsed = ParseCIDR(n);
    ASSERT_FALSE(parsed.ok()) << n;
    EXPECT_EQ(parsed.error().Message(), std::string("invalid CIDR address: ") + n);
  }
}

TEST_F(NetworkTest, CommunityIDKnownFlows) {
  ExpectTable({
      {R"(CommunityID("128.232.110.120", 34855, "66.35.250.204", 80))", "string 1:LQU9qZlK+B5F3KDmev6m5PMibrg="},
      {R"(CommunityID("66.35.250.204", 80, "128.232.110.120", 34855))", "string 1:LQU9qZlK+B5F3KDmev6m5PMibrg="},
      {R"(CommunityID("128.232.110.120", 34855, "66.35.250.204", 80, "TCP", 0))", "string 1:LQU9qZlK+B5F3KDmev6m5PMibrg="},
      {R"(CommunityID("128.232.110.120", 34855, "66.35.250.204", 80, "TCP", 1))", "string 1:3V71V58M3Ksw/yuFALMcW0LAHvc="},
      // ICMP: type and code; an echo and its reply are one flow.
      {R"(CommunityID("192.168.0.89", 8, "192.168.0.1", 0, "ICMP"))", "string 1:X0snYXpgwiv9TZtqg64sgzUn6Dk="},
      {R"(CommunityID("192.168.0.1", 0, "192.168.0.89", 0, "ICMP"))", "string 1:X0snYXpgwiv9TZtqg64sgzUn6Dk="},
      {R"(CommunityID("fe80::1", 128, "fe80::2", 0, "ICMP6"))", "string 1:3H+V/JVcqh/phPel5utt4dOKqOU="},
      {R"(CommunityID("fe80::2", 129, "fe80::1", 0, "ICMP6"))", "string 1:3H+V/JVcqh/phPel5utt4dOKqOU="},
  });
  // A message without an answer is one-way: its direction counts.
  EXPECT_NE(Eval(R"(CommunityID("192.168.0.1", 3, "192.168.0.89", 1, "ICMP"))"),
            Eval(R"(CommunityID("192.168.0.89", 3, "192.168.0.1", 1, "ICMP"))"));
  // RSVP hashes no ports.
  EXPECT_EQ(Eval(R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "RSVP"))"),
            Eval(R"(CommunityID("10.0.0.1", 3000, "10.0.0.2", 4000, "RSVP"))"));
}

TEST_F(NetworkTest, CommunityIDArgumentsAndFailures) {
  // Both directions, the defaults, IPv4 before IPv6 and named arguments.
  const std::pair<std::string, std::string> same[] = {
      {R"(CommunityID("10.0.0.2", 80, "10.0.0.1", 1234, "UDP", 7))", R"(CommunityID("10.0.0.1", 1234, "10.0.0.2", 80, "UDP", 7))"},
      {R"(CommunityID("10.0.0.1", 80, "10.0.0.1", 1234, "SCTP"))", R"(CommunityID("10.0.0.1", 1234, "10.0.0.1", 80, "SCTP"))"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2))", R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", 0))"},
      {R"(CommunityID("2001:db8::1", 1, "10.0.0.2", 2))", R"(CommunityID("10.0.0.2", 2, "2001:db8::1", 1))"},
      {R"(CommunityID("::ffff:10.0.0.1", 1, "10.0.0.2", 2))", R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2))"},
      {R"(CommunityID(source_i_p = "10.0.0.1", source_port = 1, destination_i_p = "10.0.0.2", destination_port = 2))",
       R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2))"},
      {R"(CommunityID(attributes["ip"], attributes["port"], "10.0.0.2", 65535, seed = 65535))",
       R"(CommunityID("10.0.0.2", 65535, "10.1.2.3", 443, "TCP", 65535))"},
  };
  for (const auto& [a, b] : same) {
    const std::string va = Eval(a);
    // Two equal error messages would satisfy the comparison below, so the shape is checked first:
    // 7 characters of type name and space, then 1: and the 28 base64 characters of a 20-byte
    // digest, 30 in all.
    EXPECT_TRUE(va.starts_with("string 1:") && va.size() == 7 + 30) << a << ": " << va;
    EXPECT_EQ(va, Eval(b)) << a;
  }
  // Protocol and seed must enter the hash; the right-hand calls here and below use the defaults,
  // TCP and 0.
  EXPECT_NE(Eval(R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "UDP"))"), Eval(R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2))"));
  EXPECT_NE(Eval(R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", 1))"), Eval(R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2))"));
  ExpectTable({
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "tcp"))", "error: unsupported protocol: tcp"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "GRE"))", "error: unsupported protocol: GRE"},
      {R"(CommunityID("10.0.0.1", -1, "10.0.0.2", 2))", "error: source port must be between 0 and 65535, got -1"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 65536))", "error: destination port must be between 0 and 65535, got 65536"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", 65536))", "error: seed must be between 0 and 65535, got 65536"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", -1))", "error: seed must be between 0 and 65535, got -1"},
      {R"(CommunityID("nope", 1, "10.0.0.2", 2))", "error: invalid source IP: nope"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2%eth0", 2))", "error: invalid destination IP: 10.0.0.2%eth0"},
      {R"(CommunityID(attributes["missing"], 1, "10.0.0.2", 2))", "error: failed to get source IP: expected string but got nil"},
      {R"(CommunityID("10.0.0.1", attributes["ip"], "10.0.0.2", 2))", "error: failed to get source port: expected int64 but got string"},
      {R"(CommunityID("10.0.0.1", 1, attributes["port"], 2))", "error: failed to get destination IP: expected string but got int64"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", attributes["missing"]))", "error: failed to get destination port: expected int64 but got nil"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, attributes["missing"]))", "error: failed to get protocol: expected string but got nil"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", attributes["ip"]))", "error: failed to get seed: expected int64 but got string"},
      // The source is read and checked before the destination.
      {R"(CommunityID("nope", -1, "nope", -1))", "error: source port must be between 0 and 65535, got -1"},
  });
  // The parameter SourceIP is spelled source_i_p in a statement, each capital starting a new word,
  // so source_ip is unknown.
  EXPECT_NE(Eval(R"(CommunityID(source_ip = "10.0.0.1", source_port = 1, destination_i_p = "10.0.0.2", destination_port = 2))")
                .find("no such parameter"),
            std::string::npos);
}

// A capture of raw IP packets (link type 101), one packet per flow.
class Pcap {
 public:
  // The file header is written once, ahead of the packets, with the link type as its last field.
  // That type tells the reader that a packet begins at its IP header, with no link layer before
  // it.
  Pcap() {
    Put32(0xa1b2c3d4);
    Put16(2);
    Put16(4);
    Put32(0);
    Put32(0);
    Put32(65535);
    Put32(101);
  }
  // A record header precedes the bytes: a zero timestamp in two fields, then the stored and the
  // original length, which are equal because no packet is cut.
  void Add(const std::string& packet) {
    for (int i = 0; i < 2; ++i) Put32(0);
    Put32(static_cast<uint32_t>(packet.size()));
    Put32(static_cast<uint32_t>(packet.size()));
    data_ += packet;
  }
  const std::string& data() const { return data_; }

 private:
  // Host byte order works here because a capture reader takes the order from the first number of
  // the file. The packets themselves need network order and use Big16.
  void Put16(uint16_t v) { data_.append(reinterpret_cast<const char*>(&v), 2); }
  void Put32(uint32_t v) { data_.append(reinterpret_cast<const char*>(&v), 4); }
  std::string data_;
};

// Network order, high byte first: 443 gives 0x01 0xBB.
std::string Big16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// Gives 4 bytes for IPv4 and 16 for IPv6; Packet picks its IP header by that size.
std::string Address(const std::string& text) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), b), 1) << text;
  return std::string(reinterpret_cast<char*>(b), 16);
}

// The protocol name goes into the expression and the number into the packet, so the two must mean
// the same protocol. For ICMP, sport and dport are type and code, as CommunityID takes them.
struct Flow {
  const char* protocol;
  uint8_t number;
  std::string src;
  uint16_t sport;
  std::string dst;
  uint16_t dport;
};

// The IP packet of a flow: ports (or ICMP type and code) in the transport header.
std::string Packet(const Flow& f) {
  // Built first because both kinds of IP header carry its length. Checksums stay zero, as they are
  // no part of the hash.
  std::string l4;
  switch (f.number) {
    // Adds up to a 20-byte header without options: ports 4, zero bytes 8, offset and flags 2,
    // window 2, and 4 more zero bytes.
    case 6: l4 = Big16(f.sport) + Big16(f.dport) + std::string(8, '\0') + "\x50\x02" + Big16(1024) + std::string(4, '\0'); break;
    case 17: l4 = Big16(f.sport) + Big16(f.dport) + Big16(8) + Big16(0); break;
    case 132: l4 = Big16(f.sport) + Big16(f.dport) + std::string(8, '\0'); break;
    case 1:
    case 58:
      // Type, code, checksum, identifier, sequence, and room for the body of any message type
      // (a message cut short is dissected without its type and code).
      l4 = std::string{static_cast<char>(f.sport), static_cast<char>(f.dport)} + std::string(2, '\0') + Big16(1) +
           Big16(1) + std::string(20, '\0');
      break;
    // The explicit length matters: built from the bare literal, the string would end before its
    // first zero byte, after two bytes.
    default: l4 = std::string("\x10\x01\x00\x00\x40\x00\x00\x08", 8); break;
  }
  const std::string src = Address(f.src), dst = Address(f.dst);
  if (src.size() == 4) {
    // The IPv4 length field counts the 20-byte IP header as well, so a TCP packet says 40.
    return std::string("\x45\x00", 2) + Big16(static_cast<uint16_t>(20 + l4.size())) + Big16(1) + std::string(2, '\0') +
           "\x40" + static_cast<char>(f.number) + std::string(2, '\0') + src + dst + l4;
  }
  // The IPv6 length field leaves out the IP header, so a TCP packet says 20 here.
  return std::string("\x60\x00\x00\x00", 4) + Big16(static_cast<uint16_t>(l4.size())) + static_cast<char>(f.number) +
         "\x40" + src + dst + l4;
}

// tshark's Community ID of every flow, with several seeds, against CommunityID of the same flow.
TEST_F(NetworkTest, CommunityIDAgreesWithTshark) {
  KES_REQUIRE_PEER("tshark");
  // The list takes in both directions of two-way flows, the port limits 0 and 65535 on equal
  // addresses, ICMP types with and without an answer, and RSVP, whose hash has no ports.
  const std::vector<Flow> flows = {
      {"TCP", 6, "128.232.110.120", 34855, "66.35.250.204", 80},
      {"TCP", 6, "66.35.250.204", 80, "128.232.110.120", 34855},
      {"TCP", 6, "10.0.0.1", 0, "10.0.0.1", 65535},
      {"UDP", 17, "192.168.1.52", 54585, "8.8.8.8", 53},
      {"UDP", 17, "8.8.8.8", 53, "192.168.1.52", 54585},
      {"SCTP", 132, "192.168.170.8", 7, "192.168.170.56", 80},
      {"SCTP", 132, "192.168.170.56", 80, "192.168.170.8", 7},
      {"TCP", 6, "2001:db8::1", 1234, "2001:db8::2", 443},
      {"UDP", 17, "2001:db8::ff", 53, "2001:db8::1", 40000},
      {"SCTP", 132, "fe80::1", 9, "fe80::2", 8},
      {"ICMP", 1, "192.168.0.89", 8, "192.168.0.1", 0},
      {"ICMP", 1, "192.168.0.1", 0, "192.168.0.89", 0},
      {"ICMP", 1, "192.168.0.1", 13, "192.168.0.89", 0},
      {"ICMP", 1, "192.168.0.1", 3, "192.168.0.89", 1},
      {"ICMP", 1, "192.168.0.89", 3, "192.168.0.1", 1},
      {"ICMP6", 58, "fe80::200:86ff:fe05:80da", 128, "fe80::260:97ff:fe07:69ea", 0},
      {"ICMP6", 58, "fe80::260:97ff:fe07:69ea", 129, "fe80::200:86ff:fe05:80da", 0},
      {"ICMP6", 58, "fe80::1", 135, "ff02::1:ff00:2", 0},
      {"ICMP6", 58, "fe80::1", 1, "fe80::2", 4},
      {"RSVP", 46, "10.0.0.1", 0, "10.0.0.2", 0},
      {"RSVP", 46, "10.0.0.2", 0, "10.0.0.1", 0},
  };
  // Packets go in the order of flows, which is what lets output line and flow be matched by
  // position below.
  Pcap pcap;
  for (const auto& f : flows) pcap.Add(Packet(f));
  // Has to live through the loop, as tshark opens it again for each seed.
  testing::TempFile file(pcap.data());
  for (int seed : {0, 1, 65535}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto r = testing::RunCommand("tshark -n -r " + testing::ShellQuote(file.path()) +
                                 " --enable-protocol communityid -o communityid.seed:" + std::to_string(seed) +
                                 " -T fields -e communityid 2>/dev/null");
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream lines(r.out);
    for (const auto& f : flows) {
      std::string want;
      ASSERT_TRUE(std::getline(lines, want)) << "tshark wrote fewer lines than packets";
      const std::string expr = fmt::format(R"(CommunityID("{}", {}, "{}", {}, "{}", {}))", f.src, f.sport, f.dst,
                                           f.dport, f.protocol, seed);
      // tshark prints the bare ID, with its 1: in front; Eval puts the type name before that.
      EXPECT_EQ(Eval(expr), "string " + want) << expr;
    }
  }
}

// 79927398713 works out like this: the check digit is 3; going left from it with every second
// digit doubled, 2 + 7 + 7 + 9 + 6 + 7 + 4 + 9 + 9 + 7 = 67; and (10 - 7) % 10 = 3. Bad characters
// are looked for from the right, so x1-2 reports the hyphen and not x.
TEST_F(NetworkTest, IsValidLuhn) {
  ExpectTable({
      {R"(IsValidLuhn("79927398713"))", "bool true"},
      {R"(IsValidLuhn("79927398710"))", "bool false"},
      {R"(IsValidLuhn(attributes["card"]))", "bool true"},
      {R"(IsValidLuhn("4539319503436467"))", "bool true"},
      {R"(IsValidLuhn(" 4539 3195  0343 6467 "))", "bool true"},
      {R"(IsValidLuhn(attributes["n"]))", "bool true"},
      {"IsValidLuhn(79927398713)", "bool true"},
      {"IsValidLuhn(79927398714)", "bool false"},
      {R"(IsValidLuhn("0"))", "bool true"},
      {R"(IsValidLuhn("5"))", "bool false"},
      {R"(IsValidLuhn("00"))", "bool true"},
      {R"(IsValidLuhn("18"))", "bool true"},
      {R"(IsValidLuhn(""))", "bool false"},
      {R"(IsValidLuhn("   "))", "bool false"},
      {R"(IsValidLuhn("4539-3195-0343-6467"))", R"(error: parsing "-": invalid syntax)"},
      {R"(IsValidLuhn("4539\t3195"))", R"(error: parsing "\t": invalid syntax)"},
      {R"(IsValidLuhn("12a"))", R"(error: parsing "a": invalid syntax)"},
      {R"(IsValidLuhn("x1-2"))", R"(error: parsing "-": invalid syntax)"},
      {"IsValidLuhn(-18)", R"(error: parsing "-": invalid syntax)"},
      // A byte above 127 is named as the Latin-1 character of its value (the last byte of "é").
      {R"(IsValidLuhn("1é"))", R"(error: parsing "©": invalid syntax)"},
      {R"(IsValidLuhn(attributes["missing"]))", "error: invalid input: <nil>"},
      {"IsValidLuhn(nil)", "error: invalid input: <nil>"},
  });
}

// The argument is converted to a float first, so the text 100 is accepted, true counts as 1 and
// false fails as 0. The messages show the number's formatting: negative zero keeps its sign and a
// large value turns to exponent form.
TEST_F(NetworkTest, Log) {
  ExpectTable({
      {"Log(1)", "float64 0"},
      {"Log(1.0)", "float64 0"},
      {R"(Log(attributes["e"]))", "float64 1"},
      {R"(Log("100"))", "float64 4.605170185988092"},
      {"Log(true)", "float64 0"},
      {"Log(0)", "error: invalid input: expected number greater than zero but got 0"},
      {"Log(0.0)", "error: invalid input: expected number greater than zero but got 0"},
      {"Log(-0.0)", "error: invalid input: expected number greater than zero but got -0"},
      {"Log(-1.5)", "error: invalid input: expected number greater than zero but got -1.5"},
      {"Log(-1000000000000000000000.0)", "error: invalid input: expected number greater than zero but got -1e+21"},
      {"Log(false)", "error: invalid input: expected number greater than zero but got 0"},
      {R"(Log(attributes["missing"]))", "error: invalid input: <nil>"},
  });
}

// A failing call inside a statement leaves the attributes as they were.
TEST_F(NetworkTest, FailuresChangeNothing) {
  const std::string before = Attr("ip");
  for (const char* st : {R"(set(attributes["ip"], CommunityID("nope", 1, "10.0.0.2", 2)))",
                         R"(set(attributes["ip"], IsInCIDR("11.0.0.1", [attributes["bad_net"]])))",
                         R"(set(attributes["ip"], IsValidLuhn("1-2")))", R"(set(attributes["ip"], Log(0)))"}) {
    // The error: prefix shows a failure while running. A statement refused at parsing would begin
    // with parse: and leave ip alone without testing the run at all.
    EXPECT_TRUE(Exec(st).starts_with("error: ")) << st;
    EXPECT_EQ(Attr("ip"), before);
  }
}

// The text beside an expression is the value of its in attribute. The two IsInCIDR rows cover both
// closures: one uses networks parsed once and shared by the runs, the other parses its network on
// every run.
TEST_F(NetworkTest, ConcurrentEvaluation) {
  testutil::ConverterFixture f(NetworkConverters());
  testutil::ExpectConcurrentEvaluation(
      f, {{R"(IsInCIDR(attributes["in"], ["10.0.0.0/8", "2001:db8::/32"]))", "2001:db8::7"},
          {R"(IsInCIDR("10.1.1.1", [attributes["in"]]))", "10.0.0.0/8"},
          {R"(CommunityID(attributes["in"], 1234, "10.0.0.2", 80, "UDP", 9))", "10.0.0.1"},
          {R"(IsValidLuhn(attributes["in"]))", "4539 3195 0343 6467"},
          {R"(Log(attributes["in"]))", "10"}});
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs

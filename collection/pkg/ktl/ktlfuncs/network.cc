/*
 * Builds four converters and the address and CIDR parsers under them. A factory passes
 * NewStandardFactory a name, a parameter list and a builder; the builder picks the getters by
 * position and returns the closure that does the work of a run. Addresses, networks and flow
 * endpoints go through one parser, so an IPv4-mapped address is stored as IPv4 wherever it
 * appears. A flow hash is made in a fixed order: endpoints, protocol and seed are read, ICMP ports
 * are mapped, the endpoints are sorted, then the bytes are hashed. The closures change nothing
 * they capture.
 */
#include "collection/pkg/ktl/ktlfuncs/network.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/base64.h"
#include "core/base/text.h"

namespace kes::ktl::ktlfuncs {

namespace {

using ktlcommon::Value;

constexpr size_t kMaxAddressText = 64;  // the longest IPv6 text is 45 characters

bool IsIPv4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

// The address and whether it was written as IPv6 (before an IPv4-mapped one is made IPv4).
std::optional<std::pair<IPAddress, bool>> ParseWritten(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(text);
  IPAddress a;
  if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) {
    a.len = 4;
    return std::pair(a, false);
  }
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.len = 16;
  if (IsIPv4Mapped(a.bytes)) {
    // The IPv4 address sits in bytes 12 to 15. The bytes behind it must be zero after the move
    // because Contains compares the whole array and not just len bytes.
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.len = 4;
  }
  return std::pair(a, true);
}

// Keeps the first prefix bits.
void ClearHostBits(IPAddress& a, int prefix) {
  for (int i = 0; i < a.len; ++i) {
    // The number of prefix bits that fall in byte i. With prefix 12, byte 0 keeps 8 (mask 0xFF),
    // byte 1 keeps 4 (0xFF00 >> 4 is 0x0FF0, cast to 0xF0) and byte 2 keeps 0 (mask 0x00).
    const int keep = std::clamp(prefix - 8 * i, 0, 8);
    a.bytes[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
}

// The protocols CommunityID knows, by their exact names.
constexpr uint8_t kICMP = 1, kTCP = 6, kUDP = 17, kRSVP = 46, kICMP6 = 58, kSCTP = 132;
constexpr std::pair<std::string_view, uint8_t> kProtocols[] = {
    {"ICMP", kICMP}, {"TCP", kTCP}, {"UDP", kUDP}, {"RSVP", kRSVP}, {"ICMP6", kICMP6}, {"SCTP", kSCTP},
};

// ICMP message types and the type of their answer (or request): such a pair is one two-way flow.
constexpr std::pair<uint16_t, uint16_t> kICMPPairs[] = {
    {8, 0}, {0, 8},     // echo
    {13, 14}, {14, 13},  // timestamp
    {15, 16}, {16, 15},  // information
    {10, 9}, {9, 10},    // router solicitation and advertisement
    {17, 18}, {18, 17},  // address mask
};
// Pairs are listed in both directions so that a request and its answer each find the other's type;
// with one direction missing, that message would count as one-way and hash differently.
constexpr std::pair<uint16_t, uint16_t> kICMP6Pairs[] = {
    {128, 129}, {129, 128},  // echo
    {133, 134}, {134, 133},  // router solicitation and advertisement
    {135, 136}, {136, 135},  // neighbour solicitation and advertisement
    {130, 131}, {131, 130},  // multicast listener query and report
    {139, 140}, {140, 139},  // node information query and response
    {144, 145}, {145, 144},  // home agent address discovery
};

struct Endpoint {
  IPAddress ip;
  uint16_t port = 0;
};

// One flow: the endpoints (first one first after Normalize), protocol and seed.
struct CommunityIDHash {
  // a starts as the source and b as the destination. The defaults for protocol and seed below
  // stand when the optional arguments are absent.
  Endpoint a, b;
  uint8_t protocol = kTCP;
  uint16_t seed = 0;
  bool one_way = false;

  // ICMP and ICMPv6 carry type and code in the two ports: a type with an answer hashes as the
  // pair of both types, any other message as type and code of a one-way flow.
  void MapICMP() {
    if (protocol != kICMP && protocol != kICMP6) return;
    const auto& pairs = protocol == kICMP ? std::span<const std::pair<uint16_t, uint16_t>>(kICMPPairs)
                                          : std::span<const std::pair<uint16_t, uint16_t>>(kICMP6Pairs);
    for (const auto& [type, other] : pairs) {
      if (type == a.port) {
        // The code in b.port gives way to the answering type. An echo request from one host has
        // ports 8 and 0, the reply from the other 0 and 8, so type 8 stays with the requesting
        // host and Normalize brings both to the same order.
        b.port = other;
        return;
      }
    }
    one_way = true;
  }

  // Both directions of a flow give one order: IPv4 before IPv6, then the lower address, then
  // the lower port. A one-way message keeps its direction.
  void Normalize() {
    if (one_way) return;
    bool swap;
    if (a.ip.len != b.ip.len) {
      swap = b.ip.len < a.ip.len;
    } else {
      const int c = std::memcmp(a.ip.bytes.data(), b.ip.bytes.data(), a.ip.len);
      swap = c > 0 || (c == 0 && b.port < a.port);
    }
    if (swap) std::swap(a, b);
  }

  // RSVP is the one protocol of kProtocols left out: its port arguments are still read and
  // range-checked but do not change the hash. The ICMP protocols count because their ports hold
  // types and codes.
  bool HasPorts() const {
    return protocol == kTCP || protocol == kUDP || protocol == kSCTP || protocol == kICMP || protocol == kICMP6;
  }

  // "1:" and the base64 of the SHA-1 of seed, addresses, protocol, a zero byte and the ports.
  Result<std::string> Compute() const {
    // Sized for the longest input, two IPv6 addresses with ports: 2 + 16 + 16 + 2 + 4 = 40 bytes.
    // Two IPv4 addresses with ports fill 16.
    uint8_t buf[2 + 16 + 16 + 2 + 4];
    size_t n = 0;
    // High byte first whatever the host's order: port 34855 is written as 0x88 0x27.
    auto put16 = [&](uint16_t v) {
      buf[n++] = static_cast<uint8_t>(v >> 8);
      buf[n++] = static_cast<uint8_t>(v);
    };
    put16(seed);
    std::memcpy(buf + n, a.ip.bytes.data(), a.ip.len);
    n += a.ip.len;
    std::memcpy(buf + n, b.ip.bytes.data(), b.ip.len);
    n += b.ip.len;
    buf[n++] = protocol;
    buf[n++] = 0;
    if (HasPorts()) {
      put16(a.port);
      put16(b.port);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(buf, n, digest, &len, EVP_sha1(), nullptr) != 1) return NewError("SHA1 digest failed");
    return "1:" + base64::Encode(base64::Variant::kStd, std::string_view(reinterpret_cast<const char*>(digest), len));
  }
};

using IntGetterPtr = dyn::TypedGetterPtr<int64_t>;

// Checks the port before the address text is parsed, so when both are bad the port is the one
// reported. The which text only words the messages.
Result<Endpoint> ReadEndpoint(const Context& ctx, dyn::TCtx t, const StringGetterPtr& ip, const IntGetterPtr& port,
                              std::string_view which) {
  auto text = ip->Get(ctx, t);
  if (!text.ok()) return Wrap(text.error(), fmt::format("failed to get {} IP", which));
  auto p = port->Get(ctx, t);
  if (!p.ok()) return Wrap(p.error(), fmt::format("failed to get {} port", which));
  // Must come before the cast to uint16_t, which would turn 65536 into 0.
  if (*p < 0 || *p > 65535) return Errorf("{} port must be between 0 and 65535, got {}", which, *p);
  auto addr = ParseIPAddress(*text);
  if (!addr) return Errorf("invalid {} IP: {}", which, *text);
  return Endpoint{*addr, static_cast<uint16_t>(*p)};
}

Result<Value> LuhnOf(const std::optional<std::string>& target) {
  if (!target) return NewError("invalid input: <nil>");
  std::string digits = *target;
  std::erase(digits, ' ');
  if (digits.empty()) return Value::Bool(false);
  // For 18 the check digit is 8 and the 1 doubles to 2, so sum is 2 and (10 - 2) % 10 = 8 matches.
  int sum = 0;
  int check = 0;
  // From the check digit leftwards; every second digit left of it is doubled.
  for (size_t k = 0; k < digits.size(); ++k) {
    const auto c = static_cast<unsigned char>(digits[digits.size() - 1 - k]);
    if (c < '0' || c > '9') {
      // The conversion's own error, naming the byte as the Latin-1 character of its value.
      std::string ch;
      if (c < 0x80) {
        ch = static_cast<char>(c);
      } else {
        // The two-byte UTF-8 form of values from 0x80 up: 0xA9 becomes 0xC2 0xA9.
        ch = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      }
      auto r = text::ParseInt<int>(ch);
      return r.ok() ? NewError("invalid digit") : r.error();
    }
    int d = c - '0';
    if (k == 0) {
      check = d;
      continue;
    }
    if (k % 2 == 1) {
      d *= 2;
      // Same as adding the two digits: 7 doubles to 14 and counts as 5.
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  // The outer remainder turns 10 into 0 when sum is a multiple of 10, so a lone 0 passes.
  return Value::Bool(check == (10 - sum % 10) % 10);
}

}  // namespace

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  auto a = ParseWritten(text);
  if (!a) return std::nullopt;
  return a->first;
}

// Masks a copy of addr and compares it with base as it stands, so base must already have its host
// bits cleared, as ParseCIDR leaves it. Prefix 0 accepts every address of the family.
bool IPNetwork::Contains(const IPAddress& addr) const {
  if (addr.len != base.len) return false;
  IPAddress masked = addr;
  ClearHostBits(masked, prefix);
  return masked.bytes == base.bytes;
}

Result<IPNetwork> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid CIDR address: {}", text); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto addr = ParseWritten(text.substr(0, slash));
  if (!addr) return invalid();
  // The prefix length: decimal digits only.
  const std::string_view len = text.substr(slash + 1);
  // Eight digits keep the number below 100,000,000, which fits an int. Leading zeros pass, so /08
  // is 8.
  if (len.empty() || len.size() > 8 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  int prefix = 0;
  for (char c : len) prefix = prefix * 10 + (c - '0');
  const auto& [ip, written_v6] = *addr;
  // The range follows the written form: an IPv4-mapped network may go up to /128 although it is
  // stored as IPv4.
  if (prefix > (written_v6 ? 128 : 32)) return invalid();
  IPNetwork n;
  n.base = ip;
  // The first 96 bits of a mapped address are its fixed part: /104 becomes /8, and /90 becomes /0,
  // which holds every IPv4 address.
  n.prefix = written_v6 && ip.len == 4 ? std::max(prefix - 96, 0) : prefix;
  ClearHostBits(n.base, n.prefix);
  return n;
}

dyn::FactoryPtr NewIsInCIDRFactory() {
  return NewStandardFactory(
      "IsInCIDR",
      {dyn::Param{"Target", dyn::ParamKind::kStringGetter}, dyn::Param{"Networks", dyn::ParamKind::kStringGetterList}},
      "IsInCIDRFactory args must be of type *IsInCIDRArguments[K]",
      [](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        auto target = a.Get<StringGetterPtr>(0);
        auto networks = a.Get<std::vector<StringGetterPtr>>(1);
        // Networks that are all literals are parsed once; a bad literal before the first
        // non-literal one fails the parse.
        std::vector<IPNetwork> parsed;
        bool all_literal = true;
        for (const auto& g : networks) {
          auto text = dyn::GetLiteralValue(g);
          if (!text) {
            // One non-literal sends the whole list to the run-time branch, which reads the
            // literals again as well, so the networks parsed so far are dropped.
            all_literal = false;
            parsed.clear();
            break;
          }
          auto n = ParseCIDR(*text);
          if (!n.ok()) return n.error();
          parsed.push_back(*n);
        }
        if (all_literal) {
          return dyn::ExprFunc([target, parsed = std::move(parsed)](const Context& ctx, dyn::TCtx t) -> Result<Value> {
            auto s = target->Get(ctx, t);
            if (!s.ok()) return s.error();
            auto addr = ParseIPAddress(*s);
            if (!addr) return Value::Bool(false);
            return Value::Bool(std::any_of(parsed.begin(), parsed.end(), [&](const IPNetwork& n) { return n.Contains(*addr); }));
          });
        }
        return dyn::ExprFunc([target, networks](const Context& ctx, dyn::TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          auto addr = ParseIPAddress(*s);
          // Returns before a network is read, so a malformed one goes unreported for such a
          // target.
          if (!addr) return Value::Bool(false);
          for (const auto& g : networks) {
            auto text = g->Get(ctx, t);
            if (!text.ok()) return text.error();
            auto n = ParseCIDR(*text);
            if (!n.ok()) return n.error();
            // The first match ends the loop; networks after it are neither read nor checked.
            if (n->Contains(*addr)) return Value::Bool(true);
          }
          return Value::Bool(false);
        });
      });
}

dyn::FactoryPtr NewCommunityIDFactory() {
  return NewStandardFactory(
      "CommunityID",
      {dyn::Param{"SourceIP", dyn::ParamKind::kStringGetter}, dyn::Param{"SourcePort", dyn::ParamKind::kIntGetter},
       dyn::Param{"DestinationIP", dyn::ParamKind::kStringGetter},
       dyn::Param{"DestinationPort", dyn::ParamKind::kIntGetter},
       dyn::Param{"Protocol", dyn::ParamKind::kStringGetter, true}, dyn::Param{"Seed", dyn::ParamKind::kIntGetter, true}},
      "CommunityIDFactory args must be of type *CommunityIDArguments[K]",
      [](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        return dyn::ExprFunc([src_ip = a.Get<StringGetterPtr>(0), src_port = a.Get<IntGetterPtr>(1),
                              dst_ip = a.Get<StringGetterPtr>(2), dst_port = a.Get<IntGetterPtr>(3),
                              protocol = a.GetOptional<StringGetterPtr>(4),
                              seed = a.GetOptional<IntGetterPtr>(5)](const Context& ctx, dyn::TCtx t) -> Result<Value> {
          CommunityIDHash h;
          auto src = ReadEndpoint(ctx, t, src_ip, src_port, "source");
          if (!src.ok()) return src.error();
          auto dst = ReadEndpoint(ctx, t, dst_ip, dst_port, "destination");
          if (!dst.ok()) return dst.error();
          h.a = *src;
          h.b = *dst;
          if (!protocol.IsEmpty()) {
            auto name = protocol.Get()->Get(ctx, t);
            if (!name.ok()) return Wrap(name.error(), "failed to get protocol");
            const auto* p = std::find_if(std::begin(kProtocols), std::end(kProtocols),
                                         [&](const auto& e) { return e.first == *name; });
            if (p == std::end(kProtocols)) return Errorf("unsupported protocol: {}", *name);
            h.protocol = p->second;
          }
          if (!seed.IsEmpty()) {
            auto s = seed.Get()->Get(ctx, t);
            if (!s.ok()) return Wrap(s.error(), "failed to get seed");
            if (*s < 0 || *s > 65535) return Errorf("seed must be between 0 and 65535, got {}", *s);
            h.seed = static_cast<uint16_t>(*s);
          }
          // The protocol has to be known by now, and the mapping has to come before the sort:
          // Normalize compares the mapped ports and needs one_way.
          h.MapICMP();
          h.Normalize();
          auto id = h.Compute();
          if (!id.ok()) return id.error();
          return Value::Str(std::move(*id));
        });
      });
}

dyn::FactoryPtr NewIsValidLuhnFactory() {
  return NewStandardFactory(
      "IsValidLuhn", {dyn::Param{"Target", dyn::ParamKind::kStringLikeGetter}},
      "IsValidLuhnFactory args must be of type *IsValidLuhnArguments[K]",
      [](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        return dyn::ExprFunc([target = a.Get<dyn::TypedGetterPtr<std::optional<std::string>>>(0)](
                                 const Context& ctx, dyn::TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return LuhnOf(*s);
        });
      });
}

dyn::FactoryPtr NewLogFactory() {
  return NewStandardFactory(
      "Log", {dyn::Param{"Target", dyn::ParamKind::kFloatLikeGetter}}, "LogFactory args must be of type *LogArguments[K]",
      [](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        return dyn::ExprFunc([target = a.Get<dyn::TypedGetterPtr<std::optional<double>>>(0)](
                                 const Context& ctx, dyn::TCtx t) -> Result<Value> {
          auto v = target->Get(ctx, t);
          if (!v.ok()) return v.error();
          if (!*v) return NewError("invalid input: <nil>");
          const double x = **v;
          // Negative zero compares equal to zero, so it is refused too.
          if (x <= 0) return NewError("invalid input: expected number greater than zero but got " + text::FormatFloatG(x));
          return Value::Float(std::log(x));
        });
      });
}

std::vector<dyn::FactoryPtr> NetworkConverters() {
  return {NewCommunityIDFactory(), NewLogFactory(), NewIsValidLuhnFactory(), NewIsInCIDRFactory()};
}

}  // namespace kes::ktl::ktlfuncs

// Network and checksum converters: IsInCIDR (an address in a list of CIDR networks), CommunityID
// (the version-1 Community ID flow hash of two endpoints), IsValidLuhn (the Luhn check digit) and
// Log (the natural logarithm).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "core/base/result.h"

namespace kes::ktl::ktlfuncs {

// An IP address: 4 bytes for IPv4 (also when written as an IPv4-mapped IPv6 address), 16 for IPv6.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;
  std::string_view Bytes() const { return {reinterpret_cast<const char*>(bytes.data()), len}; }
};

// Dotted-decimal IPv4 (no leading zeros) or IPv6 text, without a zone; nothing otherwise.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// A network: its address with the host bits cleared, and the prefix length in bits.
struct IPNetwork {
  IPAddress base;
  int prefix = 0;
  // Whether addr is of the same family and agrees on the prefix bits.
  bool Contains(const IPAddress& addr) const;
};

// "<address>/<prefix length>", host bits allowed. A network written with an IPv4-mapped address is
// an IPv4 network of the last 32 bits of its mask. Fails with "invalid CIDR address: <text>".
Result<IPNetwork> ParseCIDR(std::string_view text);

dyn::FactoryPtr NewIsInCIDRFactory();
dyn::FactoryPtr NewCommunityIDFactory();
dyn::FactoryPtr NewIsValidLuhnFactory();
dyn::FactoryPtr NewLogFactory();

// CommunityID, Log, IsValidLuhn and IsInCIDR, in the order of the standard converter list.
std::vector<dyn::FactoryPtr> NetworkConverters();

}  // namespace kes::ktl::ktlfuncs

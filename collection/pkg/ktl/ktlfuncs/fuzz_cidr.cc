// Fuzzes the address and CIDR parsing of IsInCIDR and CommunityID. A network contains its own
// base address and reads back from its canonical text; an address reads back from its canonical
// text; texts with a NUL byte are never accepted.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/ktlfuncs/network.h"
#include "core/base/fatal.h"

namespace {

std::string Canonical(const kes::ktl::ktlfuncs::IPAddress& a) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(a.len == 4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf) == nullptr) kes::Fatal("inet_ntop");
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::ktl::ktlfuncs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (auto a = ParseIPAddress(text)) {
    if (has_nul || (a->len != 4 && a->len != 16)) kes::Fatal("address accepted wrongly");
    auto back = ParseIPAddress(Canonical(*a));
    if (!back || back->Bytes() != a->Bytes()) kes::Fatal("address does not read back: " + Canonical(*a));
  }
  auto n = ParseCIDR(text);
  if (n.ok()) {
    if (has_nul || n->prefix < 0 || n->prefix > 8 * n->base.len) kes::Fatal("network accepted wrongly");
    if (!n->Contains(n->base)) kes::Fatal("network does not contain its base");
    auto back = ParseCIDR(Canonical(n->base) + "/" + std::to_string(n->prefix));
    if (!back.ok() || back->base.Bytes() != n->base.Bytes() || back->prefix != n->prefix) {
      kes::Fatal("network does not read back");
    }
  } else if (n.error().Message() != "invalid CIDR address: " + std::string(text)) {
    kes::Fatal("unexpected error text: " + n.error().Message());
  }
  return 0;
}

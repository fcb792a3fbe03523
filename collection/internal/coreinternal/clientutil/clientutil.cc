/*
 * Renders a client's address as text: IP, TCP and UDP addresses straight from their bytes, other
 * kinds by recovering an IP from their text form where one stands before the last colon.
 */
#include "collection/internal/coreinternal/clientutil/clientutil.h"

#include <arpa/inet.h>

#include <string_view>

#include "core/client/addr.h"

namespace kes::clientutil {
namespace {

// The canonical text of an IPv4 or IPv6 address written as text, or "" when it is not one.
std::string ParseIPText(std::string_view s) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string z(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) return client::IPString(std::string_view(reinterpret_cast<char*>(buf), 4));
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return client::IPString(std::string_view(reinterpret_cast<char*>(buf), 16));
  return "";
}

}  // namespace

std::string Address(const client::Info& info) {
  if (!info.Addr) return "";
  const client::Addr& a = *info.Addr;
  switch (a.Kind()) {
    case client::AddrKind::kIP:
    case client::AddrKind::kTCP:
    case client::AddrKind::kUDP:
      return client::IPString(a.IPBytes());
    case client::AddrKind::kUnix:
      break;
  }
  std::string text = a.String();
  // For "[::1]:4317" the cut leaves "[::1]", which inet_pton refuses for its brackets, so the
  // whole text is returned.
  if (size_t i = text.rfind(':'); i != std::string::npos) {
    if (std::string ip = ParseIPText(std::string_view(text).substr(0, i)); !ip.empty()) return ip;
  }
  return text;
}

}  // namespace kes::clientutil

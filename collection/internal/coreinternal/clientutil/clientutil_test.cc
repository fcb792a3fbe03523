/*
 * Checks Address over the address kinds it tells apart and over text forms that end like a port.
 * V4 and V6 pack literals into network-order bytes and With wraps an address in a client::Info.
 * The expected strings cover both the compressed IPv6 form and the fallback to unchanged text.
 */
#include "collection/internal/coreinternal/clientutil/clientutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/client/addr.h"

namespace kes::clientutil {
namespace {

std::string V4(const char* s) {
  std::string b(4, '\0');
  inet_pton(AF_INET, s, b.data());
  return b;
}
std::string V6(const char* s) {
  std::string b(16, '\0');
  inet_pton(AF_INET6, s, b.data());
  return b;
}

client::Info With(client::Addr a) {
  client::Info info;
  info.Addr = std::make_shared<const client::Addr>(std::move(a));
  return info;
}

TEST(AddressTest, Kinds) {
  EXPECT_EQ(Address(client::Info{}), "");
  EXPECT_EQ(Address(With(client::Addr::TCP(V4("192.0.2.7"), 4317))), "192.0.2.7");
  EXPECT_EQ(Address(With(client::Addr::UDP(V6("2001:db8:0:0:0:0:0:1"), 53))), "2001:db8::1");
  EXPECT_EQ(Address(With(client::Addr::IP(V4("10.1.2.3")))), "10.1.2.3");
  EXPECT_EQ(Address(With(client::Addr::Unix("/run/app.sock"))), "/run/app.sock");
}

TEST(AddressTest, OtherKindsUseTheTextBeforeTheLastColon) {
  // A Unix-socket "path" stands for any address of another kind whose text form is given.
  EXPECT_EQ(Address(With(client::Addr::Unix("192.0.2.7:4317"))), "192.0.2.7");
  // Seven colons belong to the address; the cut falls at the eighth, and the zero groups then
  // collapse to "::".
  EXPECT_EQ(Address(With(client::Addr::Unix("2001:0db8:0000:0000:0000:0000:0000:0001:4317"))), "2001:db8::1");
  EXPECT_EQ(Address(With(client::Addr::Unix("[::1]:4317"))), "[::1]:4317");
  EXPECT_EQ(Address(With(client::Addr::Unix("host:4317"))), "host:4317");
}

}  // namespace
}  // namespace kes::clientutil

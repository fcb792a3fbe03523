/*
 * Checks that an Info put into a Context comes back from it and from contexts derived from it. The
 * tests build an Info, derive a context with NewContext and read copies with FromContext; the
 * nearest Info replaces an outer one whole.
 */
#include "core/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kes::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Knows the one attribute "subject"; other names yield nullopt.
class FakeAuth : public AuthData {
 public:
  std::optional<std::any> GetAttribute(std::string_view name) const override {
    if (name == "subject") return std::any(std::string("alice"));
    return std::nullopt;
  }
  std::vector<std::string> GetAttributeNames() const override { return {"subject"}; }
};

TEST(Client, FromContextWithoutInfo) {
  Info info = FromContext(Context::Background());
  EXPECT_EQ(info.Addr, nullptr);
  EXPECT_EQ(info.Auth, nullptr);
  EXPECT_THAT(info.Metadata.Get("any"), IsEmpty());
  EXPECT_TRUE(info.Metadata.Keys().empty());
}

TEST(Client, RoundTrip) {
  Info in;
  // The length is passed because the bytes contain zeros; without it the string would end after
  // the first byte.
  in.Addr = std::make_shared<const Addr>(Addr::TCP(std::string("\x7f\x00\x00\x01", 4), 4317));
  in.Auth = std::make_shared<const FakeAuth>();
  in.Metadata = NewMetadata({{"Tenant", {"acme"}}});

  Context ctx = NewContext(Context::Background(), in);
  Info out = FromContext(ctx);
  ASSERT_NE(out.Addr, nullptr);
  EXPECT_EQ(out.Addr->String(), "127.0.0.1:4317");
  ASSERT_NE(out.Auth, nullptr);
  // This any_cast throws if the attribute holds a type other than std::string.
  EXPECT_EQ(std::any_cast<std::string>(*out.Auth->GetAttribute("subject")), "alice");
  EXPECT_FALSE(out.Auth->GetAttribute("unknown").has_value());
  EXPECT_THAT(out.Auth->GetAttributeNames(), ElementsAre("subject"));
  EXPECT_THAT(out.Metadata.Get("tenant"), ElementsAre("acme"));

  // Contexts derived for other reasons still carry the Info.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_THAT(FromContext(child).Metadata.Get("TENANT"), ElementsAre("acme"));
  cancel();
}

TEST(Client, InnerInfoHidesOuterOnlyBelow) {
  Context outer = NewContext(Context::Background(), Info{nullptr, nullptr, NewMetadata({{"who", {"outer"}}})});
  // Sets an address but no metadata, so a merge with outer would show up as a value under "who".
  Context inner = NewContext(outer, Info{std::make_shared<const Addr>(Addr::Unix("/run/s")), nullptr, {}});

  Info in = FromContext(inner);
  ASSERT_NE(in.Addr, nullptr);
  EXPECT_EQ(in.Addr->Network(), "unix");
  EXPECT_THAT(in.Metadata.Get("who"), IsEmpty());  // not merged with the outer Info

  Info out = FromContext(outer);
  EXPECT_EQ(out.Addr, nullptr);
  EXPECT_THAT(out.Metadata.Get("who"), ElementsAre("outer"));
}

// Eight threads copy the Info from one context 1000 times each. The copies share one metadata map,
// which needs no lock because it is not changed after NewMetadata.
TEST(Client, ConcurrentReaders) {
  Context ctx = NewContext(Context::Background(), Info{nullptr, nullptr, NewMetadata({{"k", {"v"}}})});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ctx] {
      for (int i = 0; i < 1000; ++i) {
        Info info = FromContext(ctx);
        EXPECT_THAT(info.Metadata.Get("K"), ElementsAre("v"));
        for (const std::string& k : info.Metadata.Keys()) EXPECT_EQ(k, "k");
      }
    });
  }
  // The threads hold ctx by reference, so they must finish before it goes out of scope.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kes::client

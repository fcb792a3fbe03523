/*
 * Tests the authenticator reference in two steps: decoding and encoding it as configuration, then
 * resolving it against a map of stub extensions. The stubs implement different sets of contracts,
 * so one table can cover a match, a wrong contract and an unknown ID. Each lookup is reduced to a
 * plain address or an error, which lets all three getters share that table.
 */
#include "core/config/configauth/configauth.h"

#include <gtest/gtest.h>

#include "core/config/configoptional/optional.h"
#include "core/confmap/testsection.h"
#include "tools/testmain/status_matchers.h"

namespace kes::configauth {
namespace {

confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v) << text;
  return confmap::Conf::NewFromStringMap(*v);
}

using Server = confmap::TestSection<configoptional::Optional<Config>, "auth">;
using Plain = confmap::TestSection<Config, "auth">;

TEST(ConfigAuthTest, DecodeEncode) {
  Server s;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that decoding
  // succeeded.
  ASSERT_FALSE(C("auth: {authenticator: oidc/second}").Unmarshal(s));
  ASSERT_TRUE(s.Value.HasValue());
  // The text splits at the slash: "oidc/second" gives type oidc and name second.
  EXPECT_EQ(s.Value.Get()->AuthenticatorID, component::MustNewIDWithName("oidc", "second"));
  auto enc = confmap::Encode(s);
  ASSERT_OK(enc);
  EXPECT_EQ(enc->AsMap().at("auth").AsMap().at("authenticator"), confmap::Value("oidc/second"));

  // Rejected because nothing stands before the slash, which leaves the type empty.
  EXPECT_TRUE(C("auth: {authenticator: '/x'}").Unmarshal(s));
  // A key that Visit does not name makes decoding fail instead of being ignored.
  EXPECT_TRUE(C("auth: {authenticator: oidc, other: 1}").Unmarshal(s));

  // An empty identifier is left out.
  auto empty = confmap::Encode(Plain{});
  ASSERT_OK(empty);
  // The "auth" key itself stays, with an empty map; only the authenticator entry is dropped.
  EXPECT_EQ(empty->AsMap().at("auth"), confmap::Value(confmap::Map()));
}

// Implements no authenticator contract, so on its own it stands for an extension of another sort,
// such as the storage entry below.
class Ext : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

// Offers two contracts from one object, to show that the getter called, not the extension, decides
// which contract comes back.
class ServerAndHTTP : public Ext, public extensionauth::Server, public extensionauth::HTTPClient {
 public:
  Result<Context> Authenticate(const Context& ctx, const extensionauth::Headers&) override { return ctx; }
  Result<std::shared_ptr<extensionauth::RoundTripper>> RoundTripper(
      std::shared_ptr<extensionauth::RoundTripper> base) override {
    return base;
  }
};

class GRPCOnly : public Ext, public extensionauth::GRPCClient {
 public:
  Result<std::shared_ptr<extensionauth::PerRPCCredentials>> PerRPCCredentials() override {
    // A successful result holding a null pointer is enough here, since the lookups return the
    // contract without calling it.
    return std::shared_ptr<extensionauth::PerRPCCredentials>();
  }
};

TEST(ConfigAuthTest, Lookups) {
  const auto oidc = component::MustNewID("oidc");
  const auto second = component::MustNewIDWithName("oidc", "second");
  const auto storage = component::MustNewID("file_storage");
  auto both = std::make_shared<ServerAndHTTP>();
  auto grpc = std::make_shared<GRPCOnly>();
  // Keys are whole identifiers, so "oidc" and "oidc/second" are separate entries with different
  // extensions.
  const Extensions exts = {{oidc, both}, {second, grpc}, {storage, std::make_shared<Ext>()}};

  enum Kind { kServer, kHTTP, kGRPC };
  // Returns the contract's address as an untyped pointer, so that results of three different types
  // fit the same table column.
  auto lookup = [&](const component::ID& id, Kind k, const Extensions* e) -> Result<const void*> {
    Config c{id};
    switch (k) {
      case kServer: {
        auto r = c.GetServerAuthenticator(Context(), e);
        if (!r.ok()) return r.error();
        return static_cast<const void*>(r->get());
      }
      case kHTTP: {
        auto r = c.GetHTTPClientAuthenticator(Context(), e);
        if (!r.ok()) return r.error();
        return static_cast<const void*>(r->get());
      }
      case kGRPC: {
        auto r = c.GetGRPCClientAuthenticator(Context(), e);
        if (!r.ok()) return r.error();
        return static_cast<const void*>(r->get());
      }
    }
    return NewError("unknown kind");
  };
  struct Case {
    std::string name;
    component::ID id;
    Kind kind;
    const void* want;  // the contract, or null for an error
    Error err;         // the fixed error expected in the chain
    std::string text;
  };
  // Expected addresses are cast to the contract first, because each base of a multiply inherited
  // object can lie at its own address; the address of the whole object might not match.
  const std::vector<Case> cases = {
      {"server", oidc, kServer, static_cast<extensionauth::Server*>(both.get()), {}, ""},
      {"same extension, other contract", oidc, kHTTP, static_cast<extensionauth::HTTPClient*>(both.get()), {}, ""},
      {"contract not offered", oidc, kGRPC, nullptr, ErrNotGRPCClient(),
       "requested authenticator is not a gRPC client authenticator"},
      {"named instance is another identifier", second, kGRPC, static_cast<extensionauth::GRPCClient*>(grpc.get()), {},
       ""},
      {"named instance without the server contract", second, kServer, nullptr, ErrNotServer(),
       "requested authenticator is not a server authenticator"},
      {"storage extension", storage, kHTTP, nullptr, ErrNotHTTPClient(),
       "requested authenticator is not a HTTP client authenticator"},
      {"missing", component::MustNewIDWithName("oidc", "third"), kServer, nullptr, ErrAuthenticatorNotFound(),
       "failed to resolve authenticator \"oidc/third\": authenticator not found"},
  };
  for (const auto& tc : cases) {
    auto got = lookup(tc.id, tc.kind, &exts);
    // A failed lookup counts as null here, so this one comparison serves both successful and
    // failing rows.
    EXPECT_EQ(got.value_or(nullptr), tc.want) << tc.name;
    if (tc.want == nullptr) {
      // Checks the error's identity through any wrapping; the next line then pins the full text,
      // including the prefix that only the missing-ID case carries.
      EXPECT_TRUE(errors::Is(got.error(), tc.err)) << tc.name << ": " << got.error().Message();
      EXPECT_EQ(got.error().Message(), tc.text) << tc.name;
    } else {
      EXPECT_OK(got) << tc.name;
    }
  }
  // No extensions at all behave as an empty map.
  auto none = lookup(oidc, kServer, nullptr);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "failed to resolve authenticator \"oidc\": authenticator not found");
  // A non-null but empty map must give the same error as a null one.
  const Extensions empty;
  EXPECT_TRUE(errors::Is(lookup(oidc, kGRPC, &empty).error(), ErrAuthenticatorNotFound()));
}

}  // namespace
}  // namespace kes::configauth

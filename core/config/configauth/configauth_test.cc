#include "core/config/configauth/configauth.h"

#include <gtest/gtest.h>

#include "core/config/configoptional/optional.h"

namespace kes::configauth {
namespace {

confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_TRUE(v.ok()) << text;
  return confmap::Conf::NewFromStringMap(*v);
}

struct Server {
  configoptional::Optional<Config> Auth;
  template <class V>
  void Visit(V& v) {
    v("auth", Auth);
  }
};

struct Plain {
  Config Auth;
  template <class V>
  void Visit(V& v) {
    v("auth", Auth);
  }
};

TEST(ConfigAuthTest, DecodeEncode) {
  Server s;
  ASSERT_FALSE(C("auth: {authenticator: oidc/second}").Unmarshal(s));
  ASSERT_TRUE(s.Auth.HasValue());
  EXPECT_EQ(s.Auth.Get()->AuthenticatorID, component::MustNewIDWithName("oidc", "second"));
  auto enc = confmap::Encode(s);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->AsMap().at("auth").AsMap().at("authenticator"), confmap::Value("oidc/second"));

  EXPECT_TRUE(C("auth: {authenticator: '/x'}").Unmarshal(s));
  EXPECT_TRUE(C("auth: {authenticator: oidc, other: 1}").Unmarshal(s));

  // An empty identifier is left out.
  auto empty = confmap::Encode(Plain{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->AsMap().at("auth"), confmap::Value(confmap::Map()));
}

class Ext : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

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
    return std::shared_ptr<extensionauth::PerRPCCredentials>();
  }
};

TEST(ConfigAuthTest, Lookups) {
  const auto oidc = component::MustNewID("oidc");
  const auto second = component::MustNewIDWithName("oidc", "second");
  const auto storage = component::MustNewID("file_storage");
  auto both = std::make_shared<ServerAndHTTP>();
  auto grpc = std::make_shared<GRPCOnly>();
  const Extensions exts = {{oidc, both}, {second, grpc}, {storage, std::make_shared<Ext>()}};

  enum Kind { kServer, kHTTP, kGRPC };
  auto lookup = [&](const component::ID& id, Kind k, const Extensions* e) -> std::pair<const void*, Error> {
    Config c{id};
    switch (k) {
      case kServer: {
        auto r = c.GetServerAuthenticator(Context(), e);
        return {r.ok() ? static_cast<const void*>(r->get()) : nullptr, r.ok() ? Error() : r.error()};
      }
      case kHTTP: {
        auto r = c.GetHTTPClientAuthenticator(Context(), e);
        return {r.ok() ? static_cast<const void*>(r->get()) : nullptr, r.ok() ? Error() : r.error()};
      }
      case kGRPC: {
        auto r = c.GetGRPCClientAuthenticator(Context(), e);
        return {r.ok() ? static_cast<const void*>(r->get()) : nullptr, r.ok() ? Error() : r.error()};
      }
    }
    return {};
  };
  struct Case {
    std::string name;
    component::ID id;
    Kind kind;
    const void* want;  // the contract, or null for an error
    Error err;         // the fixed error expected in the chain
    std::string text;
  };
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
    auto [got, err] = lookup(tc.id, tc.kind, &exts);
    EXPECT_EQ(got, tc.want) << tc.name;
    if (tc.want == nullptr) {
      EXPECT_TRUE(errors::Is(err, tc.err)) << tc.name << ": " << err.Message();
      EXPECT_EQ(err.Message(), tc.text) << tc.name;
    } else {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    }
  }
  // No extensions at all behave as an empty map.
  auto [none, err] = lookup(oidc, kServer, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Message(), "failed to resolve authenticator \"oidc\": authenticator not found");
  const Extensions empty;
  EXPECT_TRUE(errors::Is(lookup(oidc, kGRPC, &empty).second, ErrAuthenticatorNotFound()));
}

}  // namespace
}  // namespace kes::configauth

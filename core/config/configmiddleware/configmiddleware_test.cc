/*
 * Checks how middleware references are decoded, encoded and resolved. Small extension classes
 * offer no contract, one or several, and are placed in an Extensions map under chosen IDs. The
 * tests then look them up, first through Resolve with contracts local to this test and then
 * through the public lookups with real ones. Failures are checked by message and by errors::Is,
 * since callers depend on both.
 */
#include "core/config/configmiddleware/configmiddleware.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::configmiddleware {
namespace {

confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v) << text;
  return confmap::Conf::NewFromStringMap(*v);
}

// Gives the decoder a parent with a list, the shape in which transport settings hold their
// middlewares.
struct Server {
  std::vector<Config> Middlewares;
  template <class V>
  void Visit(V& v) {
    v("middlewares", Middlewares);
  }
};

TEST(ConfigMiddlewareTest, DecodeEncode) {
  Server s;
  // Unmarshal returns an Error that converts to true when it is set, so ASSERT_FALSE here means
  // that decoding worked.
  ASSERT_FALSE(C("middlewares: [{id: limiter}, {id: headers/extra}]").Unmarshal(s));
  ASSERT_EQ(s.Middlewares.size(), 2u);
  EXPECT_EQ(s.Middlewares[0].ID, component::MustNewID("limiter"));
  EXPECT_EQ(s.Middlewares[1].ID, component::MustNewIDWithName("headers", "extra"));
  auto enc = confmap::Encode(s);
  ASSERT_OK(enc);
  // An ID with a name is written back in its "type/name" form, as one string.
  EXPECT_EQ(enc->AsMap().at("middlewares").AsList()[1].AsMap().at("id"), confmap::Value("headers/extra"));
  // The key is "id"; an unknown key such as "name" must be an error and not be ignored.
  EXPECT_TRUE(C("middlewares: [{name: limiter}]").Unmarshal(s));
}

// An extension that runs but offers no middleware contract. Used directly, it is found by its ID
// and then fails the cast, which gives the wrong-kind error.
class Ext : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

// Stand-ins for two middleware contracts.
class ContractA {
 public:
  virtual ~ContractA() = default;
};
class ContractB {
 public:
  virtual ~ContractB() = default;
};
class OffersA : public Ext, public ContractA {};
// Two contracts on one object show that Resolve picks the base that was asked for.
class OffersBoth : public Ext, public ContractA, public ContractB {};

TEST(ConfigMiddlewareTest, Resolve) {
  const auto a = component::MustNewID("limiter");
  const auto both = component::MustNewIDWithName("limiter", "both");
  auto ea = std::make_shared<OffersA>();
  auto eb = std::make_shared<OffersBoth>();
  const Extensions exts = {{a, ea}, {both, eb}, {component::MustNewID("file_storage"), std::make_shared<Ext>()}};

  auto ra = Config{a}.Resolve<ContractA>(&exts, ErrNotHTTPClientMiddleware());
  ASSERT_OK(ra);
  // The contract is a different base subobject from the Component stored in the map, so the
  // expected pointer is cast to the same base before the comparison.
  EXPECT_EQ(ra->get(), static_cast<ContractA*>(ea.get()));
  auto rb = Config{both}.Resolve<ContractB>(&exts, ErrNotHTTPServerMiddleware());
  ASSERT_OK(rb);
  EXPECT_EQ(rb->get(), static_cast<ContractB*>(eb.get()));

  // The references are to errors with static lifetime, so they stay valid for the whole table.
  struct Case {
    component::ID id;
    const Error& wrong;
    std::string text;
    const Error& is;
  };
  // All rows ask for ContractB. The first finds an extension that offers only ContractA, the
  // second one that offers no contract, and the third has an ID that is not in the map:
  // "limiter/other" does not fall back to "limiter".
  const std::vector<Case> cases = {
      {a, ErrNotGRPCClientMiddleware(), "requested extension is not a gRPC client middleware",
       ErrNotGRPCClientMiddleware()},
      {component::MustNewID("file_storage"), ErrNotGRPCServerMiddleware(),
       "requested extension is not a gRPC server middleware", ErrNotGRPCServerMiddleware()},
      {component::MustNewIDWithName("limiter", "other"), ErrNotHTTPClientMiddleware(),
       "failed to resolve middleware \"limiter/other\": middleware not found", ErrMiddlewareNotFound()},
  };
  for (const auto& tc : cases) {
    auto r = Config{tc.id}.Resolve<ContractB>(&exts, tc.wrong);
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_EQ(r.error().Message(), tc.text);
    EXPECT_TRUE(errors::Is(r.error(), tc.is)) << tc.text;
  }
  // A null map acts like an empty one and gives the not-found error, not the wrong-kind error
  // passed in.
  auto none = Config{a}.Resolve<ContractA>(nullptr, ErrNotHTTPClientMiddleware());
  EXPECT_EQ(none.error().Message(), "failed to resolve middleware \"limiter\": middleware not found");
  EXPECT_EQ(ErrNotHTTPClientMiddleware().Message(), "requested extension is not an HTTP client middleware");
  EXPECT_EQ(ErrNotHTTPServerMiddleware().Message(), "requested extension is not an HTTP server middleware");
}

// A middleware extension that offers the HTTP client and gRPC server contracts.
class Middleware : public Ext, public extensionmiddleware::HTTPClient, public extensionmiddleware::GRPCServer {
 public:
  Result<extensionmiddleware::WrapRoundTripperFunc> GetHTTPRoundTripper(const Context&) override {
    if (fail) return NewError("no round tripper today");
    return extensionmiddleware::WrapRoundTripperFunc(
        [](const Context&, std::shared_ptr<extensionauth::RoundTripper> base)
            -> Result<std::shared_ptr<extensionauth::RoundTripper>> { return base; });
  }
  Result<std::vector<extensionmiddleware::GRPCServerOption>> GetGRPCServerOptions(const Context&) override {
    // Two default options, so that the test can recognise the result by its size.
    return std::vector<extensionmiddleware::GRPCServerOption>(2);
  }
  // Makes GetHTTPRoundTripper fail, to show how a contract's own error is passed on.
  bool fail = false;
};

TEST(ConfigMiddlewareTest, Lookups) {
  auto mw = std::make_shared<Middleware>();
  Extensions exts{{component::MustNewID("headers"), mw}, {component::MustNewID("plain"), std::make_shared<Ext>()}};
  Config cfg{component::MustNewID("headers")};
  Context ctx;
  auto rt = cfg.GetHTTPClientRoundTripper(ctx, &exts);
  ASSERT_OK(rt);
  // A null base is enough because this wrapper returns its base untouched.
  auto wrapped = (*rt)(ctx, nullptr);
  ASSERT_OK(wrapped);
  auto opts = cfg.GetGRPCServerOptions(ctx, &exts);
  ASSERT_OK(opts);
  EXPECT_EQ(opts->size(), 2u);
  // The contract's error comes back unchanged.
  mw->fail = true;
  EXPECT_EQ(cfg.GetHTTPClientRoundTripper(ctx, &exts).error().Message(), "no round tripper today");
  // Contracts the extension does not offer, and a missing extension.
  EXPECT_TRUE(errors::Is(cfg.GetHTTPServerHandler(ctx, &exts).error(), ErrNotHTTPServerMiddleware()));
  EXPECT_TRUE(errors::Is(cfg.GetGRPCClientOptions(ctx, &exts).error(), ErrNotGRPCClientMiddleware()));
  Config plain{component::MustNewID("plain")};
  EXPECT_TRUE(errors::Is(plain.GetGRPCServerOptions(ctx, &exts).error(), ErrNotGRPCServerMiddleware()));
  // The wrong-kind error must not appear here, since the ID is checked before the contract.
  Config missing{component::MustNewID("other")};
  auto r = missing.GetHTTPClientRoundTripper(ctx, &exts);
  EXPECT_TRUE(errors::Is(r.error(), ErrMiddlewareNotFound()));
  EXPECT_EQ(r.error().Message(), "failed to resolve middleware \"other\": middleware not found");
}

}  // namespace
}  // namespace kes::configmiddleware

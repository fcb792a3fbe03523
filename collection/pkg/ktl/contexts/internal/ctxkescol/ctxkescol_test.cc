/*
 * Checks the collector context's paths by parsing expressions and statements, running them against
 * a hand-built request Context and comparing the printed value or the error text. The fixture
 * keeps one parser and one transform context record per test, while the request goes in separately
 * with each run, so one record can read different requests. Rejected paths are tested at parse
 * time and refused writes through the error of the run. The last test reads the same paths through
 * the resource context, then switches off the process-wide feature gate and must switch it on
 * again before it judges the results.
 */
#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/ktlkescol/ktlkescol.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlscope/ktlscope.h"
#include "core/client/client.h"
#include "core/featuregate/registry.h"
#include "core/pdata/pcommon/map.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ctxkescol {
namespace {

using K = ktlkescol::TransformContext;

// Authentication data with a fixed set of attributes, in a fixed order.
class FixedAuth final : public client::AuthData {
 public:
  // The keys go in as iss, then aud, yet the expected JSON text shows aud first, so that text says
  // nothing about stored order.
  FixedAuth() {
    claims_.view().PutStr("iss", "me");
    claims_.view().PutEmptySlice("aud").AppendEmpty().SetStr("kescol");
  }
  // Each name answers with a different C++ type, so one object exercises the conversions of the
  // attribute path. The duration under "odd" is the one type here that has no conversion, and an
  // unknown name gives nullopt, which the path reads as nil.
  std::optional<std::any> GetAttribute(std::string_view name) const override {
    if (name == "name") return std::any(std::string("alice"));
    if (name == "groups") return std::any(std::vector<std::string>{"dev", "ops"});
    if (name == "level") return std::any(int64_t{3});
    if (name == "claims") return std::any(claims_.view());
    if (name == "odd") return std::any(std::chrono::seconds(1));
    return std::nullopt;
  }
  // The names are deliberately not in alphabetical order: the test of the whole attribute map
  // expects them back in this sequence, which a sorting getter would break.
  std::vector<std::string> GetAttributeNames() const override { return {"name", "groups", "level", "claims", "odd"}; }

 private:
  pcommon::OwnedMap claims_ = pcommon::NewMap();
};

// Builds a request with an address, authentication data and metadata, but without gRPC metadata,
// so the grpc paths see an empty map.
Context RequestContext() {
  client::Info info;
  info.Addr = std::make_shared<const client::Addr>(client::Addr::TCP(std::string("\x7f\0\0\x01", 4), 5000));
  info.Auth = std::make_shared<const FixedAuth>();
  // The keys are out of order so that the sorting done by the getter is visible, and "empty" has
  // no values so that a key without values can be told from an absent one.
  info.Metadata = client::NewMetadata({{"z-last", {"z"}},
                                       {"x-tenant", {"acme", "beta"}},
                                       {"accept", {"json"}},
                                       {"m-mid", {"m"}},
                                       {"empty", {}},
                                       {"b-key", {"1"}}});
  return client::NewContext(Context(), std::move(info));
}

// The entries of a map in stored order, as "key=<json of value>" joined by ", ".
std::string Entries(const ktl::Value& v) {
  // Expects a value that holds a map. It walks the entries itself because the JSON text of a whole
  // map would hide their stored order.
  std::string out;
  for (auto [k, e] : v.AsPMap().All()) {
    if (!out.empty()) out += ", ";
    out += std::string(k) + "=" + ctxtest::Show(ktlcommon::GetValue(e));
  }
  return out;
}

// The parser is built in SetUp rather than in a constructor because ASSERT_OK needs a function
// returning void that it can leave early.
class CollectorContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ktlkescol::NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
    ASSERT_OK(p);
    parser_.emplace(std::move(*p));
    k_ = ktlkescol::NewTransformContextPtr();
  }
  // Closes whichever record k_ points to at the end, so a test that closes the record itself must
  // put a new one in k_ first.
  void TearDown() override { k_->Close(); }

  // Gives the value as text, "<nil>" for nil, or "error: " followed by the message, so that one
  // table can hold successes and failures alike.
  std::string Read(std::string_view expr, const Context& ctx) { return ctxtest::ReadShown(*parser_, *k_, expr, ctx); }

  std::optional<ktlkescol::Parser> parser_;
  K* k_ = nullptr;
};

TEST_F(CollectorContextTest, ReadsTheRequest) {
  const Context ctx = RequestContext();
  struct Case {
    std::string expr;
    std::string want;
  };
  // Some rows pin down less obvious rules: "X-Tenant" finds "x-tenant", so the lookup ignores
  // case; index 2 fails on a list of two; and "empty" reads as nil by key although the whole map
  // shows it as an empty list.
  const std::vector<Case> cases = {
      {"kescol.client.addr", "127.0.0.1:5000"},
      {"client.addr", "127.0.0.1:5000"},
      {"kescol.client.metadata",
       R"({"accept":["json"],"b-key":["1"],"empty":[],"m-mid":["m"],"x-tenant":["acme","beta"],"z-last":["z"]})"},
      {"kescol.client.metadata[\"x-tenant\"]", R"(["acme","beta"])"},
      {"kescol.client.metadata[\"X-Tenant\"]", R"(["acme","beta"])"},
      {"kescol.client.metadata[\"x-tenant\"][1]", "beta"},
      {"kescol.client.metadata[\"x-tenant\"][2]", "error: index 2 out of bounds"},
      {"kescol.client.metadata[\"x-tenant\"][0][0]", "error: cannot index into string slice more than once"},
      {"kescol.client.metadata[\"x-tenant\"][\"a\"]",
       "error: unable to resolve an integer index in slice: invalid key type"},
      {"kescol.client.metadata[\"empty\"]", "<nil>"},
      {"kescol.client.metadata[\"absent\"]", "<nil>"},
      {"kescol.client.metadata[1]",
       "error: cannot get map value: unable to resolve a string index in map: invalid key type"},
      {"kescol.client.auth.attributes[\"name\"]", "alice"},
      {"kescol.client.auth.attributes[\"groups\"]", R"(["dev","ops"])"},
      {"kescol.client.auth.attributes[\"groups\"][0]", "dev"},
      {"kescol.client.auth.attributes[\"groups\"][5]", "error: index 5 out of bounds"},
      {"kescol.client.auth.attributes[\"level\"]", "3"},
      {"kescol.client.auth.attributes[\"claims\"][\"aud\"][0]", "kescol"},
      {"kescol.client.auth.attributes[\"claims\"][\"absent\"]", "<nil>"},
      {"kescol.client.auth.attributes[\"name\"][0]", "error: attribute \"name\" value is not indexable: Str"},
      {"kescol.client.auth.attributes[\"odd\"]", "error: <Invalid value type std::chrono::duration<long, std::ratio<1l, 1l> >>"},
      {"kescol.client.auth.attributes[\"absent\"]", "<nil>"},
      // Outside a gRPC call there is no incoming metadata: the key is not even resolved.
      {"kescol.grpc.metadata", "{}"},
      {"kescol.grpc.metadata[\"x-tenant\"]", "<nil>"},
      {"kescol.grpc.metadata[kescol.client.addr]", "<nil>"},
  };
  // Printing the expression tells which row failed, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(Read(c.expr, ctx), c.want) << c.expr;
  // The whole authentication map keeps the authenticator's order; a failing attribute stays empty.
  auto attrs = ctxtest::Read(*parser_, *k_, "kescol.client.auth.attributes", ctx);
  ASSERT_OK(attrs);
  // The client metadata lists its keys in ascending order, whatever order the request kept.
  auto md = ctxtest::Read(*parser_, *k_, "kescol.client.metadata", ctx);
  ASSERT_OK(md);
  // Compared through Entries because ReadShown's JSON could look sorted even if the map were not.
  EXPECT_EQ(Entries(*md),
            R"(accept=["json"], b-key=["1"], empty=[], m-mid=["m"], x-tenant=["acme","beta"], z-last=["z"])");
  // The attribute "odd" fails when read alone but turns into nil here, so one value that cannot be
  // converted does not spoil the whole map.
  EXPECT_EQ(Entries(*attrs), R"(name=alice, groups=["dev","ops"], level=3, claims={"aud":["kescol"],"iss":"me"}, odd=<nil>)");
}

// A missing client is not an error: whole maps come back empty, while the address and a single key
// come back as nil.
TEST_F(CollectorContextTest, ARequestWithoutClientInformation) {
  const Context ctx;
  EXPECT_EQ(Read("kescol.client.addr", ctx), "<nil>");
  EXPECT_EQ(Read("kescol.client.metadata", ctx), "{}");
  EXPECT_EQ(Read("kescol.client.auth.attributes", ctx), "{}");
  EXPECT_EQ(Read("kescol.client.auth.attributes[\"x\"]", ctx), "<nil>");
}

TEST_F(CollectorContextTest, ReadResultsBelongToTheStatement) {
  const Context ctx = RequestContext();
  // A statement may change what it read: the request stays as it was.
  ASSERT_OK(ctxtest::Run(*parser_, *k_, "set(cache[\"md\"], kescol.client.metadata)", ctx));
  // Works on the copy left by the previous statement: both runs use the same k_, whose cache lasts
  // until the record is closed.
  ASSERT_OK(ctxtest::Run(*parser_, *k_, "set(cache[\"md\"][\"x-tenant\"][0], \"changed\")", ctx));
  EXPECT_EQ(Read("cache[\"md\"][\"x-tenant\"][0]", ctx), "changed");
  // Reads from the same ctx again; "changed" here would mean that the cache shared its storage
  // with the request.
  EXPECT_EQ(Read("kescol.client.metadata[\"x-tenant\"][0]", ctx), "acme");
}

TEST_F(CollectorContextTest, EveryPathIsReadOnly) {
  const Context ctx = RequestContext();
  // Each pair holds the path as written and the name expected in the error. The name gains the
  // `kescol.` prefix when it was left out and drops the keys, so client.metadata["x"] is reported
  // as kescol.client.metadata.
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"kescol.client.addr", "kescol.client.addr"},
           {"client.auth.attributes", "kescol.client.auth.attributes"},
           {"kescol.client.auth.attributes[\"name\"]", "kescol.client.auth.attributes"},
           {"kescol.client.metadata[\"x\"]", "kescol.client.metadata"},
           {"kescol.grpc.metadata", "kescol.grpc.metadata"}}) {
    Error err = ctxtest::Run(*parser_, *k_, "set(" + path + ", \"x\")", ctx);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Message(), "\"" + name + "\" is read-only and cannot be modified");
  }
}

TEST_F(CollectorContextTest, PathErrors) {
  // Repeats the text of kPathReference, so moving the list of paths means changing this string as
  // well.
  const std::string tail =
      " context - review collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h to see all valid paths";
  struct Case {
    std::string path;
    std::string want;  // a part of the parse error
  };
  // Two sources of errors are covered: the context rejects a segment it does not know or a path
  // that stops too early, while the language core reports segments or keys that the context left
  // unused.
  const std::vector<Case> cases = {
      {"kescol.client.addr.port", "segment \"port\" from path \"kescol.client.addr.port\" is not a valid path nor a "
                                  "valid KTL keyword for the kescol" + tail},
      {"kescol.client.addr[\"a\"]", "segment \"addr\" from path"},
      {"kescol.client", "segment \"client\" from path \"kescol.client\""},
      {"kescol.client.x", "segment \"x\" from path \"kescol.client.x\""},
      {"kescol.client.auth", "segment \"auth\" from path \"kescol.client.auth\""},
      {"kescol.client.auth.x", "segment \"x\" from path \"kescol.client.auth.x\""},
      {"kescol.client.metadata.x", "segment \"x\" from path \"kescol.client.metadata.x\""},
      {"kescol.grpc", "segment \"grpc\" from path \"kescol.grpc\""},
      {"kescol.grpc.x", "segment \"x\" from path \"kescol.grpc.x\""},
      {"kescol.x", "segment \"x\" from path \"kescol.x\""},
      {"kescol", "segment \"kescol\" from path \"kescol\""},
      {"kescol.grpc.metadata.x", "the path section \"x\" was not used by the context"},
      {"kescol.client.auth.attributes.x", "the path section \"x\" was not used by the context"},
      {"kescol.client[\"a\"].addr", "the keys indexing"},
  };
  for (const auto& c : cases) {
    auto e = parser_->ParseValueExpression(c.path);
    ASSERT_FALSE(e.ok()) << c.path;
    EXPECT_NE(e.error().Message().find(c.want), std::string::npos) << c.path << ": " << e.error().Message();
  }
  // The comparison needs an enum symbol, which this context cannot resolve, so the condition
  // already fails to parse.
  auto en = parser_->ParseCondition("client.addr == SOME_ENUM");
  ASSERT_FALSE(en.ok());
  EXPECT_NE(en.error().Message().find("context `kescol` does not provide Enum support"), std::string::npos);
}

TEST_F(CollectorContextTest, PathContextNamesAndCache) {
  // With this option the context name becomes mandatory, whereas the fixture's parser accepts a
  // path with or without it.
  auto named = ktlkescol::NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings(),
                                    {ktlkescol::EnablePathContextNames()});
  ASSERT_OK(named);
  EXPECT_OK(named->ParseValueExpression("kescol.client.addr"));
  auto bare = named->ParseValueExpression("client.addr");
  ASSERT_FALSE(bare.ok());
  // The core reads the first segment as a context name that is not accepted.
  EXPECT_NE(bare.error().Message().find(
                "context \"client\" from path \"client.addr\" is not valid, it must be replaced by one of: \"kescol\""),
            std::string::npos)
      << bare.error().Message();

  ASSERT_OK(ctxtest::Run(*named, *k_, "set(kescol.cache[\"a\"], 1)"));
  // Written through one parser and read through the other: the cache belongs to the record k_, not
  // to the parser.
  EXPECT_EQ(Read("cache[\"a\"]", Context()), "1");
  k_->Close();
  // A reused record starts with an empty cache.
  k_ = ktlkescol::NewTransformContextPtr();
  EXPECT_EQ(Read("cache", Context()), "{}");
}

// The collector paths from other contexts, and with the gate off.
TEST(CollectorPathsFromOtherContextsTest, ReadAndGate) {
  using R = ktlresource::TransformContext;
  auto p = ktlresource::NewParser(ctxtest::Functions<R>(), ctxtest::NopSettings());
  ASSERT_OK(p);
  ctxtest::Tree t = ctxtest::NewTree();
  R* r = ktlresource::NewTransformContextPtr(t.resource, t.resource_spans);
  // The record here is a resource record, so the value can only come from the request Context
  // passed to the run.
  EXPECT_EQ(ctxtest::ReadShown(*p, *r, "kescol.client.metadata[\"accept\"][0]", RequestContext()), "json");
  // The cache is not among the shared collector paths; each context reaches its own cache under
  // its own name, and the error suggests that name.
  auto cache = p->ParseStatement("set(kescol.cache[\"a\"], 1)");
  ASSERT_FALSE(cache.ok());
  EXPECT_NE(cache.error().Message().find("please replace \"kescol.cache[a]\" with \"resource.cache[a]\""),
            std::string::npos)
      << cache.error().Message();
  r->Close();

  // These parsers are built while the gate is on, so the errors below show that the gate is
  // consulted when a path is parsed.
  auto s = ktlscope::NewParser(ctxtest::Functions<ktlscope::TransformContext>(), ctxtest::NopSettings());
  ASSERT_OK(s);
  auto k = ktlkescol::NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
  ASSERT_OK(k);

  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.contexts.enableKesColContext", false));
  const std::string gate_off =
      "KTL `kescol` context requires the `ktl.contexts.enableKesColContext` feature gate to be enabled";
  // The errors are collected first and judged later: an assertion failing at this point would
  // leave the test with the gate still off for whatever runs next in the process.
  const std::vector<Error> errs = {p->ParseValueExpression("kescol.client.addr").error(),
                                   s->ParseValueExpression("kescol.client.addr").error(),
                                   k->ParseValueExpression("client.addr").error()};
  // A path of the resource context itself must still parse while the gate is off.
  auto unaffected = p->ParseValueExpression("resource.attributes[\"a\"]");
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.contexts.enableKesColContext", true));
  for (const auto& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(gate_off), std::string::npos) << err.Message();
  }
  EXPECT_OK(unaffected);
}

}  // namespace
}  // namespace kes::ctxkescol

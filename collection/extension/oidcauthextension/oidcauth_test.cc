/*
 * Tests the authenticator from configuration to HTTP response. Tokens are signed in the test with
 * fresh keys, and the matching public keys reach the extension through a temporary key file or
 * through Provider, a local server with a discovery document and a key set. Most tests decode
 * YAML, start an extension, pass tokens to Authenticate and compare the exact error or its
 * beginning, so message wording is part of what is checked. Others drive IDTokenVerifier directly
 * where the refetch interval or the token limits matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "collection/extension/oidcauthextension/config.h"
#include "collection/extension/oidcauthextension/factory.h"
#include "collection/extension/oidcauthextension/oidc_extension.h"
#include "collection/extension/oidcauthextension/verifier.h"
#include "collection/internal/jose/base64url.h"
#include "collection/internal/jose/josetest/josetest.h"
#include "core/client/client.h"
#include "core/config/confighttp/testutil_test.h"
#include "core/confmap/confmap.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::oidcauthextension {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
namespace josetest = jose::josetest;

// The issuer in the default claims. Nothing connects to it: the tests using it verify against key
// files or a static key set, which need no discovery.
constexpr const char* kIssuer = "https://issuer.example.com";

// Decodes over the factory's defaults, so a key absent from the YAML keeps its default, such as
// the "authorization" attribute. It does not validate; tests that care call confmap::Validate
// themselves.
Result<Config> Decode(const std::string& yaml) {
  auto def = CreateDefaultConfig();
  Config cfg = confmap::ConfigAs<Config>(*def);
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error err = conf.Unmarshal(cfg)) return err;
  return cfg;
}

// A directory of its own for each object, removed with its contents at the end of the test, so
// tests running side by side do not meet in the same files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kes-oidc-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& f) const { return dir_ + "/" + f; }
  std::string Write(const std::string& f, const std::string& data) const {
    // The stream is a temporary and closes at the end of this statement, so the data is on its way
    // to the file before the path is returned. An existing file is overwritten in place, which
    // WatchedKeyFile relies on.
    std::ofstream(Path(f), std::ios::trunc) << data;
    return Path(f);
  }

 private:
  std::string dir_;
};

// Claims that pass every check for audience "kescol", valid for one hour, changed by extra.
// {"aud": "other"} replaces the audience, {"exp": null} removes the expiry, and a new name is
// added.
json Claims(json extra = json::object()) {
  json c = {
      {"iss", kIssuer}, {"aud", "kescol"}, {"sub", "alice"}, {"exp", josetest::Now(1h)}, {"iat", josetest::Now()}};
  for (const auto& [k, v] : extra.items()) {
    // Null means removal here, so this helper cannot produce a claim whose value is null.
    if (v.is_null()) {
      c.erase(k);
    } else {
      c[k] = v;
    }
  }
  return c;
}

// The header name is capitalised while the default attribute is lower case, so each use also
// passes through the name comparison that ignores case.
extensionauth::Headers Bearer(const std::string& token) { return {{"Authorization", {"Bearer " + token}}}; }

// Makes both the kind and the content of an attribute comparable as one text. A std::string
// appears as it is and a pcommon::Value with "value:" in front, so a claim returned as the wrong
// kind fails the comparison.
std::string Text(const std::optional<std::any>& a) {
  if (!a) return "<none>";
  if (const auto* s = std::any_cast<std::string>(&*a)) return *s;
  // The contract's other kind: a pcommon::Value, shown in its text form.
  if (const auto* v = std::any_cast<pcommon::Value>(&*a)) return "value:" + v->AsString();
  return "<other>";
}

// Checks the factory's type, stability and defaults, then which configurations validation accepts.
TEST(FactoryTest, TypeDefaultsAndValidation) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "oidc");
  EXPECT_EQ(f->Stability(), component::StabilityLevelBeta);
  auto def_ptr = f->CreateDefaultConfig();
  const Config& def = confmap::ConfigAs<Config>(*def_ptr);
  EXPECT_EQ(def.Attribute, "authorization");
  EXPECT_TRUE(def.EffectiveProviders().empty());

  TempDir dir;
  // Two key files that fail at different stages: the first is valid JSON whose "keys" is not a
  // list, the second a proper set whose only key is of a symmetric type.
  std::string bad = dir.Write("bad.json", "{\"keys\": 1}");
  std::string oct = dir.Write("oct.json", R"({"keys":[{"kty":"oct","k":"c2VjcmV0"}]})");
  // An empty err means the configuration must be valid; otherwise it is the whole message. In the
  // last row two providers fail and their messages come joined by "; ", in the order of the list.
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{}", ""},
      {"issuer_url: https://a\naudience: x", ""},
      {"issuer_url: https://a\nignore_audience: true", ""},
      {"issuer_url: https://a", "no Audience provided for the OIDC configuration"},
      {"audience: x", "no IssuerURL provided for the OIDC configuration"},
      {"providers: [{issuer_url: https://a, audience: x}, {issuer_url: https://a, audience: y}]",
       "duplicate issuer URL found: https://a"},
      {"issuer_url: https://a\naudience: x\nproviders: [{issuer_url: https://b, audience: y, ignore_issuer: true}]",
       "ignore_issuer cannot be true when multiple providers are configured"},
      {"providers: [{issuer_url: https://a, audience: x, ignore_issuer: true}]", ""},
      {"providers: [{issuer_url: https://a, audience: x, public_keys_file: " + bad + "}]",
       "invalid public_keys_file \"" + bad + "\": failed to parse JWKS: a key set must have a \"keys\" list"},
      {"providers: [{issuer_url: https://a, audience: x, public_keys_file: " + oct + "}]",
       "invalid public_keys_file \"" + oct +
           "\": file contains no supported keys (supported types are RSA, ECDSA, and ED25519)"},
      {"providers: [{issuer_url: https://a, audience: x, public_keys_file: " + dir.Path("missing") + "}]",
       "invalid public_keys_file \"" + dir.Path("missing") + "\": could not read file: open " + dir.Path("missing") +
           ": No such file or directory"},
      {"providers: [{audience: x}, {issuer_url: https://b}]",
       "no IssuerURL provided for the OIDC configuration; no Audience provided for the OIDC configuration"},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    // Each row must decode, so that a failure below comes from validation and not from the YAML.
    ASSERT_OK(cfg) << c.yaml;
    Error err = confmap::Validate(*cfg);
    if (c.err.empty()) {
      EXPECT_OK(err) << c.yaml;
    } else {
      ASSERT_TRUE(err) << c.yaml;
      EXPECT_EQ(err.Message(), c.err) << c.yaml;
    }
  }
  // An unknown key is refused while decoding, before any validation.
  EXPECT_FALSE(Decode("providers: [{issuer_url: a, unknown: 1}]").ok());
}

// An extension over one key-file provider.
class KeyFileTest : public ::testing::Test {
 protected:
  // The observer records from debug level up, so a test can look for both the warnings of refused
  // requests and the errors of failed reloads.
  void SetUp() override {
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    logger_ = log::Logger(core);
    logs_ = logs;
  }
  // Writes the key set, then decodes, validates and starts. extra_provider_keys goes inside the
  // provider's braces and so begins with a comma, as in ", username_claim: email"; top goes before
  // "providers". The file name is fixed, so a second call in one test overwrites the file of the
  // first.
  std::shared_ptr<OIDCExtension> Start(const std::string& extra_provider_keys, const std::string& jwks,
                                       const std::string& top = "") {
    keys_path_ = dir_.Write("jwks.json", jwks);
    auto cfg = Decode(top + "providers: [{issuer_url: \"" + std::string(kIssuer) +
                      "\", audience: kescol, public_keys_file: " + keys_path_ + extra_provider_keys + "}]");
    // EXPECT is used because ASSERT leaves the function with a plain return, which does not
    // compile in one that returns a value.
    EXPECT_OK(cfg);
    EXPECT_OK(confmap::Validate(*cfg));
    auto ext = NewOIDCExtension(*cfg, logger_);
    EXPECT_OK(ext->Start(Context::Background(), nullptr));
    return ext;
  }
  // Reduces a result to one text: empty for accepted, otherwise the error message. This lets
  // tables and polling loops compare it directly.
  std::string Check(OIDCExtension& ext, const extensionauth::Headers& h) {
    auto r = ext.Authenticate(Context::Background(), h);
    return r.ok() ? "" : r.error().Message();
  }

  TempDir dir_;
  std::string keys_path_;
  log::Logger logger_;
  std::shared_ptr<log::ObservedLogs> logs_;
};

// Runs many tokens through one extension whose file holds an RSA, a P-256 and an Ed25519 key, then
// checks what was logged for the refused ones.
TEST_F(KeyFileTest, AuthenticateTable) {
  jose::PKey rsa = josetest::NewKey("RSA");
  // Not in the key set. It signs a token that names the id "r1", so the right id with the wrong
  // key must fail on the signature.
  jose::PKey other = josetest::NewKey("RSA");
  jose::PKey ec = josetest::NewKey("P-256");
  jose::PKey ed = josetest::NewKey("Ed25519");
  auto ext = Start(
      "", josetest::KeySet({josetest::PublicJWK(rsa, "r1"), josetest::PublicJWK(ec, "e1"), josetest::PublicJWK(ed)}));
  const std::string good = josetest::Sign(Claims(), "RS256", rsa, "r1");
  // The signature is just the text "mac". It need not be valid, since the algorithm is refused
  // while the token is parsed, before a key is looked up.
  const std::string hs256 = jose::Base64URLEncode(R"({"alg":"HS256"})") + "." + jose::Base64URLEncode(Claims().dump()) +
                            "." + jose::Base64URLEncode("mac");
  // The trailing dot keeps the three parts with an empty signature. Without it the token would
  // fail for its shape and the algorithm would not be tested.
  const std::string none =
      jose::Base64URLEncode(R"({"alg":"none"})") + "." + jose::Base64URLEncode(Claims().dump()) + ".";
  // The rows follow the stages of Authenticate. "failed to parse the token" comes from reading the
  // issuer, "failed to verify token" from the chosen provider's verifier. The row with a foreign
  // issuer belongs to the second group because a single provider is chosen without a lookup.
  struct Case {
    std::string name;
    extensionauth::Headers headers;
    std::string err;  // empty: accepted; otherwise a prefix of the error
  } cases[] = {
      {"good token", Bearer(good), ""},
      {"header name in lower case", {{"authorization", {"Bearer " + good}}}, ""},
      {"any scheme word", {{"Authorization", {"Token " + good}}}, ""},
      {"PS384", Bearer(josetest::Sign(Claims(), "PS384", rsa, "r1")), ""},
      {"ES256", Bearer(josetest::Sign(Claims(), "ES256", ec, "e1")), ""},
      {"EdDSA without kid", Bearer(josetest::Sign(Claims(), "EdDSA", ed)), ""},
      {"audience in a list", Bearer(josetest::Sign(Claims({{"aud", {"x", "kescol"}}}), "RS256", rsa)), ""},
      {"nbf within the leeway", Bearer(josetest::Sign(Claims({{"nbf", josetest::Now(2min)}}), "RS256", rsa)), ""},
      {"missing header", {{"X-Other", {"Bearer " + good}}}, "authentication didn't succeed"},
      {"empty header", {{"Authorization", {}}}, "authentication didn't succeed"},
      {"two spaces", {{"Authorization", {"Bearer  " + good}}}, "invalid authorization header format"},
      {"no space", {{"Authorization", {good}}}, "invalid authorization header format"},
      {"not a token", Bearer("abc"),
       "failed to parse the token: oidc: malformed jws: compact JWS format must have three parts"},
      {"HS256", Bearer(hs256),
       "failed to parse the token: oidc: malformed jws: unexpected signature algorithm \"HS256\""},
      {"alg none", Bearer(none),
       "failed to parse the token: oidc: malformed jws: unexpected signature algorithm \"none\""},
      {"expired", Bearer(josetest::Sign(Claims({{"exp", josetest::Now(-1min)}}), "RS256", rsa)),
       "failed to verify token: oidc: token is expired"},
      {"no expiry", Bearer(josetest::Sign(Claims({{"exp", nullptr}}), "RS256", rsa)),
       "failed to verify token: oidc: token has no expiry"},
      {"not yet valid", Bearer(josetest::Sign(Claims({{"nbf", josetest::Now(1h)}}), "RS256", rsa)),
       "failed to verify token: oidc: current time "},
      {"wrong audience", Bearer(josetest::Sign(Claims({{"aud", "other"}}), "RS256", rsa)),
       "failed to verify token: oidc: expected audience \"kescol\" got \"other\""},
      {"audience list without it", Bearer(josetest::Sign(Claims({{"aud", {"x", {{"nested", 1}}}}}), "RS256", rsa)),
       "failed to verify token: oidc: expected audience \"kescol\" got [\"x\",?]"},
      {"no audience", Bearer(josetest::Sign(Claims({{"aud", nullptr}}), "RS256", rsa)),
       "failed to verify token: oidc: expected audience \"kescol\" got "},
      {"other issuer, one provider", Bearer(josetest::Sign(Claims({{"iss", "https://evil"}}), "RS256", rsa)),
       "failed to verify token: oidc: id token issued by a different provider, expected \"https://issuer.example.com\" "
       "got \"https://evil\""},
      {"signed by another key", Bearer(josetest::Sign(Claims(), "RS256", other, "r1")),
       "failed to verify token: failed to verify signature: no key of the provider verifies the token"},
      {"kid of another key", Bearer(josetest::Sign(Claims(), "RS256", rsa, "e1")),
       "failed to verify token: failed to verify signature"},
      {"tampered payload",
       Bearer(good.substr(0, good.find('.') + 1) + jose::Base64URLEncode(Claims({{"sub", "mallory"}}).dump()) +
              good.substr(good.rfind('.'))),
       "failed to verify token: failed to verify signature"},
  };
  for (const auto& c : cases) {
    std::string got = Check(*ext, c.headers);
    if (c.err.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      // Only the beginning is compared, because some messages end in text that changes from run to
      // run, such as the current time for a token that is not yet valid.
      EXPECT_EQ(got.substr(0, c.err.size()), c.err) << c.name << ": " << got;
    }
  }
  // Every refusal was logged at warning level with the client address, never with the token.
  auto refusals = logs_->FilterLevelExact(log::Level::kWarn);
  // One warning for each refused row: 2 for the header, 2 for its format, 3 for parsing and 10 for
  // verification. A new row with an error raises this number.
  EXPECT_EQ(refusals.size(), 17u);
  for (const auto& e : refusals) {
    EXPECT_THAT(e.entry.message, HasSubstr("Authentication failed: "));
    bool has_ip = false;
    for (const auto& [k, v] : e.ContextMap()) {
      // The requests use the background context, which carries no client address, and Authenticate
      // then logs "unknown".
      if (k == "client_ip") has_ip = v == log::Value("unknown");
      if (const auto* s = v.Get<std::string>()) {
        // Searches each text field for the signature part of the good token. Several refused rows
        // carry that part, for instance the one with two spaces and the tampered one, so a logged
        // token would be found.
        EXPECT_THAT(*s, ::testing::Not(HasSubstr(good.substr(good.rfind('.') + 1))));
      }
    }
    EXPECT_TRUE(has_ip) << e.entry.message;
  }
  EXPECT_OK(ext->Shutdown(Context::Background()));
}

// Checks what an accepted request carries when both a username claim and a groups claim are
// configured, and how a missing or unsuitable claim is handled.
TEST_F(KeyFileTest, AuthDataAndClaims) {
  jose::PKey rsa = josetest::NewKey("RSA");
  auto ext = Start(", username_claim: email, groups_claim: groups", josetest::KeySet({josetest::PublicJWK(rsa)}));
  // Rows that expect an error leave subject and membership empty, and the loop moves on before
  // reading them. In this JSON notation {{"a", 1}} is an object, because each inner list is a pair
  // beginning with a text, while {"dev", "ops"} is a list of two.
  struct Case {
    std::string name;
    json extra;
    std::string err, subject, membership;
  } cases[] = {
      {"list of strings", {{"email", "a@x"}, {"groups", {"dev", "ops"}}}, "", "a@x", R"(value:["dev","ops"])"},
      {"one string", {{"email", "a@x"}, {"groups", "dev"}}, "", "a@x", R"(value:["dev"])"},
      {"numbers and booleans",
       {{"email", "a@x"}, {"groups", {1000000, 7, 2.5, true}}},
       "",
       "a@x",
       R"(value:["1e+06","7","2.5","true"])"},
      {"an object gives none", {{"email", "a@x"}, {"groups", {{"a", 1}}}}, "", "a@x", "value:[]"},
      {"no username claim",
       {{"groups", {"dev"}}},
       "failed to get subject from claims in the token: username claim from the OIDC configuration not found on the "
       "token returned by the OIDC provider"},
      {"username not a string",
       {{"email", 5}, {"groups", {"dev"}}},
       "failed to get subject from claims in the token: the username returned by the OIDC provider isn't a regular "
       "string"},
      {"no groups claim",
       {{"email", "a@x"}},
       "failed to get groups from claims in the token: groups claim from the OIDC configuration not found on the token "
       "returned by the OIDC provider"},
  };
  for (const auto& c : cases) {
    // The default claims still contain "sub" with "alice". A subject of "a@x" therefore shows that
    // the configured claim is used in its place, and the failing rows show that there is no
    // fallback to "sub".
    const std::string token = josetest::Sign(Claims(c.extra), "RS256", rsa);
    auto r = ext->Authenticate(Context::Background(), Bearer(token));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(r) << c.name;
    auto auth = client::FromContext(*r).Auth;
    ASSERT_TRUE(auth) << c.name;
    EXPECT_EQ(Text(auth->GetAttribute("subject")), c.subject) << c.name;
    EXPECT_EQ(Text(auth->GetAttribute("membership")), c.membership) << c.name;
    // The raw attribute is the token alone, without the scheme word and the space.
    EXPECT_EQ(Text(auth->GetAttribute("raw")), token) << c.name;
    EXPECT_EQ(Text(auth->GetAttribute("claims.email")), "a@x") << c.name;
  }
  // This token adds an object claim, so the kinds of the attributes and the list of names can be
  // checked on one request.
  auto r = ext->Authenticate(
      Context::Background(),
      Bearer(josetest::Sign(Claims({{"email", "a@x"}, {"groups", "g"}, {"org", {{"team", "t"}}}}), "RS256", rsa)));
  ASSERT_OK(r);
  auto auth = client::FromContext(*r).Auth;
  EXPECT_EQ(Text(auth->GetAttribute("claims.org")), R"(value:{"team":"t"})");
  // Claims keep their kinds: integers, doubles, booleans, lists, null as an empty value.
  auto kind = [&](std::string_view name) {
    // The pointer form of any_cast gives null for another type instead of throwing. So "-" means
    // that the attribute is absent or is not a pcommon::Value.
    auto a = auth->GetAttribute(name);
    const auto* v = a ? std::any_cast<pcommon::Value>(&*a) : nullptr;
    return v != nullptr ? std::string(pcommon::String(v->Type())) : std::string("-");
  };
  EXPECT_EQ(kind("claims.exp"), "Int");
  EXPECT_EQ(kind("claims.org"), "Map");
  EXPECT_EQ(kind("membership"), "Slice");
  EXPECT_EQ(kind("claims.email"), "-");  // a text claim is a std::string
  // The name after "claims." is looked up whole, as "org.team". No top-level claim is called that,
  // although org does contain team.
  EXPECT_EQ(Text(auth->GetAttribute("claims.org.team")), "<none>");
  EXPECT_EQ(Text(auth->GetAttribute("claims.missing")), "<none>");
  EXPECT_EQ(Text(auth->GetAttribute("other")), "<none>");
  auto names = auth->GetAttributeNames();
  // Eleven names: the three fixed ones, the five default claims, and the three claims added for
  // this token.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("subject", "membership", "raw", "claims.iss", "claims.aud",
                                                     "claims.sub", "claims.exp", "claims.iat", "claims.email",
                                                     "claims.groups", "claims.org"));
  // The caller's address and metadata are kept.
  client::Info info;
  // Authenticate has to add its result to the information already in the context. If it started
  // from an empty one, the tenant would be lost here.
  info.Metadata = client::NewMetadata({{"tenant", {"t1"}}});
  auto ctx = client::NewContext(Context::Background(), info);
  auto r2 = ext->Authenticate(ctx, Bearer(josetest::Sign(Claims({{"email", "a@x"}, {"groups", "g"}}), "RS256", rsa)));
  ASSERT_OK(r2);
  EXPECT_EQ(client::FromContext(*r2).Metadata.Get("tenant"), std::vector<std::string>{"t1"});
  EXPECT_OK(ext->Shutdown(Context::Background()));
}

// The algorithm stated in a key narrows what the provider accepts. The same RSA key is used twice,
// first marked RS384 and then without a mark.
TEST_F(KeyFileTest, KeyAlgorithmRestrictsTheAccepted) {
  jose::PKey rsa = josetest::NewKey("RSA");
  // The key itself could verify an RS256 signature, so the refusal below comes from the algorithm
  // list that was gathered from the file.
  auto only384 = Start("", josetest::KeySet({josetest::PublicJWK(rsa, "", "RS384")}));
  EXPECT_EQ(Check(*only384, Bearer(josetest::Sign(Claims(), "RS384", rsa))), "");
  EXPECT_THAT(Check(*only384, Bearer(josetest::Sign(Claims(), "RS256", rsa))),
              HasSubstr("unexpected signature algorithm \"RS256\"; expected [RS384]"));
  EXPECT_OK(only384->Shutdown(Context::Background()));
  // This start overwrites the first extension's key file, which is no longer watched after the
  // shutdown above. A key without a stated algorithm admits all six RSA ones.
  auto any = Start("", josetest::KeySet({josetest::PublicJWK(rsa)}));
  for (const std::string alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
    EXPECT_EQ(Check(*any, Bearer(josetest::Sign(Claims(), alg, rsa))), "") << alg;
  }
  EXPECT_OK(any->Shutdown(Context::Background()));
}

// Follows one key file through a rewrite and a deletion while the extension keeps running.
TEST_F(KeyFileTest, WatchedKeyFile) {
  jose::PKey old_key = josetest::NewKey("RSA");
  jose::PKey new_key = josetest::NewKey("P-384");
  auto ext = Start("", josetest::KeySet({josetest::PublicJWK(old_key)}));
  const std::string new_token = josetest::Sign(Claims(), "ES384", new_key);
  // The file holds only an RSA key, so ES384 is not in the algorithm list and the token fails
  // before its signature matters. Passing later needs both the new key and the recomputed list.
  EXPECT_THAT(Check(*ext, Bearer(new_token)), HasSubstr("unexpected signature algorithm"));
  // A rewrite with a new key makes its tokens pass.
  dir_.Write("jwks.json", josetest::KeySet({josetest::PublicJWK(new_key)}));
  auto until = std::chrono::steady_clock::now() + 5s;
  // The reload happens on the watch thread at a time the test cannot know. The loop ends as soon
  // as the token passes, and the 5 s are only the limit for a failing run.
  while (Check(*ext, Bearer(new_token)) != "" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Check(*ext, Bearer(new_token)), "");
  // Deleting the file keeps the last keys and logs the failure.
  std::remove(keys_path_.c_str());
  until = std::chrono::steady_clock::now() + 5s;
  // A failed reload does not change what is accepted, so the log entry is the only sign that the
  // deletion was noticed. Checking the token without this wait could pass before the event was
  // handled.
  while (logs_->FilterMessage("failed to reload JWKS file").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(logs_->FilterMessage("failed to reload JWKS file").empty());
  EXPECT_EQ(logs_->FilterMessage("failed to reload JWKS file").front().entry.level, log::Level::kError);
  // The keys from the rewrite are still in use although the file is gone.
  EXPECT_EQ(Check(*ext, Bearer(new_token)), "");
  EXPECT_OK(ext->Shutdown(Context::Background()));
  // A second shutdown finds no thread to join and must succeed too.
  EXPECT_OK(ext->Shutdown(Context::Background()));
}

// With two providers the token's issuer chooses the verifier. The keys are of different types, so
// a token checked by the wrong provider cannot pass.
TEST(ProvidersTest, ChoiceByIssuer) {
  TempDir dir;
  jose::PKey a = josetest::NewKey("RSA");
  jose::PKey b = josetest::NewKey("Ed25519");
  std::string fa = dir.Write("a.json", josetest::KeySet({josetest::PublicJWK(a)}));
  std::string fb = dir.Write("b.json", josetest::KeySet({josetest::PublicJWK(b)}));
  // The two providers differ in more than the key: the first requires audience "kescol", the
  // second ignores the audience. The tokens below can tell from this whose settings were applied.
  auto cfg =
      Decode("attribute: X-Token\nproviders: [{issuer_url: https://a, audience: kescol, public_keys_file: " + fa +
             "}, {issuer_url: https://b, ignore_audience: true, public_keys_file: " + fb + "}]");
  ASSERT_OK(cfg);
  auto ext = NewOIDCExtension(*cfg, log::Logger());
  ASSERT_OK(ext->Start(Context::Background(), nullptr));
  auto check = [&](const std::string& token) {
    // The request spells the header "x-token" while the configuration says "X-Token", so a custom
    // attribute is matched without regard to case as well.
    auto r = ext->Authenticate(Context::Background(), {{"x-token", {"Bearer " + token}}});
    return r.ok() ? std::string() : r.error().Message();
  };
  EXPECT_EQ(check(josetest::Sign(Claims({{"iss", "https://a"}}), "RS256", a)), "");
  // An audience that the first provider would refuse passes here.
  EXPECT_EQ(check(josetest::Sign(Claims({{"iss", "https://b"}, {"aud", "anything"}}), "EdDSA", b)), "");
  // Provider a's key does not verify for provider b.
  EXPECT_THAT(check(josetest::Sign(Claims({{"iss", "https://b"}}), "RS256", a)), HasSubstr("failed to verify token: "));
  // Refused while looking up the provider. The signature is valid for the first provider's key but
  // is not reached.
  EXPECT_EQ(check(josetest::Sign(Claims({{"iss", "https://c"}}), "RS256", a)),
            "failed to resolve OIDC provider for the issuer \"https://c\": no OIDC provider configured for the issuer "
            "\"https://c\"");
  EXPECT_OK(ext->Shutdown(Context::Background()));

  // Without providers nothing is accepted.
  auto none = NewOIDCExtension(Config{}, log::Logger());
  // Starting without providers succeeds; it is each request that is refused, because the lookup in
  // an empty map finds nothing.
  ASSERT_OK(none->Start(Context::Background(), nullptr));
  auto r = none->Authenticate(Context::Background(), Bearer(josetest::Sign(Claims(), "RS256", a)));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("no OIDC provider configured for the issuer"));

  // One provider with ignore_issuer accepts another issuer's tokens.
  auto lenient = NewOIDCExtension(
      *Decode("providers: [{issuer_url: https://a, audience: kescol, ignore_issuer: true, public_keys_file: " + fa +
              "}]"),
      log::Logger());
  // Two rules work together for this: a single provider is chosen without comparing the issuer,
  // and ignore_issuer switches off the comparison in the verifier.
  ASSERT_OK(lenient->Start(Context::Background(), nullptr));
  EXPECT_OK(
      lenient->Authenticate(Context::Background(), Bearer(josetest::Sign(Claims({{"iss", "https://z"}}), "RS256", a))));
  EXPECT_OK(lenient->Shutdown(Context::Background()));
}

// Fixes the text form of list elements, since group names derived from numbers depend on it. A
// null element is not skipped but becomes the group "<nil>".
TEST(GroupsOfTest, DefaultTextForms) {
  EXPECT_EQ(GroupsOf(json("g")), std::vector<std::string>{"g"});
  EXPECT_EQ(GroupsOf(json::parse(R"([1e6, 123456, 0.000001, false, null, "x"])")),
            (std::vector<std::string>{"1e+06", "123456", "1e-06", "false", "<nil>", "x"}));
  // A number on its own is neither a text nor a list, so it gives no group; inside a list it would
  // give "5".
  EXPECT_TRUE(GroupsOf(json(5)).empty());
}

// An OpenID Connect provider on 127.0.0.1: discovery document and key set.
class Provider {
 public:
  // The handlers keep a pointer to this object, so it has to stay in place while the server runs.
  // With tls set, the URLs use the secure scheme and must match a cfg that has TLS configured.
  explicit Provider(confighttp::ServerConfig cfg = confighttp::NewDefaultServerConfig(), bool tls = false) {
    auto mux = std::make_shared<confighttp::ServeMux>();
    mux->HandleFunc("/.well-known/openid-configuration", [this](confighttp::ResponseWriter& w, confighttp::Request&) {
      // Handlers run on the server's threads while the test changes documents and reads counters,
      // so both sides take the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      ++discovery_calls;
      (void)w.Write(discovery.dump());
    });
    mux->HandleFunc("/keys", [this](confighttp::ResponseWriter& w, confighttp::Request&) {
      std::lock_guard<std::mutex> lock(mu_);
      ++key_calls;
      (void)w.Write(jwks);
    });
    // The server starts first because its address is part of the issuer and of the key set's URL,
    // which go into the discovery document.
    served = confighttp::testutil::Served::Start(cfg, mux);
    issuer = served->URL("", tls);
    discovery = {{"issuer", issuer},
                 {"jwks_uri", served->URL("/keys", tls)},
                 {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
  }
  // Changes what the next fetch returns. A verifier that already holds a set does not notice until
  // it fetches again.
  void SetKeys(std::string k) {
    std::lock_guard<std::mutex> lock(mu_);
    jwks = std::move(k);
  }
  void SetDiscovery(json d) {
    std::lock_guard<std::mutex> lock(mu_);
    discovery = std::move(d);
  }
  // Counts requests for the key set; the tests use it to tell a cached set from a fetched one.
  int KeyCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return key_calls;
  }

  std::unique_ptr<confighttp::testutil::Served> served;
  std::string issuer;
  json discovery;
  std::string jwks = R"({"keys":[]})";
  int discovery_calls = 0, key_calls = 0;

 private:
  std::mutex mu_;
};

// Goes through discovery with a provider that publishes three keys but advertises only RS256 and
// ES256, then replaces the keys within the refetch interval.
TEST(DiscoveryTest, RemoteProvider) {
  Provider p;
  jose::PKey rsa = josetest::NewKey("RSA");
  jose::PKey ec = josetest::NewKey("P-256");
  jose::PKey ed = josetest::NewKey("Ed25519");
  p.SetKeys(
      josetest::KeySet({josetest::PublicJWK(rsa, "r1"), josetest::PublicJWK(ec, "e1"), josetest::PublicJWK(ed, "d1")}));
  auto ext = NewOIDCExtension(*Decode("issuer_url: " + p.issuer + "\naudience: kescol"), log::Logger());
  ASSERT_OK(ext->Start(Context::Background(), nullptr));
  EXPECT_EQ(p.KeyCalls(), 0);  // keys are fetched on first use
  auto check = [&](const std::string& token) {
    auto r = ext->Authenticate(Context::Background(), Bearer(token));
    return r.ok() ? std::string() : r.error().Message();
  };
  // The first token makes the key set be fetched; the ES256 one below is verified from the same
  // set.
  EXPECT_EQ(check(josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", rsa, "r1")), "");
  EXPECT_EQ(check(josetest::Sign(Claims({{"iss", p.issuer}}), "ES256", ec, "e1")), "");
  // Only the advertised algorithms are accepted.
  EXPECT_THAT(check(josetest::Sign(Claims({{"iss", p.issuer}}), "EdDSA", ed, "d1")),
              HasSubstr("unexpected signature algorithm \"EdDSA\"; expected [RS256 ES256]"));
  // One fetch for three tokens: the first caused it, the second used the cached set, and the EdDSA
  // one was refused by its algorithm.
  EXPECT_EQ(p.KeyCalls(), 1);
  // A token naming an unknown key may fetch the set again only once per interval: within the
  // interval of the first fetch nothing is fetched.
  jose::PKey rotated = josetest::NewKey("RSA");
  p.SetKeys(josetest::KeySet({josetest::PublicJWK(rotated, "r2")}));
  EXPECT_THAT(check(josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", rotated, "r2")),
              HasSubstr("failed to verify signature"));
  EXPECT_THAT(check(josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", rotated, "r2")),
              HasSubstr("failed to verify signature"));
  // Still the first fetch. The interval is 10 s and this test takes far less, so the new key stays
  // unknown even though the server already offers it.
  EXPECT_EQ(p.KeyCalls(), 1);
  EXPECT_OK(ext->Shutdown(Context::Background()));
}

// Uses an interval of zero, so each token with an unknown key id may fetch at once and rotation
// can be tested without waiting.
TEST(DiscoveryTest, KeyRotationRefetchesTheSet) {
  Provider p;
  jose::PKey k1 = josetest::NewKey("RSA");
  jose::PKey k2 = josetest::NewKey("RSA");
  p.SetKeys(josetest::KeySet({josetest::PublicJWK(k1, "k1")}));
  auto client = confighttp::NewDefaultClientConfig().ToClient(Context::Background(), nullptr, {});
  ASSERT_OK(client);
  // The verifier is built directly because the extension does not offer a way to set the interval.
  // It expects audience "kescol", accepts RS256 only and skips neither the audience nor the issuer
  // check.
  IDTokenVerifier v(p.issuer, {"kescol", {"RS256"}, false, false}, NewRemoteKeySet(*client, p.issuer + "/keys", 0s));
  EXPECT_OK(v.Verify(Context::Background(), josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", k1, "k1")));
  p.SetKeys(josetest::KeySet({josetest::PublicJWK(k2, "k2")}));
  EXPECT_OK(v.Verify(Context::Background(), josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", k2, "k2")));
  // One fetch for the first token and one for "k2", which the cached set did not hold.
  EXPECT_EQ(p.KeyCalls(), 2);
  // A set that cannot be fetched fails verification.
  p.SetKeys("not json");
  // "k1" left the set at the rotation, so this token asks for a fetch and meets the broken
  // document. The fetch failure itself is reported, not a missing key.
  auto r = v.Verify(Context::Background(), josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", k1, "k1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to verify signature: fetching keys: invalid JSON");
}

// Only a key id the set does not hold asks for the set again, and not more often than the
// interval (10 s in the extension; shorter here), however many such tokens come.
TEST(DiscoveryTest, UnknownKeyIDRefetchesAtMostOncePerInterval) {
  // Short enough to wait out, long enough for the checks that must fall within one interval. The
  // sleeps below add 100 ms so that the interval has surely passed.
  constexpr auto kInterval = 500ms;
  Provider p;
  jose::PKey k1 = josetest::NewKey("RSA");
  jose::PKey k2 = josetest::NewKey("RSA");
  jose::PKey k3 = josetest::NewKey("RSA");
  p.SetKeys(josetest::KeySet({josetest::PublicJWK(k1, "k1")}));
  auto client = confighttp::NewDefaultClientConfig().ToClient(Context::Background(), nullptr, {});
  ASSERT_OK(client);
  IDTokenVerifier v(p.issuer, {"kescol", {"RS256"}, false, false},
                    NewRemoteKeySet(*client, p.issuer + "/keys", kInterval));
  // The key and the id are chosen separately, so a token can name a key that did not sign it:
  // token(k2, "k1").
  auto token = [&](const jose::PKey& k, const std::string& kid) {
    return josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", k, kid);
  };
  EXPECT_OK(v.Verify(Context::Background(), token(k1, "k1")));
  EXPECT_EQ(p.KeyCalls(), 1);

  // After this wait a refetch would be allowed. That no fetch follows is therefore due to the
  // known key id and not to the interval.
  std::this_thread::sleep_for(kInterval + 100ms);
  // A known key id with a signature of another key: refused, no fetch.
  EXPECT_FALSE(v.Verify(Context::Background(), token(k2, "k1")).ok());
  EXPECT_EQ(p.KeyCalls(), 1);

  // A new key id: one fetch finds the added key.
  p.SetKeys(josetest::KeySet({josetest::PublicJWK(k1, "k1"), josetest::PublicJWK(k2, "k2")}));
  // The set was fetched more than 500 ms ago and does not hold "k2", so both conditions for a
  // fetch are met. This fetch begins a new interval.
  EXPECT_OK(v.Verify(Context::Background(), token(k2, "k2")));
  EXPECT_EQ(p.KeyCalls(), 2);
  // Unknown ids within the interval: no fetch at all.
  for (int i = 0; i < 20; ++i) {
    // Each token has a different id, from "k3-0" to "k3-19", so the limit has to hold across ids
    // and not just for a repeated one.
    auto r = v.Verify(Context::Background(), token(k3, "k3-" + std::to_string(i)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "failed to verify signature: no key of the provider verifies the token");
  }
  EXPECT_EQ(p.KeyCalls(), 2);
  std::this_thread::sleep_for(kInterval + 100ms);
  EXPECT_FALSE(v.Verify(Context::Background(), token(k3, "k3")).ok());
  // Once the interval is over, one more unknown id gets one more fetch. The token still fails,
  // since the server does not have that key either.
  EXPECT_EQ(p.KeyCalls(), 3);
  // Ties the description of the extension's interval to the constant at compile time, so changing
  // one without the other stops the build.
  static_assert(kMinRefreshInterval == 10s);
}

// Incoming tokens are bounded: their size, and the nesting of their header's and claims' JSON.
TEST(VerifierTest, TokenSizeAndNestingLimits) {
  jose::PKey rsa = josetest::NewKey("RSA");
  // A static key set is enough here, as the limits concern the token and no server takes part.
  IDTokenVerifier v(std::string(kIssuer), {"kescol", {"RS256"}, false, false},
                    NewStaticKeySet(*ParseKeys(josetest::KeySet({josetest::PublicJWK(rsa)}))));
  // Wraps a text in that many lists: nested(2) is [["x"]]. json::array is spelled out so that the
  // value is wrapped and not merely copied.
  auto nested = [](int depth) {
    json j = "x";
    for (int i = 0; i < depth; ++i) j = json::array({j});
    return j;
  };
  // The claims object is a level of its own: 31 lists inside it make 32 levels and pass, 32 lists
  // make 33 and fail. The row of 40000 opening brackets is not even complete JSON, so its message
  // shows that the depth is checked before parsing. In the last row 65536 characters grow beyond
  // 87000 in base64url.
  struct Case {
    std::string name, token, err;
  } cases[] = {
      {"claims nested 31 deep", josetest::Sign(Claims({{"deep", nested(31)}}), "RS256", rsa), ""},
      {"claims nested 32 deep", josetest::Sign(Claims({{"deep", nested(32)}}), "RS256", rsa),
       "oidc: failed to unmarshal claims: JSON nested deeper than 32 levels"},
      {"claims nested 40000 deep",
       "eyJhbGciOiJSUzI1NiJ9." + jose::Base64URLEncode(std::string(40000, '[')) + ".c2ln",
       "oidc: failed to unmarshal claims: JSON nested deeper than 32 levels"},
      {"brackets inside texts do not count", josetest::Sign(Claims({{"t", std::string(1000, '[')}}), "RS256", rsa),
       ""},
      {"header nested too deep",
       jose::Base64URLEncode(R"({"alg":"RS256","x":)" + nested(40).dump() + "}") + ".e30.c2ln",
       "oidc: malformed jws: invalid header: JSON nested deeper than 32 levels"},
      {"token of 64 KiB and more", josetest::Sign(Claims({{"pad", std::string(64 * 1024, 'a')}}), "RS256", rsa),
       "oidc: malformed jws: compact JWS of "},
  };
  // Rows that expect success also have a valid signature, so a limit that is too strict shows up
  // as a failure here.
  for (const auto& c : cases) {
    auto r = v.Verify(Context::Background(), c.token);
    if (c.err.empty()) {
      EXPECT_OK(r) << c.name << ": " << (r.ok() ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.err)) << c.name;
    }
  }
  // Key sets are bounded the same way.
  auto keys = ParseKeys(R"({"keys":[)" + nested(40).dump() + "]}");
  // The set's object and its "keys" list count as well: 40 lists inside them make 42 levels.
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Message(), "JSON nested deeper than 32 levels");
}

// Each row makes Start fail at another point and compares the whole message, including the prefix
// that Start adds and the name of the provider or file.
TEST(DiscoveryTest, StartFailures) {
  Provider p;
  TempDir dir;
  // Three CA files for three stages of loading: one with no content, one without a PEM block, and
  // one with a proper PEM block whose bytes are not a certificate.
  std::string empty = dir.Write("empty.pem", "");
  std::string garbage = dir.Write("garbage.pem", "not a certificate");
  std::string bad_der = dir.Write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Rows without a discovery value leave it null and keep the server's current document. The last
  // row shows that the second provider is tried although the first has failed.
  struct Case {
    std::string name, yaml, err;
    json discovery;
  } cases[] = {
      {"issuer mismatch",
       "issuer_url: " + p.issuer + "\naudience: a",
       "failed to get configuration from at least one configured auth server: failed to create OIDC provider for \"" +
           p.issuer + "\": oidc: issuer did not match the issuer returned by provider, expected \"" + p.issuer +
           "\" got \"https://elsewhere\"",
       {{"issuer", "https://elsewhere"}, {"jwks_uri", "x"}}},
      {"no discovery document", "issuer_url: " + p.issuer + "/nothing\naudience: a",
       "failed to get configuration from at least one configured auth server: failed to create OIDC provider for \"" +
           p.issuer + "/nothing\": oidc: discovery failed: 404 Not Found"},
      {"CA file missing", "issuer_url: " + p.issuer + "\naudience: a\nissuer_ca_path: " + dir.Path("none"),
       "failed to get configuration from at least one configured auth server: could not read the CA file \"" +
           dir.Path("none") + "\": open " + dir.Path("none") + ": No such file or directory"},
      {"CA file empty", "issuer_url: " + p.issuer + "\naudience: a\nissuer_ca_path: " + empty,
       "failed to get configuration from at least one configured auth server: could not read the CA file \"" + empty +
           "\": empty file"},
      {"CA file not PEM", "issuer_url: " + p.issuer + "\naudience: a\nissuer_ca_path: " + garbage,
       "failed to get configuration from at least one configured auth server: cannot decode the contents of the CA "
       "file \"" +
           garbage + "\""},
      {"CA certificate malformed", "issuer_url: " + p.issuer + "\naudience: a\nissuer_ca_path: " + bad_der,
       "failed to get configuration from at least one configured auth server: x509: malformed certificate"},
      {"two failing providers",
       "providers: [{issuer_url: " + p.issuer + "/x, audience: a}, {issuer_url: " + p.issuer + "/y, audience: a}]",
       "failed to get configuration from at least one configured auth server: failed to create OIDC provider for \"" +
           p.issuer + "/x\": oidc: discovery failed: 404 Not Found; failed to create OIDC provider for \"" + p.issuer +
           "/y\": oidc: discovery failed: 404 Not Found"},
  };
  for (const auto& c : cases) {
    // The document from the first row stays in place for the later ones. That does not affect
    // them: they fail on the CA file before discovery, or ask for a path that the server does not
    // serve.
    if (!c.discovery.is_null()) p.SetDiscovery(c.discovery);
    auto ext = NewOIDCExtension(*Decode(c.yaml), log::Logger());
    // No shutdown follows: the failure comes before the watch thread is started, so there is
    // nothing to stop.
    Error err = ext->Start(Context::Background(), nullptr);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

// Runs discovery and the key fetch over TLS with a certificate issued by a test CA, once with
// issuer_ca_path and once without.
TEST(DiscoveryTest, ProviderOverTLSWithItsCA) {
  confighttp::testutil::PKI pki;
  // Without the certificates the server cannot start, so the test ends here with the reason.
  ASSERT_TRUE(pki.ok()) << "openssl is needed to make the test certificates";
  confighttp::ServerConfig scfg = confighttp::NewDefaultServerConfig();
  configtls::ServerConfig tls = configtls::NewDefaultServerConfig();
  tls.Config.CertFile = pki.Path("server.crt");
  tls.Config.KeyFile = pki.Path("server.key");
  scfg.TLS = configoptional::Optional<configtls::ServerConfig>::Some(tls);
  // The flag must agree with scfg: it makes the issuer and the key set's URL use the secure scheme
  // that the server now speaks.
  Provider p(scfg, /*tls=*/true);
  jose::PKey rsa = josetest::NewKey("RSA");
  p.SetKeys(josetest::KeySet({josetest::PublicJWK(rsa)}));
  auto ext = NewOIDCExtension(
      *Decode("issuer_url: " + p.issuer + "\naudience: kescol\nissuer_ca_path: " + pki.Path("ca.crt")), log::Logger());
  // A successful start already proves the CA for discovery; the token below proves it for the
  // fetch of the keys.
  ASSERT_OK(ext->Start(Context::Background(), nullptr));
  EXPECT_OK(
      ext->Authenticate(Context::Background(), Bearer(josetest::Sign(Claims({{"iss", p.issuer}}), "RS256", rsa))));
  EXPECT_OK(ext->Shutdown(Context::Background()));
  // Without the CA the provider's certificate is not trusted.
  auto untrusted = NewOIDCExtension(*Decode("issuer_url: " + p.issuer + "\naudience: kescol"), log::Logger());
  // Fails at discovery, before any token is seen. The end of the message comes from the TLS
  // library, so only the part that names the provider is compared.
  Error err = untrusted->Start(Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to create OIDC provider for \"" + p.issuer + "\": "));
}

// The authenticator on a real HTTP server, called by curl: the handler sees the subject.
TEST(EndToEndTest, ReceiverOverHTTP) {
  // Covers the path that calling Authenticate directly leaves out: the server reads the headers,
  // asks the extension, and turns a refusal into status 401.
  TempDir dir;
  jose::PKey rsa = josetest::NewKey("RSA");
  std::string keys = dir.Write("jwks.json", josetest::KeySet({josetest::PublicJWK(rsa)}));
  auto ext = NewOIDCExtension(*Decode("providers: [{issuer_url: \"" + std::string(kIssuer) +
                                      "\", audience: kescol, groups_claim: groups, public_keys_file: " + keys + "}]"),
                              log::Logger());
  ASSERT_OK(ext->Start(Context::Background(), nullptr));
  // The server finds the extension by its id, so the key here and AuthenticatorID below must be
  // the same.
  confighttp::Extensions exts{{component::MustNewID("oidc"), ext}};
  confighttp::ServerConfig scfg = confighttp::NewDefaultServerConfig();
  confighttp::AuthConfig ac;
  ac.Config.AuthenticatorID = component::MustNewID("oidc");
  scfg.Auth = configoptional::Optional<confighttp::AuthConfig>::Some(ac);
  auto served = confighttp::testutil::Served::Start(
      scfg, confighttp::NewHandlerFunc([](confighttp::ResponseWriter& w, confighttp::Request& r) {
        // The handler answers with what the authenticator attached. A body of "none" would mean
        // that the request got through without authentication data.
        auto auth = client::FromContext(r.ctx).Auth;
        (void)w.Write(auth ? Text(auth->GetAttribute("subject")) + " " + Text(auth->GetAttribute("membership"))
                           : "none");
      }),
      &exts);
  ASSERT_TRUE(served);
  // For refused requests the error message itself is the response body. The expired token also has
  // a groups claim, so the expiry is the only reason to refuse it.
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"good token",
       {"Authorization: Bearer " + josetest::Sign(Claims({{"groups", {"a", "b"}}}), "RS256", rsa)},
       200,
       "alice value:[\"a\",\"b\"]"},
      {"expired token",
       {"Authorization: Bearer " +
        josetest::Sign(Claims({{"exp", josetest::Now(-1h)}, {"groups", "a"}}), "RS256", rsa)},
       401,
       "failed to verify token: oidc: token is expired"},
      {"no header", {}, 401, "authentication didn't succeed\n"},
  };
  for (const auto& c : cases) {
    auto r = confighttp::testutil::Do({"POST", served->URL("/v1/traces"), c.headers, "{}"});
    // A failed connection is told apart from a refusal: without a response the status says
    // nothing, so the test stops.
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.name;
  }
  EXPECT_OK(ext->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace kes::oidcauthextension

/*
 * Tests the authenticator from its configuration up to real HTTP traffic. Most tests build it from
 * a YAML text through New, then either pass header maps to Authenticate through Check or look at
 * what the client side adds to a request. The file tests give each test its own temporary
 * directory, because the watch thread reads a real file there. The last test puts one
 * authenticator behind an HTTP server and an HTTP client at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collection/extension/bearertokenauthextension/bearer_token_auth.h"
#include "collection/extension/bearertokenauthextension/config.h"
#include "collection/extension/bearertokenauthextension/factory.h"
#include "core/config/confighttp/client.h"
#include "core/config/confighttp/testutil_test.h"
#include "core/confmap/confmap.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::bearertokenauthextension {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Unmarshals over the defaults, so keys absent from the YAML keep values such as the header
// "Authorization" and the scheme "Bearer". It doesn't validate; tests that need that call Validate
// themselves.
Result<Config> Decode(const std::string& yaml) {
  Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error err = conf.Unmarshal(cfg)) return err;
  return cfg;
}

// A YAML text that doesn't decode is recorded as a failure, and the test goes on with an empty
// Config, because EXPECT_OK doesn't stop it and dereferencing a failed result must be avoided.
std::shared_ptr<BearerTokenAuth> New(const std::string& yaml, log::Logger logger = log::Logger()) {
  auto cfg = Decode(yaml);
  EXPECT_OK(cfg) << yaml;
  return NewBearerTokenAuth(cfg.ok() ? *cfg : Config{}, std::move(logger));
}

// The result of authenticating one Authorization-like header: "" for success, else the error.
std::string Check(BearerTokenAuth& auth, const extensionauth::Headers& headers) {
  auto r = auth.Authenticate(Context::Background(), headers);
  return r.ok() ? "" : r.error().Message();
}

// Must equal the error text in Authenticate letter for letter: Check's result is compared with it
// as a whole, and the end-to-end test expects it in the response body.
constexpr const char* kMismatch = "provided authorization does not match expected scheme or token";

TEST(FactoryTest, TypeDefaultsAndValidation) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "bearertokenauth");
  EXPECT_EQ(f->Stability(), component::StabilityLevelBeta);
  // Keeps the default configuration alive for the checks below, since def is only a reference into
  // it.
  const component::ConfigPtr def_ptr = f->CreateDefaultConfig();
  const Config& def = confmap::ConfigAs<Config>(*def_ptr);
  EXPECT_EQ(def.Header, "Authorization");
  EXPECT_EQ(def.Scheme, "Bearer");
  EXPECT_TRUE(def.BearerToken.empty());
  EXPECT_TRUE(def.Tokens.empty());
  EXPECT_TRUE(def.Filename.empty());

  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{}", "no bearer token provided"},
      {"token: abc", ""},
      {"tokens: [a, b]", ""},
      {"filename: /tmp/x", ""},
      {"token: abc\ntokens: [a]", "either tokens or token should be provided, not both"},
      {"token: abc\nfilename: /tmp/x", ""},
      {"tokens: [a]\nfilename: /tmp/x", ""},
  };
  for (const auto& c : cases) {
    // Decoding has to succeed even for the rejected cases: an absent token, or both token and
    // tokens, is reported by Validate and not by the YAML step.
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.yaml;
    Error err = confmap::Validate(*cfg);
    if (c.err.empty()) {
      EXPECT_OK(err) << c.yaml;
    } else {
      ASSERT_TRUE(err) << c.yaml;
      EXPECT_THAT(err.Message(), HasSubstr(c.err)) << c.yaml;
    }
  }
  // A key that Config doesn't know is already refused while unmarshalling, before validation.
  EXPECT_FALSE(Decode("unknown: 1").ok());
  // The token never prints.
  auto enc = confmap::Encode(*Decode("token: s3cret"));
  ASSERT_OK(enc);
  EXPECT_EQ(enc->AsMap().at("token").AsString(), "[REDACTED]");
}

// Start is never called here: the constructor already fills the list for token and tokens. The
// cases with a space show how the two differ: token "abc def" is cut to its first word, so "Bearer
// abc" is accepted, while the same text under tokens stays whole and needs "Bearer abc def". In
// the two-line case YAML turns the escape into a line feed, which gives the tokens "one" and
// "two".
TEST(AuthenticateTest, Table) {
  struct Case {
    std::string name, yaml;
    extensionauth::Headers headers;
    std::string err;  // empty: accepted
  } cases[] = {
      {"scheme and token", "token: abc", {{"Authorization", {"Bearer abc"}}}, ""},
      {"scheme in lower case", "token: abc", {{"Authorization", {"bearer abc"}}}, kMismatch},
      {"two spaces", "token: abc", {{"Authorization", {"Bearer  abc"}}}, kMismatch},
      {"token only", "token: abc", {{"Authorization", {"abc"}}}, kMismatch},
      {"wrong token", "token: abc", {{"Authorization", {"Bearer abd"}}}, kMismatch},
      {"longer token", "token: abc", {{"Authorization", {"Bearer abcd"}}}, kMismatch},
      {"missing header",
       "token: abc",
       {{"X-Other", {"Bearer abc"}}},
       "missing or empty authorization header: Authorization"},
      {"header without values",
       "token: abc",
       {{"Authorization", {}}},
       "missing or empty authorization header: Authorization"},
      {"gRPC metadata in lower case", "token: abc", {{"authorization", {"Bearer abc"}}}, ""},
      {"only the first value counts", "token: abc", {{"Authorization", {"Bearer x", "Bearer abc"}}}, kMismatch},
      {"first of several values", "token: abc", {{"Authorization", {"Bearer abc", "Bearer x"}}}, ""},
      {"empty scheme: bare token", "token: abc\nscheme: \"\"", {{"Authorization", {"abc"}}}, ""},
      {"empty scheme refuses the scheme", "token: abc\nscheme: \"\"", {{"Authorization", {"Bearer abc"}}}, kMismatch},
      {"custom header and scheme", "token: k1\nheader: x-api-key\nscheme: Key", {{"X-Api-Key", {"Key k1"}}}, ""},
      {"custom header missing",
       "token: k1\nheader: X-Api-Key",
       {{"Authorization", {"Bearer k1"}}},
       "missing or empty authorization header: X-Api-Key"},
      {"any of several tokens", "tokens: [t1, t2, t3]", {{"Authorization", {"Bearer t3"}}}, ""},
      {"none of several tokens", "tokens: [t1, t2, t3]", {{"Authorization", {"Bearer t4"}}}, kMismatch},
      {"inline token with a space: first word", "token: \"abc def\"", {{"Authorization", {"Bearer abc"}}}, ""},
      {"inline token with a space: not whole",
       "token: \"abc def\"",
       {{"Authorization", {"Bearer abc def"}}},
       kMismatch},
      {"tokens entry with a space: whole", "tokens: [\"abc def\"]", {{"Authorization", {"Bearer abc def"}}}, ""},
      {"inline token of two lines", "token: \"one\\ntwo\"", {{"Authorization", {"Bearer two"}}}, ""},
  };
  for (const auto& c : cases) {
    auto auth = New(c.yaml);
    EXPECT_EQ(Check(*auth, c.headers), c.err) << c.name;
  }
}

TEST(TokensOfTest, Lines) {
  // Line by line: "a"; "b extra" with its carriage return dropped, giving "b"; an empty line,
  // skipped; "  c  ", giving "c"; and a lone carriage return, which leaves nothing and is skipped.
  EXPECT_EQ(TokensOf("a\nb extra\r\n\n  c  \n\r\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(TokensOf(""), std::vector<std::string>{});
  // One byte over the limit of 65536, so reading stops at this line: "a" is kept, and "b" behind
  // it is never reached.
  std::string long_line(64 * 1024 + 1, 'x');
  EXPECT_EQ(TokensOf("a\n" + long_line + "\nb"), std::vector<std::string>{"a"});
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/kes-bearer-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path() const { return dir_ + "/tokens"; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the text is written out before the caller goes on.
  void Write(const std::string& s) const { std::ofstream(Path(), std::ios::trunc) << s; }
  std::string dir_;
};

TEST_F(FileTest, TokensFromAWatchedFile) {
  // Only the first word of a line is a token: the first line gives "one", and "first-line-rest"
  // must be refused further down.
  Write("one first-line-rest\ntwo\nthree\n");
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  auto auth = New("filename: " + Path() + "\ntoken: ignored", log::Logger(core));
  EXPECT_EQ(logs->FilterMessage("a filename is specified. Configured token(s) is ignored!").size(), 1u);
  // Before Start nothing is accepted and the client side sends an empty value.
  EXPECT_EQ(Check(*auth, {{"Authorization", {"Bearer one"}}}), kMismatch);
  auto creds = auth->PerRPCCredentials();
  ASSERT_OK(creds);
  EXPECT_EQ((*creds)->GetRequestMetadata(Context::Background(), "")->at("authorization"), "");

  // Start reads the file and runs the change callback on this thread before it returns, so the
  // tokens can be checked at once, without polling.
  ASSERT_OK(auth->Start(Context::Background(), nullptr));
  for (std::string t : {"one", "two", "three"}) EXPECT_EQ(Check(*auth, {{"Authorization", {"Bearer " + t}}}), "") << t;
  EXPECT_EQ(Check(*auth, {{"Authorization", {"Bearer ignored"}}}), kMismatch);
  EXPECT_EQ(Check(*auth, {{"Authorization", {"Bearer first-line-rest"}}}), kMismatch);
  auto refresh = logs->FilterMessage("refresh token");
  // Exactly one refresh is expected so far: the constructor fills the list directly, without the
  // callback that logs this message.
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].ContextMap().front().first, "filename");

  // A rewrite replaces the accepted set.
  Write("four\n");
  // The watch thread notices the rewrite at some later moment, so the check is repeated every 10
  // ms for up to 5 seconds. Running out of time isn't reported by the loop itself but by the
  // expectation after it.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (Check(*auth, {{"Authorization", {"Bearer four"}}}) != "" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Check(*auth, {{"Authorization", {"Bearer four"}}}), "");
  // Set stores a new list instead of adding to the old one, so the tokens of the first version
  // stop working together.
  EXPECT_EQ(Check(*auth, {{"Authorization", {"Bearer one"}}}), kMismatch);
  EXPECT_OK(auth->Shutdown(Context::Background()));
  // No log entry carries a token.
  for (const auto& e : logs->All()) {
    for (const auto& [k, v] : e.ContextMap()) {
      // Get yields a null pointer when the field holds another type, so only string fields are
      // searched.
      if (const auto* s = v.Get<std::string>()) {
        EXPECT_THAT(*s, ::testing::Not(HasSubstr("four")));
      }
    }
  }
}

// Four threads authenticate and fetch client metadata while the main thread rewrites the file, to
// show that readers see either a whole old list or a whole new one.
TEST_F(FileTest, ConcurrentChecksWhileTheFileRotates) {
  Write("t0\n");
  auto auth = New("filename: " + Path());
  ASSERT_OK(auth->Start(Context::Background(), nullptr));
  std::atomic<bool> stop{false};
  // Counts unexpected answers from all checker threads; it is compared with zero once, after they
  // have been joined.
  std::atomic<int> odd{0};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 4; ++i) {
    checkers.emplace_back([&] {
      while (!stop.load()) {
        // Every answer is one of the two texts; nothing in between.
        std::string got = Check(*auth, {{"Authorization", {"Bearer t0"}}});
        // Both texts are valid here: "Bearer t0" is accepted until the first rotation is picked up
        // and refused afterwards.
        if (got != "" && got != kMismatch) ++odd;
        auto md = (*auth->PerRPCCredentials())->GetRequestMetadata(Context::Background(), "");
        // rfind with position 0 is a prefix test. An empty value fails it as well, so the client
        // side must have a token to send throughout the rotation.
        if (!md.ok() || md->at("authorization").rfind("Bearer t", 0) != 0) ++odd;
      }
    });
  }
  // Twenty rewrites with 5 ms between them keep the file changing for at least 100 ms while the
  // checkers run.
  for (int i = 1; i <= 20; ++i) {
    Write("t" + std::to_string(i) + "\n");
    std::this_thread::sleep_for(5ms);
  }
  // The checkers hold references to auth, stop and odd on this stack, so they must be stopped and
  // joined before the result is read and the test returns.
  stop = true;
  for (auto& t : checkers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_OK(auth->Shutdown(Context::Background()));
}

TEST_F(FileTest, MissingFileFailsStart) {
  // The path lies in the fresh directory and nothing has been written to it. Building the
  // authenticator doesn't need the file; the first read, and so the error, comes with Start.
  auto auth = New("filename: " + Path());
  Error err = auth->Start(Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to read credentials file \"" + Path() + "\": "));
}

TEST_F(FileTest, TokensWinOverTheFile) {
  // The file does not exist and is never read.
  auto auth = New("tokens: [a]\nfilename: " + Path());
  // Succeeds without the file because the constructor returned before creating a resolver, which
  // leaves Start and Shutdown with nothing to do.
  EXPECT_OK(auth->Start(Context::Background(), nullptr));
  EXPECT_EQ(Check(*auth, {{"Authorization", {"Bearer a"}}}), "");
  EXPECT_OK(auth->Shutdown(Context::Background()));
}

// Stands at the end of the client chain in place of a real transport: it keeps the headers as they
// arrive after the authenticator's change and answers 200 without any network.
class Recorder final : public extensionauth::RoundTripper {
 public:
  Result<extensionauth::HTTPResponse> RoundTrip(extensionauth::HTTPRequest req) override {
    seen = req.headers;
    return extensionauth::HTTPResponse{200, {}, ""};
  }
  extensionauth::Headers seen;
};

// Runs one configuration through both client paths. With the header "x-api-key" the HTTP side must
// send "X-Api-Key" and the gRPC side "x-api-key", both with the value "abc", since the inline
// token "abc def" is cut to its first word. In the replacing case two spellings of the header are
// present at first, and both must give way to one entry.
TEST(ClientTest, HeaderAndMetadata) {
  struct Case {
    std::string name, yaml;
    extensionauth::Headers before;
    extensionauth::Headers want_http;
    std::map<std::string, std::string> want_grpc;
  } cases[] = {
      {"first of several tokens",
       "tokens: [t1, t2]",
       {},
       {{"Authorization", {"Bearer t1"}}},
       {{"authorization", "Bearer t1"}}},
      {"replaces an existing header of any spelling",
       "token: abc",
       {{"authorization", {"old"}}, {"Authorization", {"x", "y"}}, {"Accept", {"a"}}},
       {{"Accept", {"a"}}, {"Authorization", {"Bearer abc"}}},
       {{"authorization", "Bearer abc"}}},
      {"bare token, custom header",
       "token: \"abc def\"\nscheme: \"\"\nheader: x-api-key",
       {},
       {{"X-Api-Key", {"abc"}}},
       {{"x-api-key", "abc"}}},
  };
  for (const auto& c : cases) {
    auto auth = New(c.yaml);
    auto base = std::make_shared<Recorder>();
    auto rt = auth->RoundTripper(base);
    ASSERT_OK(rt);
    extensionauth::HTTPRequest req{Context::Background(), "POST", "http://x/", c.before, ""};
    ASSERT_OK((*rt)->RoundTrip(req));
    // Compares the complete map, so a leftover spelling of the header fails the case, and so does
    // the loss of an unrelated one such as Accept.
    EXPECT_EQ(base->seen, c.want_http) << c.name;
    auto creds = auth->PerRPCCredentials();
    ASSERT_OK(creds);
    EXPECT_TRUE((*creds)->RequireTransportSecurity());
    auto md = (*creds)->GetRequestMetadata(Context::Background(), "");
    ASSERT_OK(md);
    EXPECT_EQ(*md, c.want_grpc) << c.name;
  }
}

// The authenticator on a real HTTP server, called by curl, and as the credentials of the
// collector's HTTP client against that server.
TEST(EndToEndTest, ServerAndClientOverHTTP) {
  auto auth = New("tokens: [good-token, other]");
  ASSERT_OK(auth->Start(Context::Background(), nullptr));
  // Server and client both find the authenticator in this map by its ID, so the key must equal the
  // AuthenticatorID set in each configuration.
  confighttp::Extensions exts{{component::MustNewID("bearertokenauth"), auth}};
  confighttp::ServerConfig scfg = confighttp::NewDefaultServerConfig();
  confighttp::AuthConfig ac;
  ac.Config.AuthenticatorID = component::MustNewID("bearertokenauth");
  scfg.Auth = configoptional::Optional<confighttp::AuthConfig>::Some(ac);
  // The handler writes "in" for every request that reaches it, so that body shows the request was
  // let through, and an error text shows it was stopped before the handler.
  auto served = confighttp::testutil::Served::Start(
      scfg,
      confighttp::NewHandlerFunc([](confighttp::ResponseWriter& w, confighttp::Request&) { (void)w.Write("in"); }),
      &exts);
  ASSERT_TRUE(served);

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"good token", {"Authorization: Bearer good-token"}, 200, "in"},
      {"second token", {"Authorization: Bearer other"}, 200, "in"},
      {"wrong token", {"Authorization: Bearer bad"}, 401, std::string(kMismatch) + "\n"},
      {"missing header", {}, 401, "missing or empty authorization header: Authorization\n"},
      {"lower-case header name on the wire", {"authorization: Bearer good-token"}, 200, "in"},
  };
  // A refusal comes back as status 401 with the message from Authenticate and a line feed as its
  // body, which is why the expected texts end in one.
  for (const auto& c : cases) {
    auto r = confighttp::testutil::Do({"GET", served->URL("/"), c.headers});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }

  confighttp::ClientConfig ccfg = confighttp::NewDefaultClientConfig();
  configauth::Config ca;
  ca.AuthenticatorID = component::MustNewID("bearertokenauth");
  ccfg.Auth = configoptional::Optional<configauth::Config>::Some(ca);
  auto client = ccfg.ToClient(Context::Background(), &exts, {});
  ASSERT_OK(client);
  // The request carries no headers of its own. The server accepts it only because the client's
  // round tripper adds "Bearer good-token", the first entry of the list.
  auto res = (*client)->Do({Context::Background(), "GET", served->URL("/"), {}, ""});
  ASSERT_OK(res);
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->body, "in");
  EXPECT_OK(auth->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace kes::bearertokenauthextension

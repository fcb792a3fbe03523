/*
 * Exercises the authenticator from YAML to the wire: Decode and MustNew build it from
 * configuration text, and a local TokenEndpoint answers its token requests and records them for
 * inspection. The number of recorded requests tells whether a token came from the cache. Time is
 * steered either by a FakeClock or by tokens that live one second, which the default five minute
 * buffer treats as due for replacement at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "collection/extension/oauth2clientauthextension/client_authenticator.h"
#include "collection/extension/oauth2clientauthextension/config.h"
#include "collection/extension/oauth2clientauthextension/factory.h"
#include "collection/internal/jose/base64url.h"
#include "collection/internal/jose/josetest/josetest.h"
#include "collection/internal/jose/jws.h"
#include "core/config/confighttp/compression.h"
#include "core/config/confighttp/testutil_test.h"
#include "core/confmap/confmap.h"
#include "tools/testmain/status_matchers.h"

namespace kes::oauth2clientauthextension {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Starts from the factory's defaults, so keys missing from the YAML keep values such as the five
// minute buffer. It does not validate, which lets tests pass incomplete configurations on to
// Validate or to NewClientAuthenticator.
Result<Config> Decode(const std::string& yaml) {
  auto def = CreateDefaultConfig();
  Config cfg = confmap::ConfigAs<Config>(*def);
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error err = conf.Unmarshal(cfg)) return err;
  return cfg;
}

// A token endpoint on 127.0.0.1 that records each request and answers through reply.
class TokenEndpoint {
 public:
  // One request as the endpoint received it, with the body parsed as a form.
  struct Seen {
    confighttp::Header headers;
    confighttp::Query form;
  };
  using Reply = std::function<void(confighttp::ResponseWriter&, const Seen&)>;

  // Without a reply of its own, the endpoint grants the token "tok" for an hour. The handler
  // captures this, so the object has to stay where it was built.
  explicit TokenEndpoint(Reply reply = nullptr)
      : reply_(reply ? std::move(reply)
                     : JSONReply(R"({"access_token":"tok","token_type":"bearer","expires_in":3600})")) {
    served_ = confighttp::testutil::Served::Start(
        confighttp::NewDefaultServerConfig(),
        confighttp::NewHandlerFunc([this](confighttp::ResponseWriter& w, confighttp::Request& r) {
          Seen s{r.headers, confighttp::ParseQuery(confighttp::ReadAll(*r.body).value_or(""))};
          {
            // The request is recorded before the delay and the reply, so it counts even when the
            // client gives up waiting. The lock is dropped before the sleep, so slow requests can
            // overlap.
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(s);
          }
          if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
          reply_(w, s);
        }));
  }
  static Reply JSONReply(std::string body, int status = 200) {
    // Body and status are captured by value, since the reply runs long after JSONReply has
    // returned.
    return [body, status](confighttp::ResponseWriter& w, const Seen&) {
      w.Headers().Set("Content-Type", "application/json");
      // The content type has to be set before the status line goes out.
      w.WriteHeader(status);
      (void)w.Write(body);
    };
  }
  std::string URL() const { return served_->URL("/oauth/token"); }
  // Returns a copy taken under the lock, as the server may still be adding requests.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Read by the handler without a lock, so tests set it before the first request.
  std::chrono::milliseconds delay_{0};

 private:
  Reply reply_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last and therefore destroyed first, ahead of the reply, lock and list that its
  // handler uses.
  std::unique_ptr<confighttp::testutil::Served> served_;
};

// Gives the first value, or "<absent>" when the key is missing or has no values, so that a missing
// parameter differs from an empty one.
std::string First(const confighttp::Query& q, const std::string& k) {
  auto it = q.find(k);
  return it == q.end() || it->second.empty() ? "<absent>" : it->second.front();
}

// A clock the test moves.
struct FakeClock {
  Clock::time_point t = Clock::now();
  // The returned function reads t through this, so moving t moves the authenticator's time. The
  // clock must outlive the authenticator that uses it.
  std::function<Clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

// Builds an authenticator that is expected to work. A failure is recorded with the YAML that
// caused it, and the result is then null.
std::shared_ptr<ClientAuthenticator> MustNew(const std::string& yaml,
                                             std::function<Clock::time_point()> now = nullptr) {
  auto cfg = Decode(yaml);
  EXPECT_OK(cfg) << yaml;
  auto a = NewClientAuthenticator(cfg.ok() ? *cfg : Config{}, log::Logger(), std::move(now));
  EXPECT_OK(a) << yaml;
  return a.ok() ? *a : nullptr;
}

// Covers the factory's defaults, the checks of Validate, and the errors that only show when the
// authenticator is built.
TEST(FactoryTest, TypeDefaultsValidationAndCreation) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "oauth2client");
  EXPECT_EQ(f->Stability(), component::StabilityLevelBeta);
  auto def_ptr = f->CreateDefaultConfig();
  const Config& def = confmap::ConfigAs<Config>(*def_ptr);
  EXPECT_EQ(def.ExpiryBuffer, 5min);
  EXPECT_EQ(def.Timeout, 0ns);
  EXPECT_TRUE(def.ClientID.empty());

  // The first three rows each add one setting, so that the next check in Validate is the one to
  // fail. The rows with files pass although nothing opens them, because only the paths are looked
  // at. A client secret given with the JWT bearer grant does not make up for the missing key.
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{}", "no ClientID provided in the OAuth2 exporter configuration"},
      {"client_id: c", "no ClientSecret provided in OAuth Client Credentials configuration"},
      {"client_id: c\nclient_secret: s", "no TokenURL provided in OAuth Client Credentials configuration"},
      {"client_id_file: /f\nclient_secret_file: /g\ntoken_url: http://x", ""},
      {"client_id: c\ngrant_type: urn:ietf:params:oauth:grant-type:jwt-bearer\nclient_secret: s\ntoken_url: http://x",
       "no ClientCertificateKey provided in the OAuth2 exporter configuration"},
      {"client_id: c\ngrant_type: urn:ietf:params:oauth:grant-type:jwt-bearer\nclient_certificate_key_file: /k\n"
       "token_url: http://x",
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.yaml;
    Error err = confmap::Validate(*cfg);
    // An empty err marks a configuration that must pass.
    if (c.err.empty()) {
      EXPECT_OK(err) << c.yaml;
    } else {
      ASSERT_TRUE(err) << c.yaml;
      EXPECT_THAT(err.Message(), HasSubstr(c.err)) << c.yaml;
    }
  }

  // These decode without trouble and fail in NewClientAuthenticator: an unknown grant, an
  // unsupported algorithm, and files that cannot be read. The JWT bearer rows show that this grant
  // reads its key and identifier files during construction.
  struct CreateCase {
    std::string yaml, err;
  } create_cases[] = {
      {"client_id: c\nclient_secret: s\ntoken_url: http://x\ngrant_type: password", "unknown grant type \"password\""},
      {"client_id: c\nclient_certificate_key: k\ntoken_url: http://x\n"
       "grant_type: urn:ietf:params:oauth:grant-type:jwt-bearer\nsignature_algorithm: ES256",
       "invalid signature algorithm"},
      {"client_id: c\nclient_certificate_key_file: /nonexistent/key\ntoken_url: http://x\n"
       "grant_type: urn:ietf:params:oauth:grant-type:jwt-bearer",
       "no ClientCertificateKey provided in the OAuth2 exporter configuration; failed to read credentials file "
       "\"/nonexistent/key\": open /nonexistent/key: No such file or directory"},
      {"client_id_file: /nonexistent/id\nclient_certificate_key: k\ntoken_url: http://x\n"
       "grant_type: urn:ietf:params:oauth:grant-type:jwt-bearer",
       "no ClientID provided in the OAuth2 exporter configuration; failed to read credentials file "
       "\"/nonexistent/id\": open /nonexistent/id: No such file or directory"},
      {"client_id: c\nclient_secret: s\ntoken_url: http://x\ntls: {ca_file: /nonexistent/ca.pem}",
       "/nonexistent/ca.pem"},
  };
  for (const auto& c : create_cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.yaml;
    // Called directly and not through MustNew, which would record the expected failure as a test
    // failure.
    auto a = NewClientAuthenticator(*cfg, log::Logger());
    ASSERT_FALSE(a.ok()) << c.yaml;
    EXPECT_THAT(a.error().Message(), HasSubstr(c.err)) << c.yaml;
  }
  // The secrets never print.
  auto enc = confmap::Encode(*Decode("client_id: c\nclient_secret: s3cret\nclient_certificate_key: pem"));
  ASSERT_OK(enc);
  // Both values were set above, so the marker proves masking and not merely an empty field.
  EXPECT_EQ(enc->AsMap().at("client_secret").AsString(), "[REDACTED]");
  EXPECT_EQ(enc->AsMap().at("client_certificate_key").AsString(), "[REDACTED]");
}

TEST(ClientCredentialsTest, RequestAndHeader) {
  TokenEndpoint ep;
  // The space, colon and slash are there to test the escaping: "my client" becomes "my+client" and
  // "s:e/c" becomes "s%3Ae%2Fc". The only bare colon left is then the one that separates
  // identifier from secret.
  auto a = MustNew("client_id: my client\nclient_secret: s:e/c\ntoken_url: " + ep.URL() +
                   "\nscopes: [read, write]\nendpoint_params: {audience: [api], grant_type: [custom]}");
  auto token = a->GetToken(Context::Background());
  ASSERT_OK(token);
  EXPECT_EQ(token->HeaderValue(), "Bearer tok");
  auto seen = ep.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Identifier and secret are form-escaped, then sent by Basic authentication.
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Basic " + std::string("bXkrY2xpZW50OnMlM0FlJTJGYw=="));
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // endpoint_params may replace grant_type, whereas replacing scope is refused below.
  EXPECT_EQ(First(seen[0].form, "grant_type"), "custom");
  EXPECT_EQ(First(seen[0].form, "scope"), "read write");
  EXPECT_EQ(First(seen[0].form, "audience"), "api");
  // The secret went out in the header and must not be repeated in the form.
  EXPECT_EQ(First(seen[0].form, "client_secret"), "<absent>");

  // An endpoint parameter may not replace another parameter.
  auto conflict = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + ep.URL() +
                          "\nscopes: [a]\nendpoint_params: {scope: [b]}");
  // MustNew succeeded with this configuration, so the clash surfaces at the token request and not
  // at construction.
  auto err = conflict->GetToken(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "failed to get security token from token endpoint (endpoint \"" + ep.URL() +
                                       "\"): oauth2: cannot overwrite parameter \"scope\"");
}

TEST(ClientCredentialsTest, TokenTypesAndResponseForms) {
  // Known types are brought to one spelling whatever their case in the response: "bearer" or no
  // type gives Bearer, "mac" gives MAC, "BASIC" gives Basic. "DPoP" is passed through as received.
  // The form-encoded row shows that the content type decides how the body is parsed.
  struct Case {
    std::string content_type, body, header, err;
  } cases[] = {
      {"application/json", R"({"access_token":"a","token_type":"bearer"})", "Bearer a", ""},
      {"application/json", R"({"access_token":"a"})", "Bearer a", ""},
      {"application/json", R"({"access_token":"a","token_type":"mac"})", "MAC a", ""},
      {"application/json", R"({"access_token":"a","token_type":"BASIC"})", "Basic a", ""},
      {"application/json", R"({"access_token":"a","token_type":"DPoP"})", "DPoP a", ""},
      {"application/x-www-form-urlencoded", "access_token=f&token_type=bearer&expires_in=60", "Bearer f", ""},
      {"application/json", R"({"token_type":"bearer"})", "", "oauth2: server response missing access_token"},
      {"application/json", "not json", "", "oauth2: cannot fetch token: invalid JSON in the response"},
  };
  for (const auto& c : cases) {
    // The reply holds c by reference, which works because the endpoint does not outlive the loop
    // pass.
    TokenEndpoint ep([&c](confighttp::ResponseWriter& w, const TokenEndpoint::Seen&) {
      w.Headers().Set("Content-Type", c.content_type);
      (void)w.Write(c.body);
    });
    auto a = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + ep.URL());
    auto token = a->GetToken(Context::Background());
    if (c.err.empty()) {
      ASSERT_OK(token) << c.body;
      EXPECT_EQ(token->HeaderValue(), c.header);
    } else {
      ASSERT_FALSE(token.ok()) << c.body;
      EXPECT_THAT(token.error().Message(), HasSubstr(c.err));
    }
  }
}

// Moves a fake clock past the first fetch and counts requests to tell reuse from refresh.
TEST(ClientCredentialsTest, CachingAndRefresh) {
  struct Case {
    std::string name, expiry_buffer, body;
    // Both are offsets from the first fetch. With an hour of life and a 5 minute buffer, 6 minutes
    // remain at minute 54 and 4 at minute 56. Without a buffer the token is still replaced at 3591
    // s, with 9 s left, but not at 3589 s: Token::Valid keeps a small margin of its own. The last
    // row has no expires_in and is still reused after ten years; its negative value skips the
    // refresh step.
    std::chrono::seconds reused_at, refreshed_at;
  } cases[] = {
      {"default buffer", "5m", R"({"access_token":"t","expires_in":3600})", 54min, 56min},
      {"no buffer", "0s", R"({"access_token":"t","expires_in":3600})", 3589s, 3591s},
      {"no lifetime", "5m", R"({"access_token":"t"})", std::chrono::hours(24 * 365 * 10), std::chrono::seconds(-1)},
  };
  for (const auto& c : cases) {
    TokenEndpoint ep(TokenEndpoint::JSONReply(c.body));
    FakeClock clock;
    // Kept so that each offset is counted from the first fetch and not from the previous step.
    const auto start = clock.t;
    auto a = MustNew("client_id: c\nclient_secret: s\nexpiry_buffer: " + c.expiry_buffer + "\ntoken_url: " + ep.URL(),
                     clock.Fn());
    ASSERT_OK(a->GetToken(Context::Background()));
    clock.t = start + c.reused_at;
    ASSERT_OK(a->GetToken(Context::Background()));
    // Still one request, so the second call was answered from the cache.
    EXPECT_EQ(ep.seen().size(), 1u) << c.name;
    if (c.refreshed_at.count() >= 0) {
      clock.t = start + c.refreshed_at;
      ASSERT_OK(a->GetToken(Context::Background()));
      // Exactly one more request: the token had come too close to its expiry.
      EXPECT_EQ(ep.seen().size(), 2u) << c.name;
    }
  }
}

TEST(ClientCredentialsTest, FallsBackToCredentialsInTheForm) {
  // The endpoint refuses Basic authentication and takes the credentials from the form.
  TokenEndpoint ep([](confighttp::ResponseWriter& w, const TokenEndpoint::Seen& s) {
    w.Headers().Set("Content-Type", "application/json");
    // A request with an Authorization header is refused whatever its form holds, so only
    // credentials in the form can succeed.
    if (s.headers.Has("Authorization") || First(s.form, "client_secret") != "s") {
      w.WriteHeader(401);
      (void)w.Write(R"({"error":"invalid_client"})");
      return;
    }
    (void)w.Write(R"({"access_token":"t","expires_in":1})");
  });
  auto a = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + ep.URL());
  ASSERT_OK(a->GetToken(Context::Background()));
  // A single GetToken call made both requests: the first was refused with 401 and the second
  // carried the credentials in the form.
  EXPECT_EQ(ep.seen().size(), 2u);
  EXPECT_EQ(First(ep.seen()[1].form, "client_id"), "c");
  // The style that worked is used straight away next time (the token expires at once).
  ASSERT_OK(a->GetToken(Context::Background()));
  // Three and not four: the second fetch skipped the Basic attempt.
  EXPECT_EQ(ep.seen().size(), 3u);
}

// Checks the error text for a refused request, that a refusal is not cached, and the size limit on
// responses.
TEST(ClientCredentialsTest, EndpointRefusal) {
  TokenEndpoint ep(TokenEndpoint::JSONReply(R"({"error":"invalid_client"})", 401));
  auto a = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + ep.URL());
  auto token = a->GetToken(Context::Background());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "failed to get security token from token endpoint (endpoint \"" + ep.URL() +
                                         "\"): oauth2: cannot fetch token: 401 Unauthorized\nResponse: "
                                         "{\"error\":\"invalid_client\"}");
  // The next call tries again.
  ASSERT_FALSE(a->GetToken(Context::Background()).ok());
  // Two calls with two authentication styles each make four requests.
  EXPECT_EQ(ep.seen().size(), 4u);

  // A response body beyond 1 MiB is refused.
  TokenEndpoint huge(TokenEndpoint::JSONReply(std::string(kMaxTokenResponseSize + 1, ' ')));
  auto b = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + huge.URL());
  token = b->GetToken(Context::Background());
  ASSERT_FALSE(token.ok());
  EXPECT_THAT(token.error().Message(), HasSubstr("response body larger than 1048576 bytes"));
}

TEST(ClientCredentialsTest, ConcurrentCallersShareOneRequest) {
  TokenEndpoint ep;
  // Holds the first request open long enough for the other callers to arrive while it is in
  // flight.
  ep.delay_ = 200ms;
  auto a = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + ep.URL());
  std::vector<std::future<Result<Token>>> calls;
  for (int i = 0; i < 10; ++i) {
    // launch::async gives each call its own thread; the default policy could run them one after
    // another inside get.
    calls.push_back(std::async(std::launch::async, [&a] { return a->GetToken(Context::Background()); }));
  }
  for (auto& c : calls) EXPECT_OK(c.get());
  // The callers that waited found the token in the cache once the slot was free, so no second
  // request was made.
  EXPECT_EQ(ep.seen().size(), 1u);

  // A caller whose context ends while another's request is in flight gives up.
  TokenEndpoint slow(TokenEndpoint::JSONReply(R"({"access_token":"t","expires_in":1})"));
  // The first call holds the slot for about 500 ms. The second starts at about 100 ms with a 100
  // ms deadline, so it runs out near 200 ms, while it is still waiting for the slot.
  slow.delay_ = 500ms;
  auto b = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + slow.URL());
  auto first = std::async(std::launch::async, [&b] { return b->GetToken(Context::Background()); });
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto waited = b->GetToken(ctx);
  ASSERT_FALSE(waited.ok());
  // Compared directly, because an error met while waiting for the slot is returned as it is,
  // without the endpoint text that a failed fetch gets.
  EXPECT_EQ(waited.error(), ErrDeadlineExceeded());
  // The caller that gave up must not disturb the request in flight.
  EXPECT_OK(first.get());
}

TEST(ClientCredentialsTest, TimeoutBoundsATokenRequest) {
  TokenEndpoint slow;
  // Ten times the configured timeout. The caller's context has no deadline, so only that timeout
  // can end the request.
  slow.delay_ = 1s;
  auto a = MustNew("client_id: c\nclient_secret: s\ntimeout: 100ms\ntoken_url: " + slow.URL());
  auto start = std::chrono::steady_clock::now();
  auto token = a->GetToken(Context::Background());
  ASSERT_FALSE(token.ok());
  EXPECT_THAT(token.error().Message(), HasSubstr("failed to get security token from token endpoint (endpoint \"" +
                                                 slow.URL() + "\"): oauth2: cannot fetch token: "));
  // Both authentication styles were tried, each within the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// Without a configured timeout the caller's deadline still ends a token request, for both grants
// and through the HTTP and gRPC client sides.
TEST(ClientCredentialsTest, CallersDeadlineEndsATokenRequest) {
  TokenEndpoint slow;
  slow.delay_ = 3s;
  // mkdtemp writes the directory's name into the template, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/kes-oauth2-XXXXXX";
  const std::string key = std::string(mkdtemp(tmpl)) + "/key.pem";
  // The temporary stream is closed at the end of the statement, so the key is fully written before
  // the authenticator reads it.
  std::ofstream(key) << jose::josetest::PrivatePEM(jose::josetest::NewKey("RSA"));
  struct Case {
    std::string name, yaml;
  } cases[] = {
      {"client credentials", "client_id: c\nclient_secret: s\ntoken_url: " + slow.URL()},
      {"JWT bearer", "client_id: c\ngrant_type: urn:ietf:params:oauth:grant-type:jwt-bearer\n"
                     "client_certificate_key_file: " + key + "\ntoken_url: " + slow.URL()},
  };
  for (const auto& c : cases) {
    auto a = MustNew(c.yaml);
    auto grpc = a->PerRPCCredentials();
    ASSERT_OK(grpc);
    // Side 0 calls GetToken itself, as the HTTP round tripper does; side 1 goes through the gRPC
    // credentials.
    for (int side = 0; side < 2; ++side) {
      // A fresh context for each side, since the previous one has used up its deadline.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
      auto start = std::chrono::steady_clock::now();
      Error err = side == 0 ? a->GetToken(ctx).error() : (*grpc)->GetRequestMetadata(ctx, "").error();
      // The deadline is 200 ms and the endpoint answers after 3 s; the bound lies between the two,
      // with room for a slow machine.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.name << " side " << side;
      ASSERT_TRUE(err) << c.name;
      // Here the deadline passes during the fetch, so the error is wrapped in the endpoint text
      // and has to be searched for its cause.
      EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded())) << c.name << ": " << err.Message();
    }
  }
}

// Credential files are read again for each token request, so replaced files take effect without
// building a new authenticator.
TEST(ClientCredentialsTest, RotatedCredentialFiles) {
  char tmpl[] = "/tmp/kes-oauth2-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The newline here and the spaces around the secret check that file contents are trimmed; the
  // expected headers hold neither.
  std::ofstream(dir + "/id") << "first-id\n";
  std::ofstream(dir + "/secret") << "  s1 \n";
  // A one second life lies inside the five minute buffer, so each GetToken call below fetches anew
  // and rereads the files.
  TokenEndpoint ep(TokenEndpoint::JSONReply(R"({"access_token":"t","expires_in":1})"));
  // The file wins over client_id, so "ignored" must not appear in a request.
  auto a = MustNew("client_id: ignored\nclient_id_file: " + dir + "/id\nclient_secret_file: " + dir +
                   "/secret\ntoken_url: " + ep.URL());
  ASSERT_OK(a->GetToken(Context::Background()));
  std::ofstream(dir + "/id", std::ios::trunc) << "second-id";
  ASSERT_OK(a->GetToken(Context::Background()));
  auto seen = ep.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Basic " + std::string("Zmlyc3QtaWQ6czE="));  // first-id:s1
  EXPECT_EQ(seen[1].headers.Get("Authorization"), "Basic " + std::string("c2Vjb25kLWlkOnMx"));  // second-id:s1
  // A blank secret file fails the request.
  std::ofstream(dir + "/secret", std::ios::trunc) << "\n";
  // A newline alone is empty once trimmed. The token from the last call does not help, as it is
  // already due for replacement.
  auto token = a->GetToken(Context::Background());
  ASSERT_FALSE(token.ok());
  EXPECT_THAT(
      token.error().Message(),
      HasSubstr("): no ClientSecret provided in OAuth Client Credentials configuration; empty credentials file \"" +
                dir + "/secret\""));
  std::filesystem::remove_all(dir);
}

// Checks the JWT bearer grant: the form that is sent, the signature and the claims, first with
// each option set and then with the defaults.
TEST(JWTBearerTest, SignedAssertion) {
  jose::PKey key = jose::josetest::NewKey("RSA");
  // The public half verifies the assertion later, as a token endpoint would.
  auto pub = jose::PublicKeyOf(key);
  ASSERT_OK(pub);
  char tmpl[] = "/tmp/kes-oauth2-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/key.pem") << jose::josetest::PrivatePEM(key);

  TokenEndpoint ep;
  const std::string base = "client_id: svc\nclient_certificate_key_file: " + dir +
                           "/key.pem\ngrant_type: urn:ietf:params:oauth:grant-type:jwt-bearer\ntoken_url: " + ep.URL();
  // The clock stands still, so the issue time in the assertion can be compared exactly.
  FakeClock clock;
  // The exp claim collides on purpose with a computed one, and nested checks that lists and maps
  // survive the way from YAML to JSON.
  auto a = MustNew(base +
                       "\nclient_certificate_key_id: k1\nsignature_algorithm: RS384\nscopes: [a, b]\n"
                       "claims: {tenant: t1, exp: 42, nested: {x: [1, true]}}\nendpoint_params: {extra: [e]}",
                   clock.Fn());
  auto token = a->GetToken(Context::Background());
  ASSERT_OK(token);
  EXPECT_EQ(token->HeaderValue(), "Bearer tok");
  auto seen = ep.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(First(seen[0].form, "grant_type"), kJWTBearerGrantType);
  EXPECT_EQ(First(seen[0].form, "scope"), "a b");
  EXPECT_EQ(First(seen[0].form, "extra"), "e");
  // The signed assertion is the credential, so no Basic header goes along with it.
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  // RS384 is the only algorithm accepted here, so an assertion signed with the default RS256 would
  // not parse.
  auto jws = jose::ParseCompact(First(seen[0].form, "assertion"), {"RS384"});
  ASSERT_OK(jws);
  EXPECT_OK(jose::VerifySignature(jws->alg, jws->signing_input, jws->signature, *pub));
  EXPECT_EQ(jws->header, json({{"alg", "RS384"}, {"typ", "JWT"}, {"kid", "k1"}}));
  json claims = json::parse(jws->payload);
  // JWT times are whole seconds, so the clock's value is cut down in the same way before
  // comparing.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.t.time_since_epoch()).count();
  EXPECT_EQ(claims["iss"], "svc");
  EXPECT_EQ(claims["sub"], "svc");
  EXPECT_EQ(claims["aud"], ep.URL());
  EXPECT_EQ(claims["iat"], now);
  EXPECT_EQ(claims["exp"], 42);  // the configured claim replaces the computed one
  EXPECT_EQ(claims["scope"], "a b");
  EXPECT_EQ(claims["tenant"], "t1");
  EXPECT_EQ(claims["nested"], json({{"x", {1, true}}}));
  // The 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_THAT(claims["jti"].get<std::string>(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // Defaults: RS256, 30 minutes, no kid, issuer and audience as configured.
  auto b = MustNew(base + "\niss: issuer\naudience: aud", clock.Fn());
  ASSERT_OK(b->GetToken(Context::Background()));
  // Index 1 is this authenticator's request; both use the same endpoint, and the first request is
  // at index 0.
  auto jws2 = jose::ParseCompact(First(ep.seen()[1].form, "assertion"), {"RS256"});
  ASSERT_OK(jws2);
  EXPECT_FALSE(jws2->header.contains("kid"));
  json c2 = json::parse(jws2->payload);
  EXPECT_EQ(c2["iss"], "issuer");
  EXPECT_EQ(c2["sub"], "svc");
  EXPECT_EQ(c2["aud"], "aud");
  // 30 minutes times 60 is 1800 seconds.
  EXPECT_EQ(c2["exp"].get<int64_t>() - c2["iat"].get<int64_t>(), 1800);
  // No scopes are configured this time, so the claim is left out and not sent empty.
  EXPECT_FALSE(c2.contains("scope"));

  // An endpoint parameter may not replace the assertion.
  auto c = MustNew(base + "\nendpoint_params: {assertion: [x]}");
  auto err = c->GetToken(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), HasSubstr("oauth2: cannot overwrite parameter \"assertion\""));
  // A key that is not an RSA key fails every request.
  std::ofstream(dir + "/ec.pem") << jose::josetest::PrivatePEM(jose::josetest::NewKey("P-256"));
  // Construction succeeds with the elliptic curve key; its type is judged only when a token is
  // requested.
  auto d = MustNew("client_id: svc\nclient_certificate_key_file: " + dir +
                   "/ec.pem\ngrant_type: urn:ietf:params:oauth:grant-type:jwt-bearer\ntoken_url: " + ep.URL());
  err = d->GetToken(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), HasSubstr("): key is not a valid RSA private key"));
  std::filesystem::remove_all(dir);
}

// The authenticator as the credentials of the collector's HTTP client, against a real server, and
// as gRPC per-call credentials.
TEST(ClientSideTest, HTTPAndGRPC) {
  TokenEndpoint ep;
  auto a = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + ep.URL());
  // The handler runs on the server's side and the checks on the test's thread, so seen_auth is
  // read and written under this lock.
  std::mutex mu;
  std::string seen_auth;
  auto api = confighttp::testutil::Served::Start(
      confighttp::NewDefaultServerConfig(),
      confighttp::NewHandlerFunc([&](confighttp::ResponseWriter& w, confighttp::Request& r) {
        std::lock_guard<std::mutex> lock(mu);
        seen_auth = r.headers.Get("Authorization");
        (void)w.Write("ok");
      }));
  ASSERT_TRUE(api);
  // The client looks its authenticator up by this identifier, so it must match the AuthenticatorID
  // set below.
  confighttp::Extensions exts{{component::MustNewID("oauth2client"), a}};
  confighttp::ClientConfig ccfg = confighttp::NewDefaultClientConfig();
  configauth::Config ca;
  ca.AuthenticatorID = component::MustNewID("oauth2client");
  ccfg.Auth = configoptional::Optional<configauth::Config>::Some(ca);
  auto client = ccfg.ToClient(Context::Background(), &exts, {});
  ASSERT_OK(client);
  // The request brings its own header in lower case. The API must see the new token and nothing of
  // "old".
  auto res = (*client)->Do({Context::Background(), "POST", api->URL("/v1/traces"), {{"authorization", {"old"}}}, "x"});
  ASSERT_OK(res);
  EXPECT_EQ(res->status_code, 200);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen_auth, "Bearer tok");
  }
  auto creds = a->PerRPCCredentials();
  ASSERT_OK(creds);
  EXPECT_TRUE((*creds)->RequireTransportSecurity());
  auto md = (*creds)->GetRequestMetadata(Context::Background(), "");
  ASSERT_OK(md);
  EXPECT_EQ(*md, (std::map<std::string, std::string>{{"authorization", "Bearer tok"}}));

  // Without a token the request is not sent.
  TokenEndpoint refusing(TokenEndpoint::JSONReply("{}", 500));
  auto b = MustNew("client_id: c\nclient_secret: s\ntoken_url: " + refusing.URL());
  exts[component::MustNewID("oauth2client")] = b;
  // A new client is built because the entry under the identifier now names the authenticator that
  // cannot get a token.
  auto client2 = ccfg.ToClient(Context::Background(), &exts, {});
  ASSERT_OK(client2);
  auto failed = (*client2)->Do({Context::Background(), "POST", api->URL("/v1/traces"), {}, "x"});
  ASSERT_FALSE(failed.ok());
  // The API server is up and answered before, so this text shows that the failure came from the
  // token step.
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed to get security token from token endpoint"));
}

}  // namespace
}  // namespace kes::oauth2clientauthextension

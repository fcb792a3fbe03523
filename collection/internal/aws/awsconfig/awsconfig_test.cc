/*
 * Checks how credentials, region and endpoints are resolved from an injected environment, and how
 * the parsers treat good and bad input. The chain tests start a new fake HTTP server for each
 * test, script its answers by method and path, and load a configuration whose metadata and
 * container endpoints point at it. Loading and retrieving are separate steps, so the tests can
 * tell errors in the profile files, found at load, from credential errors, found at Retrieve. The
 * requests recorded by the server show which source was used and what was sent.
 */
#include "collection/internal/aws/awsconfig/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "collection/internal/aws/awsconfig/credentials.h"
#include "collection/internal/aws/awsconfig/query.h"
#include "collection/internal/aws/awsconfig/shared_config.h"
#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "core/config/confighttp/header.h"
#include "tools/testmain/command.h"
#include "tools/testmain/status_matchers.h"

namespace kes::aws {
namespace {

using metadatatest::FakeServer;
using metadatatest::JSON;
using metadatatest::Reply;
using metadatatest::Text;
using metadatatest::XML;
using ::testing::HasSubstr;
using ::testing::Not;

using EnvMap = std::map<std::string, std::string>;

// The map is moved into the returned function, which therefore owns its data and may outlive the
// caller. A name absent from the map gives nullopt, while a name mapped to "" gives an empty text.
Getenv EnvOf(EnvMap m) {
  return [m = std::move(m)](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The expiry lies decades ahead, so the cache test can expect a single fetch: the five-minute
// refresh margin is not reached.
constexpr char kContainerJSON[] =
    R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"container-secret","Token":"container-token",)"
    R"("Expiration":"2099-01-01T00:00:00Z","RoleArn":"arn:aws:iam::1:role/r"})";
// Code must be "Success" here: ParseCredentialsJSON refuses a document with another code even when
// it holds both keys, as TimesAndAnswers checks.
constexpr char kRoleJSON[] =
    R"({"Code":"Success","LastUpdated":"2026-12-19T06:00:00Z","Type":"AWS-HMAC","AccessKeyId":"ASIAROLE",)"
    R"("SecretAccessKey":"role-secret","Token":"role-token","Expiration":"2099-01-01T00:00:00Z"})";
// Served by the fake server and also parsed directly in TimesAndAnswers. Its expiry has a fraction
// of a second, unlike those in the JSON answers, so both time forms are covered.
constexpr char kSTSResponse[] = R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <SubjectFromWebIdentityToken>system:serviceaccount:ns:sa</SubjectFromWebIdentityToken>
    <Credentials>
      <AccessKeyId>ASIAWEBIDENTITY</AccessKeyId>
      <SecretAccessKey>web-secret</SecretAccessKey>
      <SessionToken>web-session</SessionToken>
      <Expiration>2099-01-01T00:00:00.000Z</Expiration>
    </Credentials>
  </AssumeRoleWithWebIdentityResult>
  <ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>
</AssumeRoleWithWebIdentityResponse>)";
// Served with status 400. Its Code and Message must both show up in the error the caller gets.
constexpr char kSTSError[] =
    R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>)"
    R"(<Code>InvalidIdentityToken</Code><Message>No OpenIDConnect provider found</Message></Error>)"
    R"(<RequestId>r-2</RequestId></ErrorResponse>)";

// Holds one fake server per test, so scripted answers and recorded requests do not leak from one
// test into the next.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeServer::Start();
    ASSERT_TRUE(fake_);
    // IMDSv2 asks for a session token with this PUT before metadata is read; answering it here
    // leaves the tests to script only the metadata paths.
    fake_->Set("PUT", "/latest/api/token", Text("imds-token"));
  }
  // Because env is set, the process environment is not consulted, and without HOME in the map no
  // profile files are looked up in a home directory. The 5 ms backoff limit keeps retried failures
  // short.
  Result<Config> Load(EnvMap env) {
    LoadOptions opts;
    opts.env = EnvOf(std::move(env));
    opts.imds_endpoint = fake_->URL();
    opts.container_endpoint = fake_->URL();
    opts.retry.max_backoff = std::chrono::milliseconds(5);
    return LoadDefaultConfig(std::move(opts));
  }
  std::unique_ptr<FakeServer> fake_;
};

TEST_F(ChainTest, ProvidersInOrder) {
  // The line feed at the end is deliberate: the form check below expects the token without it.
  testing::TempFile token_file("header.payload.signature\n");
  testing::TempFile auth_file("Bearer container-auth\n");
  testing::TempFile credentials_file(
      "[default]\naws_access_key_id = AKIADEFAULT\naws_secret_access_key = default-secret\n"
      "[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = work-secret\naws_session_token = work-token\n");
  testing::TempFile config_file("[profile work]\nregion = eu-west-1\n[default]\nregion = us-east-2\n");
  // The answers for all the request-making sources are in place before the first case, so the
  // order of the chain decides the result, not which source happens to be reachable.
  fake_->Set("POST", "/", XML(kSTSResponse));
  fake_->Set("GET", "/creds", JSON(kContainerJSON));
  fake_->Set("GET", "/latest/meta-data/iam/security-credentials/", Text("my-role\n"));
  fake_->Set("GET", "/latest/meta-data/iam/security-credentials/my-role", JSON(kRoleJSON));
  const EnvMap files = {{"AWS_SHARED_CREDENTIALS_FILE", credentials_file.path()}, {"AWS_CONFIG_FILE", config_file.path()}};
  // Adds the shared files to a case, so that a source ranked above or below the profile keys is
  // tested while those keys are available too. insert keeps entries that m already has.
  auto with = [&](EnvMap m, bool files_too) {
    if (files_too) m.insert(files.begin(), files.end());
    return m;
  };
  // An empty want_path means that no request at all may have been made; otherwise it is the path
  // of the last one.
  struct Case {
    std::string name;
    EnvMap env;
    std::string want_key, want_source, want_region, want_path;
  };
  // The first case has keys and a region in both environment and files, and the environment wins
  // both. The web identity case beats the default profile's keys yet still takes its region,
  // us-east-2, from the file: region and credentials are resolved separately.
  const std::vector<Case> cases = {
      {"environment", with({{"AWS_ACCESS_KEY_ID", "AKIAENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}, {"AWS_REGION", "ap-south-1"}}, true),
       "AKIAENV", "EnvConfigCredentials", "ap-south-1", ""},
      {"older environment names", {{"AWS_ACCESS_KEY", "AKIAOLD"}, {"AWS_SECRET_KEY", "old-secret"}}, "AKIAOLD",
       "EnvConfigCredentials", "", ""},
      {"web identity", with({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file.path()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                             {"AWS_ROLE_SESSION_NAME", "sess"}, {"AWS_ENDPOINT_URL_STS", fake_->URL()}}, true),
       "ASIAWEBIDENTITY", "WebIdentityCredentials", "us-east-2", "/"},
      {"default profile", with({}, true), "AKIADEFAULT", "SharedConfigCredentials", "us-east-2", ""},
      {"named profile", with({{"AWS_PROFILE", "work"}}, true), "AKIAWORK", "SharedConfigCredentials", "eu-west-1", ""},
      {"container", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL("/creds")},
                     {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", auth_file.path()}},
       "ASIACONTAINER", "ContainerCredentials", "", "/creds"},
      {"container relative", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"}}, "ASIACONTAINER",
       "ContainerCredentials", "", "/creds"},
      {"instance role", {}, "ASIAROLE", "EC2RoleProvider", "", "/latest/meta-data/iam/security-credentials/my-role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before loading, so the check for no requests covers Load as well as Retrieve.
    fake_->ClearRequests();
    auto cfg = Load(c.env);
    ASSERT_OK(cfg);
    EXPECT_EQ(cfg->region, c.want_region);
    auto creds = cfg->credentials->Retrieve(Context::Background());
    ASSERT_OK(creds);
    EXPECT_EQ(creds->AccessKeyID, c.want_key);
    EXPECT_EQ(creds->Source, c.want_source);
    auto seen = fake_->Requests();
    if (c.want_path.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_FALSE(seen.empty());
      // The instance role needs several requests (role list, then the role's document), hence the
      // look at the last one only.
      EXPECT_EQ(seen.back().path, c.want_path);
    }
  }
  // What the two request-making providers sent.
  fake_->ClearRequests();
  auto wi = Load({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file.path()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                  {"AWS_ROLE_SESSION_NAME", "sess"}, {"AWS_ENDPOINT_URL_STS", fake_->URL()}});
  ASSERT_OK(wi);
  ASSERT_OK(wi->credentials->Retrieve(Context::Background()));
  auto sts = fake_->Requests();
  ASSERT_EQ(sts.size(), 1u);
  EXPECT_EQ(sts[0].method, "POST");
  EXPECT_EQ(sts[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // This STS action is called unsigned: the web identity token in the form body is the proof of
  // identity.
  EXPECT_FALSE(sts[0].headers.Has("Authorization"));
  const confighttp::Query form = confighttp::ParseQuery(sts[0].body);
  const std::map<std::string, std::string> want_form = {
      {"Action", "AssumeRoleWithWebIdentity"}, {"Version", "2011-06-15"}, {"RoleArn", "arn:aws:iam::1:role/web"},
      {"RoleSessionName", "sess"}, {"WebIdentityToken", "header.payload.signature"}};
  for (const auto& [k, v] : want_form) {
    // Must stop the test on a missing field, since at() on the next line would throw.
    ASSERT_EQ(form.count(k), 1u) << k;
    EXPECT_EQ(form.at(k).front(), v) << k;
  }
  fake_->ClearRequests();
  auto container = Load({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL("/creds")},
                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", auth_file.path()}});
  ASSERT_OK(container);
  ASSERT_OK(container->credentials->Retrieve(Context::Background()));
  ASSERT_EQ(fake_->Requests().size(), 1u);
  // The file's text is sent as it stands, minus the line feed; the scheme "Bearer" comes from the
  // file and is not added by the provider.
  EXPECT_EQ(fake_->Requests()[0].headers.Get("Authorization"), "Bearer container-auth");
}

TEST_F(ChainTest, Failures) {
  // A recognizable token text, so that the loop below can check that it does not turn up in an
  // error message.
  testing::TempFile token_file("secret-web-token");
  fake_->Set("POST", "/", XML(kSTSError, 400));
  fake_->Set("GET", "/latest/meta-data/iam/security-credentials/", Text("", 404));
  fake_->Set("GET", "/bad", JSON(R"({"AccessKeyId":"A"})"));
  struct Case {
    std::string name;
    EnvMap env;
    std::string want;
  };
  // Half a key pair is reported as an error, unlike an absent pair, which lets the chain move on.
  // In the last case "TRUE" also checks that the switch ignores letter case; with the instance
  // role off, no source is left.
  const std::vector<Case> cases = {
      {"partial environment", {{"AWS_ACCESS_KEY_ID", "AKIA"}}, "partial credentials found in environment, missing: secret access key"},
      {"web identity refused", {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file.path()}, {"AWS_ROLE_ARN", "arn"},
                                {"AWS_ENDPOINT_URL_STS", fake_->URL()}},
       "AssumeRoleWithWebIdentity: 400 Bad Request: InvalidIdentityToken: No OpenIDConnect provider found"},
      {"web identity without role", {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file.path()}}, "no role ARN"},
      {"web identity token file missing", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/token"}, {"AWS_ROLE_ARN", "arn"}},
       "failed to read web identity token file"},
      {"container host off loopback over http", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds"}},
       "invalid container credentials URI"},
      {"container answer incomplete", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL("/bad")}},
       "credentials response lacks AccessKeyId or SecretAccessKey"},
      {"container token with a line feed", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL("/bad")},
                                            {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: 1"}},
       "invalid container authorization token"},
      {"nothing anywhere", {}, "no EC2 IMDS role found"},
      {"nothing and instance metadata off", {{"AWS_EC2_METADATA_DISABLED", "TRUE"}}, "no valid AWS credential sources found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.env);
    // Loading succeeds in all these cases: the sources are consulted only by Retrieve, so that is
    // where their errors appear.
    ASSERT_OK(cfg);
    auto creds = cfg->credentials->Retrieve(Context::Background());
    ASSERT_FALSE(creds.ok());
    EXPECT_THAT(creds.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(creds.error().Message(), Not(HasSubstr("secret-web-token")));
  }
  // A profile asked for by name must exist, and its absence already fails the load. Without a
  // name, a missing "default" is accepted, as the cases with an empty environment show.
  auto unknown = Load({{"AWS_PROFILE", "nope"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "failed to get shared config profile, nope");
  testing::TempFile broken("key-before-section = 1\n");
  auto bad_file = Load({{"AWS_CONFIG_FILE", broken.path()}});
  ASSERT_FALSE(bad_file.ok());
  EXPECT_THAT(bad_file.error().Message(), HasSubstr("line 1: want a section or a key = value"));
}

TEST_F(ChainTest, CachedCredentialsAreFetchedOnceUntilNearExpiry) {
  std::atomic<int> served{0};
  fake_->Set("GET", "/creds", [&](const metadatatest::Seen&) {
    ++served;
    Reply r = JSON(kContainerJSON);
    // Holds the first fetch open long enough for the other callers to arrive while it is pending;
    // they must wait for its result instead of sending their own request.
    r.delay = std::chrono::milliseconds(200);
    return r;
  });
  auto cfg = Load({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL("/creds")}});
  ASSERT_OK(cfg);
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block ends, so both counters are final when they are checked.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 7; ++i) callers.emplace_back([&] { ok += cfg->credentials->Retrieve(Context::Background()).ok(); });
  }
  EXPECT_EQ(ok.load(), 7);
  EXPECT_EQ(served.load(), 1);

  // Credentials within five minutes of expiry are fetched again.
  auto now = std::chrono::system_clock::now();
  int fetched = 0;
  // Counts into an integer of the test, because the cache holds the provider behind a base-class
  // pointer.
  struct Counting final : CredentialsProvider {
    int& n;
    std::chrono::system_clock::time_point expires;
    Counting(int& n, std::chrono::system_clock::time_point e) : n(n), expires(e) {}
    Result<Credentials> Retrieve(const Context&) override {
      ++n;
      return Credentials{"A", "S", "", "test", expires};
    }
  };
  // The clock is frozen at now. With 4 minutes left, inside the 5-minute margin, the stored
  // credentials do not count as fresh and both calls fetch: 2.
  CredentialsCache near(std::make_shared<Counting>(fetched, now + std::chrono::minutes(4)), [&] { return now; });
  ASSERT_OK(near.Retrieve(Context::Background()));
  ASSERT_OK(near.Retrieve(Context::Background()));
  EXPECT_EQ(fetched, 2);
  int fetched_far = 0;
  // With 6 minutes left the first result is outside the margin, so the second call is served from
  // the cache: 1 fetch.
  CredentialsCache far(std::make_shared<Counting>(fetched_far, now + std::chrono::minutes(6)), [&] { return now; });
  ASSERT_OK(far.Retrieve(Context::Background()));
  ASSERT_OK(far.Retrieve(Context::Background()));
  EXPECT_EQ(fetched_far, 1);
}

TEST(EndpointTest, FromEnvironmentOrRegion) {
  struct Case {
    EnvMap env;
    std::string region, service, want;
  };
  // An empty want stands for an expected error. The cases cover the ".cn" suffix for regions
  // starting with "cn-", removal of the final slash, and the service's own variable winning over
  // the general one, which also works without a region.
  const std::vector<Case> cases = {
      {{}, "us-west-2", "ec2", "https://ec2.us-west-2.amazonaws.com"},
      {{}, "cn-north-1", "ec2", "https://ec2.cn-north-1.amazonaws.com.cn"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"}}, "us-west-2", "sts", "http://127.0.0.1:1"},
      {{{"AWS_ENDPOINT_URL", "http://a"}, {"AWS_ENDPOINT_URL_EC2", "http://b"}}, "", "ec2", "http://b"},
      {{}, "", "ec2", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.env = EnvOf(c.env);
    cfg.region = c.region;
    auto got = cfg.Endpoint(c.service);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      // A failed lookup yields "?", which matches no expected URL, so it is reported as a
      // mismatch.
      EXPECT_EQ(got.value_or("?"), c.want);
    }
  }
}

TEST(ParseTest, IniFiles) {
  auto ini = ParseIni(
      "# comment\n[default]\nAWS_Access_Key_Id = A ; note\nregion=us-east-1\ns3 =\n  max_concurrent_requests = 10\n"
      "\n[profile x]\n; c\nkey = value#kept\n");
  ASSERT_OK(ini);
  // Shows two rules at once: keys are stored in lower case, and " ;" after a value starts a
  // comment.
  EXPECT_EQ((*ini)["default"]["aws_access_key_id"], "A");
  EXPECT_EQ((*ini)["default"]["region"], "us-east-1");
  // The indented line belongs to the nested block under "s3 =", so it must not become a key of the
  // section.
  EXPECT_EQ((*ini)["default"].count("max_concurrent_requests"), 0u);
  // A "#" with no space before it is part of the value.
  EXPECT_EQ((*ini)["profile x"]["key"], "value#kept");
  EXPECT_FALSE(ParseIni("[open\n").ok());
  EXPECT_FALSE(ParseIni("[a]\nno equals sign\n").ok());
}

TEST(ParseTest, TimesAndAnswers) {
  auto t = ParseISO8601("2026-12-19T07:38:07.123Z");
  ASSERT_OK(t);
  // The comparison is in whole seconds, so the .123 in the input is accepted but its value is not
  // checked.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1797665887);
  // Years past what the clock's 64-bit nanoseconds hold are refused, not wrapped.
  for (const char* bad : {"", "2026-12-19", "2026-12-19T07:38:07", "2026-12-19T07:38:07+02:00", "x",
                          "1014-12-19T07:38:07Z", "9999-12-19T07:38:07Z"}) {
    EXPECT_FALSE(ParseISO8601(bad).ok()) << bad;
  }
  auto sts = ParseAssumeRoleWithWebIdentityResponse(kSTSResponse);
  ASSERT_OK(sts);
  EXPECT_EQ(sts->SessionToken, "web-session");
  ASSERT_TRUE(sts->Expires);
  // Pairs of input and a part of the expected message. The number 1 as AccessKeyId is refused
  // rather than converted to text.
  const std::vector<std::pair<std::string, std::string>> bad_json = {
      {"nope", "not a JSON object"},
      {R"({"Code":"Failure","AccessKeyId":"A","SecretAccessKey":"S"})", "has code \"Failure\""},
      {R"({"AccessKeyId":1,"SecretAccessKey":"S"})", "AccessKeyId is not a text"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})", "invalid time \"soon\""},
  };
  for (const auto& [in, want] : bad_json) {
    auto r = ParseCredentialsJSON(in, "t");
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_THAT(r.error().Message(), HasSubstr(want));
  }
  // A space becomes %20, not "+"; "~" stays and "*" is encoded. The second argument, true, leaves
  // slashes alone, for use in paths.
  EXPECT_EQ(URIEncode("a b/c~*"), "a%20b%2Fc~%2A");
  EXPECT_EQ(URIEncode("a b/c", true), "a%20b/c");
  // "+" and "=" inside a value are encoded, so they cannot be read as a space or a separator when
  // the form is decoded.
  EXPECT_EQ(EncodeForm({{"Filter.1.Name", "resource-id"}, {"v", "a+b="}}), "Filter.1.Name=resource-id&v=a%2Bb%3D");
}

}  // namespace
}  // namespace kes::aws

/*
 * Runs the EC2 detector against a local fake server that plays both the metadata service and the
 * EC2 API. The fixture registers replies for a healthy instance, and a test overrides single paths
 * to add tags, break a step or make it hang. Make then builds a detector pointed at that server,
 * and the tests compare the attributes, the requests in their exact order and the captured log
 * entries. Replies that matter to a detection have to be set before Detect runs.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/ec2/ec2_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/detector_test_util.h"
#include "core/config/confighttp/header.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::aws::ec2 {
namespace {

using metadatatest::FakeServer;
using metadatatest::Reply;
using metadatatest::Text;
using metadatatest::XML;
using ::testing::HasSubstr;
using Attrs = std::map<std::string, std::string>;

// The identity document as the fake serves it; kIdentity repeats its values under their attribute
// keys, so the two have to change together.
constexpr char kDocument[] =
    R"({"accountId":"123456789012","availabilityZone":"us-west-2b","imageId":"ami-5fb8c835",)"
    R"("instanceId":"i-1234567890abcdef0","instanceType":"t2.micro","region":"us-west-2"})";

// What a healthy detection yields with default settings. Provider and platform are constants of
// the detector, the host name comes from its own metadata path and the rest from kDocument.
const Attrs kIdentity = {
    {"cloud.provider", "aws"},          {"cloud.platform", "aws_ec2"},         {"cloud.region", "us-west-2"},
    {"cloud.account.id", "123456789012"}, {"cloud.availability_zone", "us-west-2b"}, {"host.id", "i-1234567890abcdef0"},
    {"host.image.id", "ami-5fb8c835"},  {"host.type", "t2.micro"},         {"host.name", "ip-10-0-0-1.ec2.internal"},
};

// Returns base plus more; for a key in both, the value from more wins.
Attrs With(Attrs base, const Attrs& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// The text of the entry's field "error".
std::string ErrorField(const log::LoggedEntry& e) {
  // Get yields null when the field holds another type, so only a text field counts. The fallback
  // text makes a failed match readable.
  for (const auto& [k, v] : e.ContextMap()) {
    if (k == "error" && v.Get<std::string>() != nullptr) return *v.Get<std::string>();
  }
  return "<no error field>";
}

// Each test gets a fresh server and a fresh log observer; Make has to come after SetUp because it
// reads the server's URL.
class EC2DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeServer::Start();
    ASSERT_TRUE(fake_);
    // The metadata client asks for a session token by PUT before its first GET, so without this
    // reply the probe would not get through.
    fake_->Set("PUT", "/latest/api/token", Text("token"));
    fake_->Set("GET", "/latest/meta-data/instance-id", Text("i-1234567890abcdef0"));
    fake_->Set("GET", "/latest/dynamic/instance-identity/document", Text(kDocument));
    fake_->Set("GET", "/latest/meta-data/hostname", Text("ip-10-0-0-1.ec2.internal"));
    // Debug level is needed because the detector reports absent metadata and the missing context
    // client as debug entries.
    std::tie(core_, logs_) = log::NewObserver(log::Level::kDebug);
  }
  Result<std::shared_ptr<Detector>> Make(const Config& cfg, bool fail = false) {
    ::kes::aws::LoadOptions base;
    // Credentials and the API endpoint come from this map rather than the process environment, so
    // the machine running the test has no influence.
    const std::map<std::string, std::string> env = {
        {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret"}, {"AWS_ENDPOINT_URL_EC2", fake_->URL()}};
    // The map is captured by value, since the function outlives this call inside the options held
    // by the detector.
    base.env = [env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Metadata and API requests reach the same server; they stay distinguishable because the API
    // call is the only POST.
    base.imds_endpoint = fake_->URL();
    return NewDetectorWithOptions(log::Logger(core_), cfg, fail, base);
  }
  // Method and path of each request since the last ClearRequests, in order of arrival.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& s : fake_->Requests()) out.push_back(s.method + " " + s.path);
    return out;
  }
  std::unique_ptr<FakeServer> fake_;
  std::shared_ptr<log::Core> core_;
  std::shared_ptr<log::ObservedLogs> logs_;
};

TEST_F(EC2DetectorTest, IdentityAndTags) {
  // The key broken is listed but has no value reply of its own, so reading it fails. The key
  // environment is there to tell anchored from unanchored patterns.
  fake_->Set("GET", "/latest/meta-data/tags/instance", Text("env\nenvironment\nName\nbroken\n"));
  fake_->Set("GET", "/latest/meta-data/tags/instance/env", Text("prod"));
  fake_->Set("GET", "/latest/meta-data/tags/instance/environment", Text("production"));
  fake_->Set("GET", "/latest/meta-data/tags/instance/Name", Text("web"));
  fake_->Set("POST", "/", XML(R"(<DescribeTagsResponse><tagSet>
      <item><key>env</key><value>prod</value></item>
      <item><key>environment</key><value>production</value></item>
      <item><key>team</key><value>core</value></item></tagSet></DescribeTagsResponse>)"));
  // The four requests of a detection without tags. The token is fetched once and reused for the
  // three reads.
  const std::vector<std::string> identity_paths = {"PUT /latest/api/token", "GET /latest/meta-data/instance-id",
                                                   "GET /latest/dynamic/instance-identity/document",
                                                   "GET /latest/meta-data/hostname"};
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> all = identity_paths;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // An empty want_warning means that no warning may be logged.
  struct Case {
    std::string name, yaml;
    Attrs want;
    std::vector<std::string> want_paths;
    std::string want_warning;
  };
  const std::vector<Case> cases = {
      {"identity only", "{}", kIdentity, identity_paths, ""},
      {"no tag request without patterns", "tags_from_imds: true", kIdentity, identity_paths, ""},
      {"host.name off is still requested",
       "resource_attributes: {host.name: {enabled: false}}",
       [] {
         Attrs a = kIdentity;
         a.erase("host.name");
         return a;
       }(),
       identity_paths, ""},
      {"tags from the API, unanchored pattern", "tags: [env]",
       With(kIdentity, {{"ec2.tag.env", "prod"}, {"ec2.tag.environment", "production"}}), plus({"POST /"}), ""},
      {"tags from the API, anchored pattern", "tags: ['^env$']", With(kIdentity, {{"ec2.tag.env", "prod"}}),
       plus({"POST /"}), ""},
      {"tags from instance metadata, one value unreadable", "tags: ['^env$', Name, broken]\ntags_from_imds: true",
       With(kIdentity, {{"ec2.tag.env", "prod"}, {"ec2.tag.Name", "web"}}),
       plus({"GET /latest/meta-data/tags/instance", "GET /latest/meta-data/tags/instance/env",
             "GET /latest/meta-data/tags/instance/Name", "GET /latest/meta-data/tags/instance/broken"}),
       "failed to fetch tags from IMDS"},
      {"tags even with every attribute off",
       "tags: [team]\nresource_attributes: {cloud.account.id: {enabled: false}, cloud.availability_zone: {enabled: false}, "
       "cloud.platform: {enabled: false}, cloud.provider: {enabled: false}, cloud.region: {enabled: false}, "
       "host.id: {enabled: false}, host.image.id: {enabled: false}, host.name: {enabled: false}, host.type: {enabled: false}}",
       {{"ec2.tag.team", "core"}}, plus({"POST /"}), ""},
  };
  // Every case builds its own detector, so each starts without a token and its path list begins
  // with the PUT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and log entries are cleared before each case, otherwise the exact comparisons would
    // count those of the previous one.
    fake_->ClearRequests();
    logs_->TakeAll();
    auto d = Make(DecodeSection<Config>(c.yaml));
    ASSERT_OK(d);
    auto got = (*d)->Detect(Context::Background());
    ASSERT_OK(got);
    EXPECT_EQ(AttributeTexts(got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
    EXPECT_EQ(Paths(), c.want_paths);
    auto warnings = logs_->FilterLevelExact(log::Level::kWarn);
    if (c.want_warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].entry.message, c.want_warning);
      // The wrapped error names the tag key first and then the metadata path that failed.
      EXPECT_THAT(ErrorField(warnings[0]),
                  HasSubstr("failed to get tag value for key \"broken\": failed to get tags/instance/broken from IMDS"));
    }
  }
  // The API request names the instance.
  auto posts = fake_->Requests();
  const auto& post = posts.back();
  ASSERT_EQ(post.method, "POST");
  auto form = confighttp::ParseQuery(post.body);
  EXPECT_EQ(form["Action"].front(), "DescribeTags");
  EXPECT_EQ(form["Filter.1.Name"].front(), "resource-id");
  EXPECT_EQ(form["Filter.1.Value.1"].front(), "i-1234567890abcdef0");
  // An unset result limit and an empty page token are left out of the form, not sent as blank
  // fields.
  EXPECT_EQ(form.count("MaxResults"), 0u);
  EXPECT_EQ(form.count("NextToken"), 0u);
}

// Breaks one metadata step at a time. Only the instance ID probe honours the flag: with it off, a
// 404 there gives an empty resource, yet a 404 on the document or the host name is still an error.
TEST_F(EC2DetectorTest, MissingMetadata) {
  struct Case {
    std::string name;
    std::string broken_path;
    bool fail;
    std::string want_error;  // empty: an empty resource without error
  };
  const std::vector<Case> cases = {
      {"not on EC2", "/latest/meta-data/instance-id", false, ""},
      {"not on EC2, flag on", "/latest/meta-data/instance-id", true,
       "failed to get instance-id from IMDS: EC2 IMDS request GET /latest/meta-data/instance-id failed: 404 Not Found"},
      {"identity document missing", "/latest/dynamic/instance-identity/document", false,
       "failed getting identity document: failed to get instance identity document: "},
      {"host name missing", "/latest/meta-data/hostname", false, "failed getting hostname: failed to get hostname from IMDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a new server and observer for each case, so the 404 set for one case doesn't carry
    // over into the next.
    SetUp();
    fake_->Set("GET", c.broken_path, Text("", 404));
    auto d = Make(Config{}, c.fail);
    ASSERT_OK(d);
    auto got = (*d)->Detect(Context::Background());
    if (c.want_error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->resource.Attributes().Len(), 0);
      EXPECT_EQ(got->schema_url, "");
      EXPECT_EQ(logs_->FilterMessage("EC2 metadata unavailable").size(), 1u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error));
    }
  }
}

// A 403 from the API costs the tags only: the full identity is still returned, with one warning
// that carries the API's error code. The background context holds no HTTP client, hence the one
// debug entry about creating a default.
TEST_F(EC2DetectorTest, APIFailuresKeepTheIdentity) {
  fake_->Set("POST", "/", XML("<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                              "</Errors><RequestID>r</RequestID></Response>",
                              403));
  auto d = Make(DecodeSection<Config>("tags: ['.*']"));
  ASSERT_OK(d);
  auto got = (*d)->Detect(Context::Background());
  ASSERT_OK(got);
  EXPECT_EQ(AttributeTexts(got->resource), kIdentity);
  auto warnings = logs_->FilterMessage("failed fetching ec2 instance tags");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(ErrorField(warnings[0]), HasSubstr("api error UnauthorizedOperation: no"));
  EXPECT_EQ(logs_->FilterMessage("Error retrieving client from context thus creating default").size(), 1u);
}

// Patterns are compiled at creation, so the error appears before any detection runs.
TEST_F(EC2DetectorTest, ABadPatternFailsCreation) {
  auto d = Make(DecodeSection<Config>("tags: ['(']"));
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().Message(), HasSubstr("missing )"));
}

// The token request gets no answer, so nothing but the context's 300 ms deadline ends the probe.
// With the flag off, that counts as absent metadata and gives an empty resource. The 10 s bound
// leaves ample room for a slow machine.
TEST_F(EC2DetectorTest, ASilentServiceEndsWithinTheDetectionTimeout) {
  Reply hang;
  hang.hang = true;
  fake_->Set("PUT", "/latest/api/token", hang);
  auto d = Make(Config{}, false);
  ASSERT_OK(d);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto got = (*d)->Detect(ctx);
  cancel();
  ASSERT_OK(got);
  EXPECT_EQ(got->resource.Attributes().Len(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// An empty section keeps the defaults; the second section gives each scalar setting a value other
// than its default, so a key that isn't decoded shows up.
TEST(EC2ConfigTest, Defaults) {
  Config cfg = DecodeSection<Config>("{}");
  EXPECT_TRUE(cfg.Tags.empty());
  EXPECT_EQ(cfg.MaxAttempts, 3);
  EXPECT_EQ(cfg.MaxBackoff, std::chrono::seconds(20));
  EXPECT_FALSE(cfg.FailOnMissingMetadata);
  EXPECT_FALSE(cfg.TagsFromIMDS);
  Config set = DecodeSection<Config>("max_attempts: 5\nmax_backoff: 2s\ntags_from_imds: true\nfail_on_missing_metadata: true");
  EXPECT_EQ(set.MaxAttempts, 5);
  EXPECT_EQ(set.MaxBackoff, std::chrono::seconds(2));
  EXPECT_TRUE(set.TagsFromIMDS);
  EXPECT_TRUE(set.FailOnMissingMetadata);
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::aws::ec2

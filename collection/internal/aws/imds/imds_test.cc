/*
 * Runs the client against a local fake server and checks both what callers get back and which
 * requests reached the server. Fixture starts the server with a working token answer and builds a
 * client on it; a test then sets or replaces answers by method and path, makes its calls and
 * inspects the recorded requests. The cases cover headers, token sharing, retries, deadlines and
 * the choice of endpoint. The last test decodes documents with no server at all.
 */
#include "collection/internal/aws/imds/imds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "tools/testmain/status_matchers.h"

namespace kes::aws::imds {
namespace {

using metadatatest::FakeServer;
using metadatatest::Reply;
using metadatatest::Seen;
using metadatatest::Text;
using ::testing::HasSubstr;
using ::testing::Not;

// The two null keys are there on purpose: they must decode to empty fields.
constexpr char kDocument[] =
    R"({"accountId":"123456789012","architecture":"x86_64","availabilityZone":"us-west-2b","imageId":"ami-5fb8c835",)"
    R"("instanceId":"i-1234567890abcdef0","instanceType":"t2.micro","kernelId":null,"pendingTime":"2016-11-19T16:32:11Z",)"
    R"("privateIp":"10.158.112.84","ramdiskId":null,"region":"us-west-2","version":"2017-09-30"})";

// Holds the server together with the client, so the server lasts as long as the client that talks
// to it.
struct Fixture {
  std::unique_ptr<FakeServer> fake = FakeServer::Start();
  std::shared_ptr<Client> client;

  explicit Fixture(Options opts = {}) {
    // A constructor cannot use ASSERT, so a failed start leaves client null and each test stops at
    // its own ASSERT_TRUE(f.client).
    if (!fake) return;
    fake->Set("PUT", "/latest/api/token", Text("secret-session-token"));
    // Set after the caller's options are taken, so the tests never reach the real service or read
    // the environment for an endpoint.
    opts.endpoint = fake->URL();
    auto c = Client::New(std::move(opts));
    EXPECT_OK(c);
    if (c.ok()) client = *c;
  }
};

// Four reads must cost a single token request. GetRegion fetches the document again, which is why
// the identity path is expected twice.
TEST(IMDSTest, RequestsCarryTheTokenAndItsLifetime) {
  Fixture f;
  ASSERT_TRUE(f.client);
  f.fake->Set("GET", "/latest/meta-data/instance-id", Text("i-1234567890abcdef0"));
  f.fake->Set("GET", "/latest/meta-data/hostname", Text("ip-10-0-0-1.ec2.internal"));
  f.fake->Set("GET", "/latest/dynamic/instance-identity/document", Text(kDocument));
  const Context ctx = Context::Background();
  EXPECT_EQ(f.client->GetMetadata(ctx, "instance-id").value_or("?"), "i-1234567890abcdef0");
  EXPECT_EQ(f.client->GetMetadata(ctx, "hostname").value_or("?"), "ip-10-0-0-1.ec2.internal");
  auto doc = f.client->GetInstanceIdentityDocument(ctx);
  ASSERT_OK(doc);
  EXPECT_EQ(doc->Region, "us-west-2");
  EXPECT_EQ(f.client->GetRegion(ctx).value_or("?"), "us-west-2");

  // method, path, token TTL header, token header
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
      {"PUT", "/latest/api/token", "21600", ""},
      {"GET", "/latest/meta-data/instance-id", "", "secret-session-token"},
      {"GET", "/latest/meta-data/hostname", "", "secret-session-token"},
      {"GET", "/latest/dynamic/instance-identity/document", "", "secret-session-token"},
      {"GET", "/latest/dynamic/instance-identity/document", "", "secret-session-token"},
  };
  // The sizes are asserted before the loop, since it indexes both lists with the same i.
  auto seen = f.fake->Requests();
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, std::get<0>(want[i]));
    EXPECT_EQ(seen[i].path, std::get<1>(want[i]));
    EXPECT_EQ(seen[i].headers.Get("X-aws-ec2-metadata-token-ttl-seconds"), std::get<2>(want[i]));
    EXPECT_EQ(seen[i].headers.Get("X-aws-ec2-metadata-token"), std::get<3>(want[i]));
  }
}

TEST(IMDSTest, SevenConcurrentCallersShareOneTokenRequest) {
  Fixture f;
  ASSERT_TRUE(f.client);
  Reply slow = Text("shared-token");
  // Holds the token request open long enough for the other callers to arrive while it is in
  // flight; one that comes later finds the stored token, so the count stays at 1 either way.
  slow.delay = std::chrono::milliseconds(300);
  f.fake->Set("PUT", "/latest/api/token", slow);
  f.fake->Set("GET", "/latest/meta-data/instance-id", Text("i-1"));
  std::atomic<int> ok{0};
  {
    // The inner block ends the jthreads' life, which joins them, so all seven results are in
    // before the checks.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 7; ++i) {
      // The threads add to one counter, hence the atomic; a true adds 1.
      callers.emplace_back([&] { ok += f.client->GetMetadata(Context::Background(), "instance-id").ok(); });
    }
  }
  EXPECT_EQ(ok.load(), 7);
  EXPECT_EQ(f.fake->Count("PUT", "/latest/api/token"), 1u);
  EXPECT_EQ(f.fake->Count("GET", "/latest/meta-data/instance-id"), 7u);
  for (const Seen& s : f.fake->Requests()) {
    if (s.method == "GET") {
      EXPECT_EQ(s.headers.Get("X-aws-ec2-metadata-token"), "shared-token");
    }
  }
}

// Each row scripts the answers to the token request and to the item, then states the outcome and
// how many requests of each kind it may take. With the default of three attempts, a lasting 500
// gives three item requests, while a 404 gives one. The 401 row needs two of each: the first token
// is refused, the second accepted.
TEST(IMDSTest, AnswersAndRetries) {
  struct Case {
    std::string name;
    std::vector<Reply> token;  // successive answers of the token request (the last repeats)
    std::vector<Reply> item;   // successive answers of the item
    std::string want_body;     // empty: an error
    std::string want_error;
    size_t want_token_requests, want_item_requests;
    bool want_token_header;
  };
  const std::vector<Case> cases = {
      {"plain", {Text("t")}, {Text("v")}, "v", "", 1, 1, true},
      {"token refused with 404: read without token", {Text("", 404)}, {Text("v")}, "v", "", 1, 1, false},
      {"token refused with 403", {Text("", 403)}, {Text("v")}, "v", "", 1, 1, false},
      {"5xx retried", {Text("t")}, {Text("", 500), Text("", 503), Text("v")}, "v", "", 1, 3, true},
      {"429 retried", {Text("t")}, {Text("", 429), Text("v")}, "v", "", 1, 2, true},
      {"5xx until attempts run out", {Text("t")}, {Text("", 500)}, "",
       "EC2 IMDS request GET /latest/meta-data/item failed: 500 Internal Server Error", 1, 3, true},
      {"404 not retried", {Text("t")}, {Text("", 404)}, "", "EC2 IMDS request GET /latest/meta-data/item failed: 404 Not Found",
       1, 1, true},
      {"401 drops the token once", {Text("t1"), Text("t2")}, {Text("", 401), Text("v")}, "v", "", 2, 2, true},
      {"token 400 fails", {Text("", 400)}, {Text("v")}, "", "EC2 IMDS token request failed: 400 Bad Request", 1, 0, false},
      {"token 500 retried", {Text("", 500), Text("t")}, {Text("v")}, "v", "", 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    // Keeps the waits between attempts to a few milliseconds so the retry rows run fast.
    opts.max_backoff = std::chrono::milliseconds(5);
    Fixture f(opts);
    ASSERT_TRUE(f.client);
    auto sequence = [](std::vector<Reply> replies) {
      // The counter is shared through a pointer, so copies of the handler go on in the same
      // sequence. For the replies 500, 503, "v" the calls take index 0, 1, 2 and then stay at 2.
      auto n = std::make_shared<std::atomic<size_t>>(0);
      return [replies, n](const Seen&) { return replies[std::min((*n)++, replies.size() - 1)]; };
    };
    // Replaces the token answer that Fixture had set.
    f.fake->Set("PUT", "/latest/api/token", sequence(c.token));
    f.fake->Set("GET", "/latest/meta-data/item", sequence(c.item));
    auto got = f.client->GetMetadata(Context::Background(), "item");
    if (c.want_body.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error));
      EXPECT_THAT(got.error().Message(), Not(HasSubstr("t1")));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want_body);
    }
    EXPECT_EQ(f.fake->Count("PUT", "/latest/api/token"), c.want_token_requests);
    EXPECT_EQ(f.fake->Count("GET", "/latest/meta-data/item"), c.want_item_requests);
    auto seen = f.fake->Requests();
    // Looks at the last request only, and only if it was a read: in the row where the token
    // request fails with 400 no read follows, so there is no header to check.
    if (!seen.empty() && seen.back().method == "GET") {
      EXPECT_EQ(seen.back().headers.Has("X-aws-ec2-metadata-token"), c.want_token_header);
    }
  }
}

TEST(IMDSTest, ASilentServiceEndsWithinTheCallersDeadline) {
  Options opts;
  // Longer than the bound checked below, so only the caller's 400 ms deadline can end the call in
  // time.
  opts.attempt_timeout = std::chrono::seconds(30);
  Fixture f(opts);
  ASSERT_TRUE(f.client);
  Reply hang;
  hang.hang = true;
  f.fake->Set("PUT", "/latest/api/token", hang);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(400));
  const auto start = std::chrono::steady_clock::now();
  auto got = f.client->GetMetadata(ctx, "instance-id");
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("EC2 IMDS token request failed"));
  // Far above 400 ms to tolerate a slow machine, yet well below the 30 s attempt limit.
  EXPECT_LT(took, std::chrono::seconds(10));
  // Without a token answer the client must fail, not fall back to a read without a token.
  EXPECT_EQ(f.fake->Count("GET", "/latest/meta-data/instance-id"), 0u);
}

TEST(IMDSTest, EndpointFromTheEnvironment) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  fake->Set("PUT", "/latest/api/token", Text("t"));
  fake->Set("GET", "/latest/meta-data/instance-id", Text("i-env"));
  Options opts;
  opts.env = [&](std::string_view name) -> std::optional<std::string> {
    // The trailing slash checks that the endpoint is trimmed; otherwise the request paths would
    // start with two slashes and miss the answers set above.
    if (name == "AWS_EC2_METADATA_SERVICE_ENDPOINT") return fake->URL("/");
    return std::nullopt;
  };
  // Passed by copy, so opts can be changed and used again below.
  auto client = Client::New(opts);
  ASSERT_OK(client);
  EXPECT_EQ((*client)->GetMetadata(Context::Background(), "instance-id").value_or("?"), "i-env");
  // The scheme is checked when the client is built, so this fails without any request.
  opts.env = [](std::string_view) -> std::optional<std::string> { return "ftp://x"; };
  EXPECT_FALSE(Client::New(opts).ok());
}

TEST(IdentityDocumentTest, Decoding) {
  auto doc = ParseInstanceIdentityDocument(kDocument);
  ASSERT_OK(doc);
  EXPECT_EQ(doc->AccountID, "123456789012");
  EXPECT_EQ(doc->AvailabilityZone, "us-west-2b");
  EXPECT_EQ(doc->ImageID, "ami-5fb8c835");
  EXPECT_EQ(doc->InstanceID, "i-1234567890abcdef0");
  EXPECT_EQ(doc->InstanceType, "t2.micro");
  EXPECT_EQ(doc->KernelID, "");
  // Each text must fail with its own message. The last one shows that a valid object followed by
  // more text is refused as a whole.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"region":5})", "region is not a text"},
      {R"({"region":"a"} trailing)", "not valid JSON"},
  };
  for (const auto& [in, want] : bad) {
    auto r = ParseInstanceIdentityDocument(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_THAT(r.error().Message(), HasSubstr(want));
  }
  // Unknown keys of any shape are ignored, and a document with none of the known keys is still
  // accepted.
  EXPECT_OK(ParseInstanceIdentityDocument(R"({"extra":{"nested":[1]}})"));
}

}  // namespace
}  // namespace kes::aws::imds

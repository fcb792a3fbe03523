/*
 * Tests the metadata client against the scripted FakeServer: status lines, loopback detection,
 * what goes over the wire, the body cap, deadlines, redirects and TLS. Most request tests follow
 * one path: start the fake, script its answers, build a client with MustClient, call Do, then
 * compare the result and often the fake's request log. Starting a fake also turns on the loopback
 * switch, which the redirect test depends on.
 */
#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "tools/testmain/status_matchers.h"

namespace kes::metadatahttp {
namespace {

using ::testing::HasSubstr;
using metadatatest::FakeServer;
using metadatatest::Reply;

// Uses EXPECT, as the ASSERT macros cannot be used in a function that returns a value. On failure
// it returns null, which callers test before going on.
std::shared_ptr<confighttp::Client> MustClient(confighttp::ClientConfig cfg = confighttp::NewDefaultClientConfig()) {
  auto c = NewClient(std::move(cfg));
  EXPECT_OK(c);
  return c.ok() ? *c : nullptr;
}

// 599 has no reason phrase, which covers the branch that gives the code alone.
TEST(StatusLineTest, CodesAndReasonPhrases) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"}, {401, "401 Unauthorized"}, {404, "404 Not Found"},
      {405, "405 Method Not Allowed"}, {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
      {599, "599"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(StatusLine(code), want) << code;
}

TEST(LoopbackTest, OnlyLoopbackLiteralsPass) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/latest", true},
      {"http://127.9.9.9/", true},
      {"https://[::1]:443/x", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://169.254.169.254/latest/api/token", false},
      {"http://[fd00:ec2::254]/latest", false},
      {"http://localhost:1/", false},
      {"http://instance-data.ec2.internal/", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://127.0.0.1@169.254.169.254/", false},
      {"no scheme", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsLoopbackURL(url), want) << url;
}

TEST(DoTest, RequestsReachTheFakeAsSent) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  fake->Set("PUT", "/latest/api/token", metadatatest::Text("tok"));
  fake->Set("GET", "/latest/meta-data/instance-id", metadatatest::Text("i-123"));
  auto client = MustClient();
  ASSERT_TRUE(client);

  Request put;
  put.method = "PUT";
  put.url = fake->URL("/latest/api/token");
  // Written with lower-case letters here and looked up below in another case, so the test also
  // covers header lookup that ignores case.
  put.headers.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = Do(*client, Context::Background(), put);
  ASSERT_OK(token);
  EXPECT_EQ(token->status, "200 OK");
  EXPECT_EQ(token->body, "tok");
  EXPECT_EQ(token->headers.Get("Content-Type"), "text/plain");

  Request get;
  // The script above names the path without a query; the fake matches on the path alone and logs
  // the query apart, still percent-encoded.
  get.url = fake->URL("/latest/meta-data/instance-id?a=b%20c");
  auto id = Do(*client, Context::Background(), get);
  ASSERT_OK(id);
  EXPECT_EQ(id->body, "i-123");

  Request missing;
  missing.url = fake->URL("/latest/meta-data/nothing");
  auto nf = Do(*client, Context::Background(), missing);
  // An unscripted path gives a 404, which is a result and not an error.
  ASSERT_OK(nf);
  EXPECT_EQ(nf->status_code, 404);
  EXPECT_EQ(nf->status, "404 Not Found");

  // The requests were sent one after another, so the positions in the log match the order of the
  // calls above.
  auto seen = fake->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/latest/api/token");
  EXPECT_EQ(seen[0].headers.Get("X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "21600");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/latest/meta-data/instance-id");
  EXPECT_EQ(seen[1].raw_query, "a=b%20c");
  EXPECT_EQ(fake->Count("GET", "/latest/meta-data/nothing"), 1u);
}

// Tries both sides of the limit: kMaxBodySize bytes pass and one byte more fails.
TEST(DoTest, BodyCapAtOneMebibyte) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  fake->Set("GET", "/exact", metadatatest::Text(std::string(kMaxBodySize, 'a')));
  fake->Set("GET", "/over", metadatatest::Text(std::string(kMaxBodySize + 1, 'a')));
  auto client = MustClient();
  ASSERT_TRUE(client);
  auto exact = Do(*client, Context::Background(), {.url = fake->URL("/exact")});
  ASSERT_OK(exact);
  EXPECT_EQ(exact->body.size(), static_cast<size_t>(kMaxBodySize));
  auto over = Do(*client, Context::Background(), {.url = fake->URL("/over")});
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().Message(), HasSubstr("response body larger than 1048576 bytes"));

  // A client made without the cap is held to it too.
  auto plain = confighttp::NewDefaultClientConfig().ToClient(Context::Background(), nullptr, {});
  ASSERT_OK(plain);
  // The first star opens the Result, the second the client pointer inside it. This client was made
  // without the cap option, so the check in Do is what refuses the body.
  auto over_plain = Do(**plain, Context::Background(), {.url = fake->URL("/over")});
  ASSERT_FALSE(over_plain.ok());
  EXPECT_THAT(over_plain.error().Message(), HasSubstr("response body larger than 1048576 bytes"));
}

TEST(DoTest, TheCallersDeadlineEndsAServerThatNeverAnswers) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  Reply hang;
  hang.hang = true;
  // The empty method makes the script answer any method on this path.
  fake->Set("", "/hang", hang);
  auto client = MustClient();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto res = Do(*client, ctx, {.url = fake->URL("/hang")});
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(res.ok());
  // The lower bound shows that the request really waited for the 300 ms deadline and did not fail
  // early for another reason; 50 ms are left for timer inaccuracy.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // The bound is the deadline plus scheduling slack on a busy machine, far below the fake's hold.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Covers both places of the check. The first two URLs are refused by Do itself; the third is a
// loopback URL that passes there, and its redirect target is refused by the guard in the client's
// transport.
TEST(DoTest, OffLoopbackHostsAreRefusedUnderTest) {
  auto fake = FakeServer::Start();  // turns the guard on
  ASSERT_TRUE(fake);
  ASSERT_TRUE(LoopbackOnly());
  Reply redirect;
  redirect.status = 302;
  redirect.headers.Set("Location", "http://169.254.169.254/latest/meta-data/");
  fake->Set("GET", "/redirect", redirect);
  auto client = MustClient();
  ASSERT_TRUE(client);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://169.254.169.254/latest/api/token", "refusing request to \"169.254.169.254\""},
      {"http://localhost:1/", "refusing request to \"localhost\""},
      {fake->URL("/redirect"), "refusing request to \"169.254.169.254\""},
  };
  for (const auto& [url, want] : cases) {
    auto res = Do(*client, Context::Background(), {.url = url});
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_THAT(res.error().Message(), HasSubstr(want));
  }
  // The one logged request shows that the first hop reached the fake, so the refusal came while
  // following the redirect.
  EXPECT_EQ(fake->Count("", "/redirect"), 1u);
}

TEST(DoTest, TLSUnderTheFakesThrowawayCA) {
  auto fake = FakeServer::Start({.tls = true});
  ASSERT_TRUE(fake);
  fake->Set("GET", "/v2/credentials", metadatatest::JSON(R"({"AccessKeyId":"AKID"})"));
  confighttp::ClientConfig trusted = confighttp::NewDefaultClientConfig();
  trusted.TLS.Config.CAFile = fake->CAFile();
  // The temporary pointer from MustClient lives until the end of the full expression and so keeps
  // the client alive during Do.
  auto ok = Do(*MustClient(trusted), Context::Background(), {.url = fake->URL("/v2/credentials")});
  ASSERT_OK(ok);
  EXPECT_EQ(ok->body, R"({"AccessKeyId":"AKID"})");
  // This client has the default settings and does not know the throwaway CA, so verification of
  // the server's certificate fails.
  auto refused = Do(*MustClient(), Context::Background(), {.url = fake->URL("/v2/credentials")});
  EXPECT_FALSE(refused.ok());
  auto seen = fake->Requests();
  ASSERT_FALSE(seen.empty());
  // The trusted request was sent first, so it is the first entry; no count is asserted.
  EXPECT_TRUE(seen[0].tls);
}

}  // namespace
}  // namespace kes::metadatahttp

/*
 * Exercises the EC2 client at three levels: the decoders and parameter builders on their own,
 * whole calls against a local fake server, and a comparison with botocore. The server tests share
 * one pattern: start the fake, set its reply, load a configuration whose EC2 endpoint points at
 * it, call the client, then inspect the recorded requests. Answers come from XML files in the
 * testdata directory, so the expected values in the tests must change together with those files.
 */
#include "collection/internal/aws/ec2api/ec2_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "core/config/confighttp/header.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::aws::ec2api {
namespace {

using metadatatest::FakeServer;
using metadatatest::Reply;
using metadatatest::Seen;
using metadatatest::Text;
using metadatatest::XML;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened gives empty text rather than a failure here; it shows up later as
// an answer that is not valid XML.
std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(KES_SOURCE_DIR) + "/collection/internal/aws/ec2api/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decodes a form body into a sorted map, so comparisons built on it do not depend on the order of
// parameters. Of a repeated name only the first value is kept.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : confighttp::ParseQuery(body)) out[k] = v.empty() ? "" : v.front();
  return out;
}

// Answers the EC2 actions from the testdata files, by the form's Action.
Reply AnswerByAction(const Seen& s) {
  const std::string action = Form(s.body)["Action"];
  if (action == "DescribeTags") return XML(Testdata("describe_tags.xml"));
  if (action == "DescribeInstances") return XML(Testdata("describe_instances.xml"));
  // An action the fake does not know is answered with an error document, so a misspelt action
  // fails the test instead of passing on an empty answer.
  return XML(Testdata("error.xml"), 400);
}

// Loads a configuration from fixed variables only, with static example keys and a session token.
// The endpoint variable sends the requests to the fake, while the region is still needed for the
// signature's scope.
Result<Config> LoadFor(const FakeServer& fake) {
  LoadOptions opts;
  const std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
      {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
      {"AWS_SESSION_TOKEN", "session-token"},
      {"AWS_REGION", "us-west-2"},
      {"AWS_ENDPOINT_URL_EC2", fake.URL()},
  };
  // The map is captured by value, because the loaded configuration keeps this function after
  // LoadFor has returned.
  opts.env = [env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Caps each wait between attempts at 5 ms instead of the usual 400 or 800 ms, so the retry cases
  // finish quickly.
  opts.retry.max_backoff = std::chrono::milliseconds(5);
  return LoadDefaultConfig(std::move(opts));
}

// Checks the decoders without a server: full answers, the two forms of error text, malformed
// input, and an answer without any content.
TEST(EC2ParseTest, Answers) {
  auto tags = ParseDescribeTagsResponse(Testdata("describe_tags.xml"));
  ASSERT_OK(tags);
  // A fatal assertion, since the lines below index into the vector.
  ASSERT_EQ(tags->Tags.size(), 3u);
  EXPECT_EQ(tags->Tags[0].Key, "Name");
  EXPECT_EQ(tags->Tags[0].Value, "web & api");
  EXPECT_EQ(tags->Tags[0].ResourceID, "i-1234567890abcdef0");
  EXPECT_EQ(tags->Tags[0].ResourceType, "instance");
  // A tag without a value is kept with empty text, not dropped.
  EXPECT_EQ(tags->Tags[2].Value, "");
  // The token has to come through unchanged, as the caller sends it back to get the following
  // page.
  EXPECT_EQ(tags->NextToken, "page-2");

  auto inst = ParseDescribeInstancesResponse(Testdata("describe_instances.xml"));
  ASSERT_OK(inst);
  ASSERT_EQ(inst->Reservations.size(), 1u);
  ASSERT_EQ(inst->Reservations[0].Instances.size(), 1u);
  const Instance& i = inst->Reservations[0].Instances[0];
  EXPECT_EQ(i.InstanceID, "i-1234567890abcdef0");
  EXPECT_EQ(i.State, "running");
  EXPECT_EQ(i.AvailabilityZone, "eu-west-1c");
  ASSERT_EQ(i.Tags.size(), 1u);
  EXPECT_EQ(i.Tags[0].Value, "DBServer");

  EXPECT_EQ(ParseErrorResponse("403 Forbidden", Testdata("error.xml")).Message(),
            "StatusCode: 403 Forbidden, RequestID: b1f0c1de-5b7a-4c3e-9e1d-example, api error UnauthorizedOperation: "
            "You are not authorized to perform this operation.");
  // With no error document in the body, the status is all that can be reported.
  EXPECT_EQ(ParseErrorResponse("502 Bad Gateway", "<html>").Message(), "StatusCode: 502 Bad Gateway");

  // The cases are no input at all, an answer cut off in the middle, and well-formed XML with a
  // different root; the first two fail in parsing, the last in the root lookup.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "not valid XML"},
      {"<DescribeTagsResponse><tagSet>", "not valid XML"},
      {"<Other/>", "has no DescribeTagsResponse element"},
  };
  for (const auto& [in, want] : bad) {
    auto r = ParseDescribeTagsResponse(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_THAT(r.error().Message(), HasSubstr(want));
  }
  // The bare root element is a valid answer with zero tags, not an error.
  auto empty = ParseDescribeTagsResponse("<DescribeTagsResponse/>");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Tags.empty());
}

TEST(EC2ParamsTest, FormParameters) {
  DescribeTagsInput tags{{{"resource-id", {"i-1"}}, {"key", {"a", "b c"}}}, 50, "tok"};
  // ElementsAre also fixes the order, which decides the bytes of the body. Both the filters and
  // the values inside each filter count from 1, and the value "b c" is still unencoded at this
  // stage.
  EXPECT_THAT(DescribeTagsParams(tags),
              ElementsAre(std::pair<std::string, std::string>{"Action", "DescribeTags"},
                          std::pair<std::string, std::string>{"Version", "2016-11-15"},
                          std::pair<std::string, std::string>{"Filter.1.Name", "resource-id"},
                          std::pair<std::string, std::string>{"Filter.1.Value.1", "i-1"},
                          std::pair<std::string, std::string>{"Filter.2.Name", "key"},
                          std::pair<std::string, std::string>{"Filter.2.Value.1", "a"},
                          std::pair<std::string, std::string>{"Filter.2.Value.2", "b c"},
                          std::pair<std::string, std::string>{"MaxResults", "50"},
                          std::pair<std::string, std::string>{"NextToken", "tok"}));
  DescribeInstancesInput inst;
  inst.InstanceIDs = {"i-1", "i-2"};
  // With no limit and no token set, neither parameter may appear in the list.
  EXPECT_THAT(DescribeInstancesParams(inst),
              ElementsAre(std::pair<std::string, std::string>{"Action", "DescribeInstances"},
                          std::pair<std::string, std::string>{"Version", "2016-11-15"},
                          std::pair<std::string, std::string>{"InstanceId.1", "i-1"},
                          std::pair<std::string, std::string>{"InstanceId.2", "i-2"}));
}

// Runs both operations end to end and then checks what reached the server: the method, the path,
// the headers that signing adds, and the exact body.
TEST(EC2ClientTest, SignedQueryRequests) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  fake->Set("POST", "/", AnswerByAction);
  auto cfg = LoadFor(*fake);
  ASSERT_OK(cfg);
  auto client = Client::New(*cfg);
  ASSERT_OK(client);
  // The braces fill the input's fields in their declared order: filters, limit, token.
  auto tags = (*client)->DescribeTags(Context::Background(), {{{"resource-id", {"i-1234567890abcdef0"}}}, {}, {}});
  ASSERT_OK(tags);
  EXPECT_EQ(tags->Tags.size(), 3u);
  // Here the instance ids come first, followed by filters, limit and token; reordering the
  // struct's fields would change what these braces mean.
  auto inst = (*client)->DescribeInstances(Context::Background(), {{"i-1234567890abcdef0"}, {}, {}, {}});
  ASSERT_OK(inst);
  EXPECT_EQ(inst->Reservations.size(), 1u);

  auto seen = fake->Requests();
  // Two calls that succeed at the first attempt make two requests; a third would point to a retry.
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/");
    // All parameters travel in the body, so the URL must carry none.
    EXPECT_EQ(s.raw_query, "");
    EXPECT_EQ(s.headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_THAT(s.headers.Get("Authorization"), StartsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
    // The scope names the region from the environment and the service "ec2". The signed headers
    // are listed in alphabetical order and include the session token's, which is present because
    // the configuration has a token.
    EXPECT_THAT(s.headers.Get("Authorization"),
                HasSubstr("/us-west-2/ec2/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
                          "Signature="));
    EXPECT_EQ(s.headers.Get("X-Amz-Security-Token"), "session-token");
    // The form is YYYYMMDD'T'HHMMSS'Z': 8 + 1 + 6 + 1 = 16 characters.
    EXPECT_EQ(s.headers.Get("X-Amz-Date").size(), 16u);
  }
  // Compared as raw text to pin order and encoding; the hyphens stay as they are because they are
  // unreserved.
  EXPECT_EQ(seen[0].body,
            "Action=DescribeTags&Version=2016-11-15&Filter.1.Name=resource-id&Filter.1.Value.1=i-1234567890abcdef0");
  EXPECT_EQ(seen[1].body, "Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-1234567890abcdef0");
}

// Each case sets one fixed reply and checks both the error text and the number of requests, which
// shows whether the failure was retried.
TEST(EC2ClientTest, FailuresAndRetries) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
    size_t want_requests;
  };
  // Status 400 is normally final, so only the code inside the document can cause the retries
  // expected below.
  Reply throttled400 = XML(
      "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit exceeded.</Message></Error>"
      "</Errors><RequestID>r</RequestID></Response>",
      400);
  // A refusal is final after one request, while a server failure and throttling use up all three
  // attempts. The broken XML comes with status 200, so it fails in the decoder after Call has
  // succeeded, and is not retried either.
  const std::vector<Case> cases = {
      {"not authorized", XML(Testdata("error.xml"), 403),
       "operation error EC2: DescribeTags: StatusCode: 403 Forbidden, RequestID: b1f0c1de-5b7a-4c3e-9e1d-example, api error "
       "UnauthorizedOperation",
       1},
      {"server failure retried", Text("", 500), "StatusCode: 500 Internal Server Error", 3},
      {"throttled retried", throttled400, "api error RequestLimitExceeded: Request limit exceeded.", 3},
      {"answer not XML", XML("<DescribeTagsResponse>"), "operation error EC2: DescribeTags: EC2 answer is not valid XML", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request count starts from zero.
    auto fake = FakeServer::Start();
    ASSERT_TRUE(fake);
    fake->Set("POST", "/", c.reply);
    auto cfg = LoadFor(*fake);
    ASSERT_OK(cfg);
    auto client = Client::New(*cfg);
    ASSERT_OK(client);
    auto got = (*client)->DescribeTags(Context::Background(), {});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    // The tail of the secret key from LoadFor; it must not turn up in any error text.
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("EXAMPLEKEY")));
    EXPECT_EQ(fake->Count("POST", "/"), c.want_requests);
  }
}

// The server accepts the request but does not answer, so only the caller's deadline can end the
// call.
TEST(EC2ClientTest, ASilentEndpointEndsWithinTheDeadline) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  Reply hang;
  hang.hang = true;
  fake->Set("POST", "/", hang);
  auto cfg = LoadFor(*fake);
  ASSERT_OK(cfg);
  auto client = Client::New(*cfg);
  ASSERT_OK(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto got = (*client)->DescribeTags(ctx, {});
  cancel();
  EXPECT_FALSE(got.ok());
  // Much wider than the 300 ms deadline, so a slow machine does not fail the test while a call
  // that ignores its context still does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The deadline passes during the first attempt, and Call must stop there instead of starting a
  // second.
  EXPECT_EQ(fake->Count("POST", "/"), 1u);
}

// Loading without a region succeeds; the failure appears only when the client is made, because
// that is when the endpoint has to be worked out.
TEST(EC2ClientTest, NeedsARegionOrEndpoint) {
  LoadOptions opts;
  opts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto cfg = LoadDefaultConfig(opts);
  ASSERT_OK(cfg);
  auto client = Client::New(*cfg);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "no region is set for the ec2 endpoint");
}

// botocore's own EC2 and instance-metadata clients against the fake: they must decode the fake's
// answers as this package does, and send the same requests as this package's clients.
TEST(BotocoreFidelityTest, SameRequestsAndAnswers) {
  // The probe uses the same interpreter as the real run below, so its result holds for that run.
  auto probe = testing::RunCommand("/usr/bin/python3 -c 'import botocore.session' 2>&1");
  KES_REQUIRE_PEER_IF(probe.exit_code == 0, "python3-botocore is not installed");
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  fake->Set("POST", "/", AnswerByAction);
  fake->Set("PUT", "/latest/api/token", Text("imds-session-token"));
  // The role lookup takes two reads: this path returns the role's name, and the same path with the
  // name appended returns its credentials.
  fake->Set("GET", "/latest/meta-data/iam/security-credentials/", Text("collector-role"));
  // The expiry is far in the future, which keeps the credentials outside the cache's five-minute
  // window.
  fake->Set("GET", "/latest/meta-data/iam/security-credentials/collector-role",
            Text(R"({"Code":"Success","LastUpdated":"2026-12-19T06:00:00Z","Type":"AWS-HMAC","AccessKeyId":"ASIAROLE",)"
                 R"("SecretAccessKey":"role-secret","Token":"role-token","Expiration":"2099-01-01T00:00:00Z"})"));
  fake->Set("GET", "/latest/meta-data/placement/availability-zone/", Text("us-west-2b"));

  const std::string script = std::string(KES_SOURCE_DIR) + "/collection/internal/aws/ec2api/testdata/botocore_peer.py";
  // Proxy variables are removed so that the requests reach the local fake, and both shared files
  // point to /dev/null so that the settings of whoever runs the test have no influence.
  auto run = testing::RunCommand(
      "env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy -u AWS_PROFILE -u AWS_EC2_METADATA_DISABLED "
      "NO_PROXY='*' AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null /usr/bin/python3 " +
      testing::ShellQuote(script) + " " + testing::ShellQuote(fake->URL()) + " 2>&1");
  // The script's error output is merged into run.out, so a Python traceback is shown when the run
  // fails.
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const nlohmann::json peer = nlohmann::json::parse(run.out);
  // Copied before the recording is cleared, so that each side's requests can be summarised on
  // their own.
  std::vector<Seen> botocore_requests = fake->Requests();
  fake->ClearRequests();

  // This package's clients, the same calls.
  auto cfg = LoadFor(*fake);
  ASSERT_OK(cfg);
  auto client = Client::New(*cfg);
  ASSERT_OK(client);
  // The requests of both sides are later compared as ordered lists, so the calls from here on must
  // keep the order in which the peer script makes its own.
  auto tags = (*client)->DescribeTags(Context::Background(), {{{"resource-id", {"i-1234567890abcdef0"}}}, {}, {}});
  ASSERT_OK(tags);
  auto inst = (*client)->DescribeInstances(Context::Background(), {{"i-1234567890abcdef0"}, {}, {}, {}});
  ASSERT_OK(inst);
  imds::Options io;
  io.endpoint = fake->URL();
  auto imds_client = imds::Client::New(io);
  ASSERT_OK(imds_client);
  LoadOptions role_opts;
  // An environment without any variables offers no static keys, so the chain can get as far as the
  // instance role served by the fake.
  role_opts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  role_opts.imds_endpoint = fake->URL();
  auto role_cfg = LoadDefaultConfig(role_opts);
  ASSERT_OK(role_cfg);
  // The metadata requests for the role happen here, not in LoadDefaultConfig, as credentials are
  // fetched on first use.
  auto role = role_cfg->credentials->Retrieve(Context::Background());
  ASSERT_OK(role);
  auto az = (*imds_client)->GetMetadata(Context::Background(), "placement/availability-zone/");
  ASSERT_OK(az);
  std::vector<Seen> our_requests = fake->Requests();

  // What both decoded.
  std::vector<std::vector<std::string>> our_tags;
  for (const auto& t : tags->Tags) our_tags.push_back({t.Key, t.ResourceID, t.ResourceType, t.Value});
  EXPECT_EQ(peer["tags"].get<std::vector<std::vector<std::string>>>(), our_tags);
  EXPECT_EQ(peer["next_token"].get<std::string>(), tags->NextToken);
  ASSERT_EQ(peer["instances"].size(), 1u);
  // The peer prints each instance as an array, so fields are matched by position: 0 and 1 belong
  // to the reservation, 2 to 8 to the instance, and 9 holds its tags as key and value pairs.
  const auto& pi = peer["instances"][0];
  const Reservation& r = inst->Reservations[0];
  const Instance& i = r.Instances[0];
  EXPECT_EQ(pi[0], r.ReservationID);
  EXPECT_EQ(pi[1], r.OwnerID);
  EXPECT_EQ(pi[2], i.InstanceID);
  EXPECT_EQ(pi[3], i.ImageID);
  EXPECT_EQ(pi[4], i.InstanceType);
  EXPECT_EQ(pi[5], i.State);
  EXPECT_EQ(pi[6], i.PrivateDNSName);
  EXPECT_EQ(pi[7], i.PrivateIPAddress);
  EXPECT_EQ(pi[8], i.AvailabilityZone);
  EXPECT_EQ(pi[9][0][0], i.Tags[0].Key);
  EXPECT_EQ(pi[9][0][1], i.Tags[0].Value);
  EXPECT_EQ(peer["role_access_key"], role->AccessKeyID);
  EXPECT_EQ(peer["role_token"], role->SessionToken);
  // Checks the region that the peer reports; the fake's zone "us-west-2b" lies in it.
  EXPECT_EQ(peer["region"], "us-west-2");
  EXPECT_EQ(*az, "us-west-2b");

  // What both sent: method, path, the form's parameters, and the instance-metadata headers.
  auto summary = [](const std::vector<Seen>& reqs) {
    std::vector<std::string> out;
    for (const Seen& s : reqs) {
      std::string line = s.method + " " + s.path;
      if (s.method == "POST") {
        line += " " + s.headers.Get("Content-Type");
        // Form returns sorted names, so a different parameter order on the two sides does not
        // count as a difference.
        for (const auto& [k, v] : Form(s.body)) line += " " + k + "=" + v;
        // The signatures themselves depend on the time of signing and cannot be equal, so only the
        // scheme and the access key are compared.
        line += s.headers.Get("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0) == 0 ? " signed" : "";
        line += " token=" + s.headers.Get("X-Amz-Security-Token");
      } else {
        // These headers separate the metadata requests: the token request carries a lifetime, the
        // reads carry the token they were given.
        line += " ttl=" + s.headers.Get("X-aws-ec2-metadata-token-ttl-seconds");
        line += " token=" + s.headers.Get("X-aws-ec2-metadata-token");
      }
      out.push_back(line);
    }
    return out;
  };
  const auto theirs = summary(botocore_requests);
  const auto ours = summary(our_requests);
  // botocore asks for a token before each of its metadata reads; this client asks once.
  std::vector<std::string> theirs_reads, ours_reads;
  size_t their_tokens = 0, our_tokens = 0;
  // Counts the token requests and collects everything else. The void() after the comma gives both
  // branches of the conditional the same type, as push_back returns nothing.
  for (const auto& l : theirs) (l.rfind("PUT ", 0) == 0 ? (++their_tokens, void()) : theirs_reads.push_back(l));
  for (const auto& l : ours) (l.rfind("PUT ", 0) == 0 ? (++our_tokens, void()) : ours_reads.push_back(l));
  // Once the token requests are set aside, both lists must agree in content and in order.
  EXPECT_EQ(theirs_reads, ours_reads);
  EXPECT_GE(their_tokens, 1u);
  EXPECT_EQ(our_tokens, 2u);  // one per instance-metadata client (the role chain's and the plain one)
  for (const auto& l : theirs) {
    if (l.rfind("PUT ", 0) == 0) {
      // The lifetime is 21600 seconds, or six hours. The line ends in an empty token because the
      // request that asks for a token has none to send yet.
      EXPECT_EQ(l, "PUT /latest/api/token ttl=21600 token=");
    }
  }
}

}  // namespace
}  // namespace kes::aws::ec2api

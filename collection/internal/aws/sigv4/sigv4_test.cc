/*
 * Checks the request signer in two ways: against values written out in the tests, and against
 * botocore, which signs the same requests in a Python process. One shared table of cases supplies
 * the requests. A helper turns a case into a fresh request, signs it and can hand back the signed
 * request, so that a test sees the headers added along the way. Two of the tests pick their case
 * by index, so the first two entries of the table must keep their places, while the botocore
 * comparison walks the whole table and pairs answers by position.
 */
#include "collection/internal/aws/sigv4/sigv4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/internal/aws/awsconfig/credentials.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::aws::sigv4 {
namespace {

// Everything is plain text, so a case can go to the signer here and into JSON for the Python side
// without loss. An empty token stands for credentials without a session, and time has the form of
// X-Amz-Date.
struct Case {
  std::string name;
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body, region, service, key, secret, token, time;
};

// Reads the stamp as UTC: timegm, unlike mktime, ignores the machine's time zone, so
// "20150830T123600Z" is 12:36 UTC wherever the test runs. A local reading would shift the signed
// date and change the signature.
std::chrono::system_clock::time_point At(const std::string& stamp) {
  std::tm tm{};
  strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Builds a new request on each call because Sign changes its argument in place; the table stays
// untouched and a case can be signed again by another test.
Result<Signature> SignCase(const Case& c, metadatahttp::Request* out = nullptr) {
  metadatahttp::Request req;
  req.method = c.method;
  req.url = c.url;
  for (const auto& [n, v] : c.headers) req.headers.Add(n, v);
  req.body = c.body;
  auto sig = Sign(req, Credentials{c.key, c.secret, c.token, "test", std::nullopt}, c.region, c.service, At(c.time));
  // Copied after Sign, so the caller gets the added headers too. The copy is made even when
  // signing failed.
  if (out) *out = req;
  return sig;
}

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kForm[] = "application/x-www-form-urlencoded; charset=utf-8";

// New cases belong at the end, since tests refer to entries 0 and 1 by number. A case added here
// is compared with botocore without further code.
const std::vector<Case>& Cases() {
  // The third case covers the canonical form: its query sorts by byte value to Empty, a=y, a=z,
  // b=2, c, upper case before lower, and its padded header value shrinks to "several blanks
  // inside". The last two cover the host: port 43117 has to stay in it, while 443 is the default
  // for https and drops out.
  static const std::vector<Case> cases = {
      {"the published IAM example", "GET", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
       {{"Content-Type", kForm}}, "", "us-east-1", "iam", "AKIDEXAMPLE", kSecret, "", "20150830T123600Z"},
      {"EC2 DescribeTags with a session token", "POST", "https://ec2.us-west-2.amazonaws.com/",
       {{"Content-Type", kForm}},
       "Action=DescribeTags&Version=2016-11-15&Filter.1.Name=resource-id&Filter.1.Value.1=i-1234567890abcdef0",
       "us-west-2", "ec2", "ASIAEXAMPLE", kSecret, "FQoGZXIvYXdzEXAMPLE//session+token=", "20261219T063000Z"},
      {"query sorted, header values collapsed, user agent unsigned", "GET",
       "https://ec2.eu-central-1.amazonaws.com/path/to-item_~.txt?b=2&a=z&a=y&Empty=&c=%2Fslash%20space",
       {{"X-Amz-Meta", "  several   blanks\tinside  "}, {"User-Agent", "kescol/1.0"}, {"Accept", "application/json"}},
       "", "eu-central-1", "ec2", "AKIDEXAMPLE", kSecret, "", "20000229T235959Z"},
      {"loopback endpoint with a port", "POST", "http://127.0.0.1:43117/", {{"Content-Type", kForm}},
       "Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-0abc", "cn-north-1", "ec2", "AKIDEXAMPLE", kSecret,
       "", "20261219T000000Z"},
      {"default port left out of the host", "GET", "https://sts.amazonaws.com:443/?Action=GetCallerIdentity&Version=2011-06-15",
       {}, "", "us-east-1", "sts", "AKIDEXAMPLE", kSecret, "tok", "20261219T120000Z"},
  };
  return cases;
}

TEST(SigV4Test, PublishedExampleSignature) {
  metadatahttp::Request req;
  auto sig = SignCase(Cases()[0], &req);
  ASSERT_OK(sig);
  // The scope starts with 20150830, the day part of the case's time, and the signed header names
  // are in lower case, sorted and joined by semicolons.
  EXPECT_EQ(sig->authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(req.headers.Get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(req.headers.Get("Authorization"), sig->authorization);
  // Without a token the header has to be absent, not sent with an empty value.
  EXPECT_FALSE(req.headers.Has("X-Amz-Security-Token"));
}

TEST(SigV4Test, SessionTokenIsSentAndSigned) {
  metadatahttp::Request req;
  auto sig = SignCase(Cases()[1], &req);
  ASSERT_OK(sig);
  EXPECT_EQ(req.headers.Get("X-Amz-Security-Token"), "FQoGZXIvYXdzEXAMPLE//session+token=");
  // The comma closing the expected text proves that the token header ends the list, so no further
  // header was signed.
  EXPECT_THAT(sig->authorization, ::testing::HasSubstr("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"));
  EXPECT_THAT(sig->authorization, ::testing::Not(::testing::HasSubstr(kSecret)));
  // Default-constructed credentials must give an error, not a signature made with an empty key.
  EXPECT_FALSE(Sign(req, Credentials{}, "r", "s", At("20261219T000000Z")).ok());
}

// botocore signs the same requests: its canonical request, string to sign and header must be ours.
TEST(SigV4Test, AgreesWithBotocore) {
  // Importing the module first tells a machine without botocore from a script that fails, which
  // the exit code check further down reports as an error.
  auto probe = testing::RunCommand("/usr/bin/python3 -c 'import botocore.auth' 2>&1");
  KES_REQUIRE_PEER_IF(probe.exit_code == 0, "python3-botocore is not installed");
  nlohmann::json in = nlohmann::json::array();
  for (const Case& c : Cases()) {
    // The headers become an array of [name, value] arrays, which keeps their order and would keep
    // repeated names.
    in.push_back({{"method", c.method}, {"url", c.url}, {"headers", c.headers}, {"body", c.body}, {"region", c.region},
                  {"service", c.service}, {"key", c.key}, {"secret", c.secret}, {"token", c.token}, {"time", c.time}});
  }
  // The cases travel through a file on standard input, so the quotes and blanks in them need no
  // shell escaping.
  testing::TempFile input(in.dump());
  const std::string script = std::string(KES_SOURCE_DIR) + "/collection/internal/aws/sigv4/testdata/botocore_sign.py";
  auto run = testing::RunCommand("/usr/bin/python3 " + testing::ShellQuote(script) + " < " + testing::ShellQuote(input.path()));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  nlohmann::json out = nlohmann::json::parse(run.out);
  // Must hold before the loop, which indexes the answers by case number.
  ASSERT_EQ(out.size(), Cases().size());
  for (size_t i = 0; i < Cases().size(); ++i) {
    SCOPED_TRACE(Cases()[i].name);
    auto sig = SignCase(Cases()[i]);
    ASSERT_OK(sig);
    // Compared in the order of derivation: the string to sign holds a hash of the canonical
    // request, and the header holds a signature over the string to sign. The first mismatch
    // therefore shows the stage that went wrong.
    EXPECT_EQ(sig->canonical_request, out[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(sig->string_to_sign, out[i]["string_to_sign"].get<std::string>());
    EXPECT_EQ(sig->authorization, out[i]["authorization"].get<std::string>());
  }
}

}  // namespace
}  // namespace kes::aws::sigv4

/*
 * Runs the detector against a fake metadata server and compares the attributes, schema address or
 * error text that come out. The endpoint address reaches the detector through a lookup function
 * passed in place of the process environment, so no real task is needed. Expected attributes are
 * put together from shared maps and compared as texts keyed by attribute name. The ARN helpers are
 * checked directly, without a server.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/ecs/ecs_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/detector_test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::aws::ecs {
namespace {

using metadatatest::FakeServer;
using metadatatest::JSON;
using metadatatest::Text;
using Attrs = std::map<std::string, std::string>;

// Reads a whole fixture from the testdata directory of ecsutil under the source root. A file that
// cannot be opened gives an empty text here, so the trouble only shows later in the comparison.
std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(KES_SOURCE_DIR) + "/collection/internal/aws/ecsutil/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

::kes::aws::imds::Getenv EndpointEnv(std::string url) {
  // The address is captured by value because the lookup outlives this call. An empty address
  // answers like an unset variable, which is how OutsideECS gets a detector without an endpoint.
  return [url](std::string_view n) -> std::optional<std::string> {
    if (n == "ECS_CONTAINER_METADATA_URI_V4" && !url.empty()) return url;
    return std::nullopt;
  };
}

// Region, account and id repeat the matching pieces of the task ARN, and the launch type is
// expected in lower case.
const Attrs kTask = {
    {"cloud.provider", "aws"},
    {"cloud.platform", "aws_ecs"},
    {"aws.ecs.task.arn", "arn:aws:ecs:us-west-2:111122223333:task/my-cluster/abcdef0123456789"},
    {"aws.ecs.task.family", "web"},
    {"aws.ecs.task.revision", "7"},
    {"aws.ecs.task.id", "abcdef0123456789"},
    {"cloud.account.id", "111122223333"},
    {"cloud.region", "us-west-2"},
    {"aws.ecs.cluster.arn", "arn:aws:ecs:us-west-2:111122223333:cluster/my-cluster"},
    {"cloud.availability_zone", "us-west-2a"},
    {"aws.ecs.launchtype", "fargate"},
};

// On a shared key the value from more wins. The base is taken by value, so the shared constants
// stay unchanged.
Attrs With(Attrs base, const Attrs& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// Lists are compared as JSON text, so the order of the entries counts. Entries at the same
// position belong together: a stream ARN is its group ARN followed by ":log-stream:" and the
// stream name. The first group is in eu-west-1 although the task is in us-west-2, so a log ARN can
// carry a region other than the task's.
const Attrs kLogs = {
    {"aws.log.group.names", R"(["/ecs/app","/ecs/worker"])"},
    {"aws.log.group.arns",
     R"(["arn:aws:logs:eu-west-1:111122223333:log-group:/ecs/app","arn:aws:logs:us-west-2:111122223333:log-group:/ecs/worker"])"},
    {"aws.log.stream.names", R"(["ecs/app/1","ecs/worker/2"])"},
    {"aws.log.stream.arns",
     R"(["arn:aws:logs:eu-west-1:111122223333:log-group:/ecs/app:log-stream:ecs/app/1",)"
     R"("arn:aws:logs:us-west-2:111122223333:log-group:/ecs/worker:log-stream:ecs/worker/2"])"},
};

TEST(ECSDetectorTest, Task) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  // The task document is served at the endpoint path plus "/task", the container's own document at
  // the path itself.
  fake->Set("GET", "/v4/id/task", JSON(Testdata("task.json")));
  fake->Set("GET", "/v4/id", JSON(Testdata("container.json")));
  // This ARN has four colon-separated parts, fewer than six, so region, account and id are empty:
  // their attributes are left out and the cluster "plain" becomes "arn:aws:ecs:::cluster/plain".
  // The launch type EXTERNAL yields no attribute either.
  fake->Set("GET", "/short/task",
            JSON(R"({"TaskARN":"arn:aws:ecs:us-west-2","Cluster":"plain","LaunchType":"EXTERNAL","Family":"f"})"));
  fake->Set("GET", "/short", JSON(R"({"DockerId":"x"})"));
  // Family and Revision are missing here and still come out as empty texts, while the missing
  // availability zone yields no attribute.
  fake->Set("GET", "/clusterarn/task",
            JSON(R"({"TaskARN":"arn:aws:ecs:eu-north-1:1:task/t1","Cluster":"arn:aws:ecs:eu-north-1:1:cluster/c","LaunchType":"EC2"})"));
  // With the flag off, a failing container document costs only the log attributes; with it on, the
  // same failure fails the detection. A failing task document is an error even with the flag off.
  fake->Set("GET", "/clusterarn", Text("", 500));
  struct Case {
    std::string name, path, yaml;
    bool fail;
    Attrs want;
    std::string want_error;
  };
  Attrs no_group_arns = With(kTask, kLogs);
  no_group_arns.erase("aws.log.group.arns");
  const std::vector<Case> cases = {
      {"task with two logging containers", "/v4/id", "{}", false, With(kTask, kLogs), ""},
      {"group ARNs off", "/v4/id", "resource_attributes: {aws.log.group.arns: {enabled: false}}", false, no_group_arns, ""},
      {"short task ARN, unknown launch type", "/short", "{}", false,
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_ecs"}, {"aws.ecs.task.arn", "arn:aws:ecs:us-west-2"},
        {"aws.ecs.task.family", "f"}, {"aws.ecs.task.revision", ""}, {"aws.ecs.cluster.arn", "arn:aws:ecs:::cluster/plain"}},
       ""},
      {"cluster ARN kept, container metadata failing", "/clusterarn", "{}", false,
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_ecs"}, {"aws.ecs.task.arn", "arn:aws:ecs:eu-north-1:1:task/t1"},
        {"aws.ecs.task.family", ""}, {"aws.ecs.task.revision", ""}, {"aws.ecs.task.id", "t1"}, {"cloud.account.id", "1"},
        {"cloud.region", "eu-north-1"}, {"aws.ecs.cluster.arn", "arn:aws:ecs:eu-north-1:1:cluster/c"},
        {"aws.ecs.launchtype", "ec2"}},
       ""},
      {"container metadata failing, flag on", "/clusterarn", "{}", true, {},
       "ecs container metadata unavailable: request GET " + fake->URL("/clusterarn") + " failed - \"500 Internal Server Error\""},
      {"task metadata failing", "/none", "{}", false, {},
       "unable to fetch task metadata: request GET " + fake->URL("/none/task") + " failed - \"404 Not Found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDetectorWithEnv({}, DecodeSection<Config>(c.yaml), c.fail, EndpointEnv(fake->URL(c.path)));
    ASSERT_OK(d);
    auto got = (*d)->Detect(Context::Background());
    if (!c.want_error.empty()) {
      // An error case ends here, since there is no resource to look at.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(AttributeTexts(got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
  }
}

// Building the detector succeeds without an endpoint whatever the flag says; only Detect turns the
// absence into an empty resource or an error.
TEST(ECSDetectorTest, OutsideECS) {
  auto quiet = NewDetectorWithEnv({}, Config{}, false, EndpointEnv(""));
  ASSERT_OK(quiet);
  auto got = (*quiet)->Detect(Context::Background());
  ASSERT_OK(got);
  EXPECT_EQ(got->resource.Attributes().Len(), 0);
  EXPECT_EQ(got->schema_url, "");
  auto strict = NewDetectorWithEnv({}, Config{}, true, EndpointEnv(""));
  ASSERT_OK(strict);
  auto failed = (*strict)->Detect(Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "ecs metadata unavailable: no task metadata endpoint detected");
}

TEST(ECSDetectorTest, ARNParts) {
  struct Case {
    std::string arn, region, account, id;
  };
  // The id is the last path segment of the sixth part, with or without a cluster before it, and a
  // seventh part is ignored. "arn:aws:ecs:us-west-2:1234" has five parts, so even its region and
  // account stay empty.
  const std::vector<Case> cases = {
      {"arn:aws:ecs:us-west-2:1234:task/cluster/abc", "us-west-2", "1234", "abc"},
      {"arn:aws:ecs:us-west-2:1234:task/abc", "us-west-2", "1234", "abc"},
      {"arn:aws:ecs:us-west-2:1234:task/abc:extra", "us-west-2", "1234", "abc"},
      {"arn:aws:ecs:us-west-2:1234", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseTaskARN(c.arn);
    EXPECT_EQ(p.region, c.region) << c.arn;
    EXPECT_EQ(p.account, c.account) << c.arn;
    EXPECT_EQ(p.task_id, c.id) << c.arn;
  }
  EXPECT_EQ(ConstructClusterArn("c", "r", "a"), "arn:aws:ecs:r:a:cluster/c");
  // A cluster that already starts with "arn:" is returned as it is, and region and account are not
  // used.
  EXPECT_EQ(ConstructClusterArn("arn:x", "r", "a"), "arn:x");
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::aws::ecs

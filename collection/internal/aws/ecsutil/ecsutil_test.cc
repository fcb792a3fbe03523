/*
 * Checks endpoint discovery through a fake environment, and fetching and decoding through a fake
 * HTTP server. The client tests go the whole way: they point the version 4 variable at the fake
 * server, build the provider from that and fetch, so discovery, request building, status handling
 * and decoding are covered together. Answers must be registered on the server before the fetch
 * that asks for them. Several error texts are compared in full, so rewording a message breaks
 * these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "collection/internal/aws/ecsutil/client.h"
#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "tools/testmain/status_matchers.h"

namespace kes::aws::ecsutil {
namespace {

using metadatatest::FakeServer;
using metadatatest::JSON;
using metadatatest::Reply;
using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

// The lambda keeps its own copy of env, so a temporary map may be passed. A name not in the map
// yields nullopt, as for an unset variable.
imds::Getenv EnvOf(Env env) {
  return [env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A file that cannot be opened yields empty text, which then shows up as an "invalid JSON" failure
// in the fetch.
std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(KES_SOURCE_DIR) + "/collection/internal/aws/ecsutil/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EndpointsTest, Discovery) {
  struct Case {
    std::string name;
    Env env;
    std::string want;        // the address, or empty for an error
    std::string want_error;  // the error's text
    // Compared only in error cases, where it is 3 because the version 4 failure is dropped once
    // version 3 is tried.
    int want_version = 0;
  };
  const std::vector<Case> cases = {
      {"version 4", {{"ECS_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4/abc"}}, "http://169.254.170.2/v4/abc"},
      {"version 4 trimmed", {{"ECS_CONTAINER_METADATA_URI_V4", "  http://h/v4 \n"}}, "http://h/v4"},
      {"blank version 4 falls back", {{"ECS_CONTAINER_METADATA_URI_V4", "   "}, {"ECS_CONTAINER_METADATA_URI", "http://h/v3"}},
       "http://h/v3"},
      {"invalid version 4 falls back", {{"ECS_CONTAINER_METADATA_URI_V4", "not a url"}, {"ECS_CONTAINER_METADATA_URI", "/v3"}},
       "/v3"},
      {"neither", {}, "", "no valid endpoint for environment variable ECS_CONTAINER_METADATA_URI: endpoint is empty", 3},
      {"version 3 invalid", {{"ECS_CONTAINER_METADATA_URI", "relative/path"}}, "",
       "no valid endpoint for environment variable ECS_CONTAINER_METADATA_URI: parse \"relative/path\": invalid URI for request",
       3},
      {"control character", {{"ECS_CONTAINER_METADATA_URI", "http://h/\x01"}}, "",
       "no valid endpoint for environment variable ECS_CONTAINER_METADATA_URI: parse \"http://h/\\x01\": invalid control "
       "character in URL",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = endpoints::GetTMEFromEnv(EnvOf(c.env));
    // A non-empty want marks a success case; continue skips the error checks, which would read an
    // error that is not there.
    if (!c.want.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want_error);
    auto* typed = errors::As<ErrNoTaskMetadataEndpointDetected>(got.error());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->MissingVersion, c.want_version);
  }
  // Asked directly, the version 4 lookup reports its own failure; through GetTMEFromEnv this error
  // would never be seen.
  auto v4 = endpoints::GetTMEV4FromEnv(EnvOf({}));
  ASSERT_FALSE(v4.ok());
  EXPECT_EQ(errors::As<ErrNoTaskMetadataEndpointDetected>(v4.error())->MissingVersion, 4);
}

TEST(ClientTest, TaskAndContainerRecords) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  fake->Set("GET", "/v4/abc/task", JSON(Testdata("task.json")));
  fake->Set("GET", "/v4/abc", JSON(Testdata("container.json")));
  auto provider = NewDetectedTaskMetadataProvider({}, EnvOf({{"ECS_CONTAINER_METADATA_URI_V4", fake->URL("/v4/abc")}}));
  ASSERT_OK(provider);
  auto task = (*provider)->FetchTaskMetadata(Context::Background());
  ASSERT_OK(task);
  EXPECT_EQ(task->Cluster, "my-cluster");
  EXPECT_EQ(task->TaskARN, "arn:aws:ecs:us-west-2:111122223333:task/my-cluster/abcdef0123456789");
  EXPECT_EQ(task->LaunchType, "FARGATE");
  EXPECT_EQ(task->Limits.CPU, 0.25);
  EXPECT_EQ(task->Limits.Memory, 512u);
  ASSERT_TRUE(task->EphemeralStorageMetrics);
  EXPECT_EQ(task->EphemeralStorageMetrics->Reserved, 20496);
  ASSERT_EQ(task->Containers.size(), 6u);
  EXPECT_EQ(task->Containers[1].LogOptions.Region, "eu-west-1");
  EXPECT_EQ(task->Containers[1].Labels.at("com.amazonaws.ecs.task-definition-family"), "web");
  EXPECT_EQ(task->Containers[1].Networks[0].IPv4Addresses[0], "10.0.2.106");
  // Container 1 has no exit code and container 3 has exit code 0; the optional keeps the two
  // apart, since an empty one does not equal 0.
  EXPECT_FALSE(task->Containers[1].ExitCode);
  EXPECT_EQ(task->Containers[3].ExitCode, 0);
  auto self = (*provider)->FetchContainerMetadata(Context::Background());
  ASSERT_OK(self);
  EXPECT_EQ(self->DockerID, "self");
  EXPECT_EQ(self->ContainerName, "collector");
  EXPECT_EQ(self->Limits.CPU, 2.0);

  // Two fetches make exactly two requests, in call order, so a retry or an extra probe would fail
  // here.
  auto seen = fake->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /v4/abc/task");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET /v4/abc");
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(s.body, "");
  }
}

TEST(ClientTest, Failures) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake);
  // "/bad/task" is valid JSON with a wrong kind for Cluster, while "/bad" is cut off, so the two
  // fail at different stages of decoding.
  fake->Set("GET", "/bad/task", JSON(R"({"Cluster": 5})"));
  fake->Set("GET", "/bad", JSON("{"));
  fake->Set("GET", "/slash//task", JSON(R"({"Cluster":"c"} trailing)"));
  auto make = [&](const std::string& path) {
    auto p = NewDetectedTaskMetadataProvider({}, EnvOf({{"ECS_CONTAINER_METADATA_URI_V4", fake->URL(path)}}));
    // EXPECT rather than ASSERT, because the lambda returns a value and a fatal assertion needs a
    // void function.
    EXPECT_OK(p);
    return *p;
  };
  auto missing = make("/none")->FetchTaskMetadata(Context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "request GET " + fake->URL("/none/task") + " failed - \"404 Not Found\"");
  auto bad_task = make("/bad")->FetchTaskMetadata(Context::Background());
  ASSERT_FALSE(bad_task.ok());
  EXPECT_EQ(bad_task.error().Message(),
            "encountered unexpected error reading response from ECS Task Metadata Endpoint: Cluster: want a text");
  auto bad_container = make("/bad")->FetchContainerMetadata(Context::Background());
  ASSERT_FALSE(bad_container.ok());
  EXPECT_THAT(bad_container.error().Message(),
              HasSubstr("encountered unexpected error reading response from ECS Container Metadata Endpoint: "));
  // A trailing slash doubles before "task"; only the first JSON value is read.
  auto slash = make("/slash/")->FetchTaskMetadata(Context::Background());
  ASSERT_OK(slash);
  EXPECT_EQ(slash->Cluster, "c");

  Reply hang;
  hang.hang = true;
  fake->Set("GET", "/hang/task", hang);
  // The client has no timeout of its own, so this 300 ms deadline is what ends the hanging
  // request.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(make("/hang")->FetchTaskMetadata(ctx).ok());
  cancel();
  // 10 seconds leaves ample room over the 300 ms deadline for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kes::aws::ecsutil

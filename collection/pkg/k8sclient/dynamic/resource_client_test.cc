/*
 * Checks the watch-event decoder and the resource client, the latter against an in-process API
 * server reached over real HTTPS. The decoder test feeds literal lines. The fixture starts a fresh
 * server and REST client for each test, so no objects or versions carry over. The client tests
 * then take one resource through writes, lists and a watch, relying on the server raising its
 * version by one for each write.
 */
#include "collection/pkg/k8sclient/dynamic/resource_client.h"

#include <gtest/gtest.h>

#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"
#include "collection/pkg/k8sclient/rest/status.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient {
namespace {

using nlohmann::json;

TEST(WatchEventTest, Decode) {
  auto added = DecodeWatchEvent(R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"7"}}})");
  ASSERT_OK(added);
  EXPECT_EQ(added->type, WatchEventType::kAdded);
  EXPECT_EQ(added->resource_version, "7");
  // An ERROR event carries a Status, which needs no metadata here, unlike the object of the other
  // types.
  auto err = DecodeWatchEvent(R"({"type":"ERROR","object":{"kind":"Status","code":410}})");
  ASSERT_OK(err);
  EXPECT_EQ(err->type, WatchEventType::kError);
  // In order: empty input, a non-object, cut-off JSON, no object, an unknown type, an object
  // without metadata, a type that is not a string.
  for (const char* bad : {"", "[]", "{", R"({"type":"ADDED"})", R"({"type":"NEW","object":{"metadata":{}}})",
                          R"({"type":"ADDED","object":{}})", R"({"type":3,"object":{"metadata":{}}})"}) {
    EXPECT_FALSE(DecodeWatchEvent(bad).ok()) << bad;
  }
}

class ResourceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = k8stest::FakeAPIServer::Start({k8stest::AuthMode::kToken});
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto r = rest::RESTClient::New(server_->ClientConfig());
    ASSERT_OK(r);
    rest_ = *r;
  }
  // Declared before rest_, so the fixture lets go of its client before the server is destroyed.
  std::unique_ptr<k8stest::FakeAPIServer> server_;
  std::shared_ptr<rest::RESTClient> rest_;
};

TEST_F(ResourceClientTest, CRUDMetadataOnlyAndDiscovery) {
  ResourceClient deployments(rest_, {"apps", "v1", "deployments"}, "ns");
  json d = {{"metadata", {{"name", "web"}, {"labels", {{"app", "web"}}}}}, {"spec", {{"replicas", 2}}}};
  auto created = deployments.Create(Context::Background(), d);
  ASSERT_OK(created);
  EXPECT_EQ((*created)["kind"], "Deployment");
  (*created)["spec"]["replicas"] = 3;
  auto updated = deployments.Update(Context::Background(), *created);
  ASSERT_OK(updated);
  // The first Update moved the stored version on, while *created still holds the one from Create,
  // so sending it again is a conflict.
  EXPECT_TRUE(IsConflict(deployments.Update(Context::Background(), *created).error()));

  ResourceClient meta(rest_, {"apps", "v1", "deployments"}, "ns", /*metadata_only=*/true);
  auto list = meta.List(Context::Background(), {});
  ASSERT_OK(list);
  EXPECT_EQ((*list)["kind"], "PartialObjectMetadataList");
  ASSERT_EQ((*list)["items"].size(), 1u);
  EXPECT_EQ((*list)["items"][0]["kind"], "PartialObjectMetadata");
  EXPECT_FALSE((*list)["items"][0].contains("spec"));
  EXPECT_EQ((*list)["items"][0]["metadata"]["labels"]["app"], "web");
  auto one = meta.Get(Context::Background(), "web");
  ASSERT_OK(one);
  EXPECT_EQ((*one)["kind"], "PartialObjectMetadata");

  EXPECT_OK(deployments.Delete(Context::Background(), "web"));
  EXPECT_TRUE(IsNotFound(deployments.Get(Context::Background(), "web").error()));

  auto resources = DiscoverResources(Context::Background(), *rest_);
  ASSERT_OK(resources);
  bool leases = false;
  for (const auto& r : *resources) leases = leases || (r.GroupVersion == "coordination.k8s.io/v1" && r.Name == "leases" && r.Namespaced);
  EXPECT_TRUE(leases);
}

TEST_F(ResourceClientTest, ListPagesAndWatchFromTheListVersion) {
  ResourceClient pods(rest_, {"", "v1", "pods"}, "default");
  for (const char* n : {"a", "b", "c"}) {
    ASSERT_OK(server_->Create("/api/v1/namespaces/default/pods", {{"metadata", {{"name", n}}}}));
  }
  // Three pods and a limit of 2 give pages of 2 and 1; the second has no continue token because
  // nothing is left.
  ListOptions opts{.Limit = 2};
  auto first = pods.List(Context::Background(), opts);
  ASSERT_OK(first);
  ASSERT_EQ((*first)["items"].size(), 2u);
  opts.Continue = (*first)["metadata"]["continue"];
  auto second = pods.List(Context::Background(), opts);
  ASSERT_OK(second);
  ASSERT_EQ((*second)["items"].size(), 1u);
  EXPECT_EQ((*second)["items"][0]["metadata"]["name"], "c");
  EXPECT_FALSE((*second)["metadata"].contains("continue"));

  // A change after the list, then compaction: the list's version is gone.
  ASSERT_OK(server_->Create("/api/v1/namespaces/default/pods", {{"metadata", {{"name", "d"}}}}));
  // The three pods took versions 2 to 4 and pod d took 5. Compact makes 5 the oldest usable
  // version, so the token and the watch, both at 4, are refused.
  server_->Compact();
  auto expired = pods.List(Context::Background(), opts);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(IsGone(expired.error()));

  const std::string rv = (*first)["metadata"]["resourceVersion"];
  std::vector<WatchEvent> events;
  EXPECT_OK(pods.Watch(Context::Background(), {.ResourceVersion = rv}, [&](WatchEvent ev) {
    events.push_back(std::move(ev));
    return false;
  }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, WatchEventType::kError);
  EXPECT_TRUE(IsGone(StatusErrorFromObject(events[0].object->dump())));
}

}  // namespace
}  // namespace kes::k8sclient

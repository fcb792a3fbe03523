/*
 * Decodes JSON literals into the typed records and checks the fields, the error texts and what
 * encoding leaves out. Every test goes through FromJSON, so the records' Visit lists and the codec
 * are checked together; a checked field missing from its list would show up here as an empty
 * value. The inputs are inline and no server is needed.
 */
#include "collection/pkg/k8sclient/api/types.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient::api {
namespace {

using nlohmann::json;

// The literal carries managedFields and volumes, which no record lists, to show that unknown
// fields pass without an error.
TEST(TypesTest, PodDecodesIgnoringUnknownFieldsAndEncodesBack) {
  json j = json::parse(R"({
    "apiVersion": "v1", "kind": "Pod",
    "metadata": {"name": "web-1", "namespace": "default", "uid": "u1", "labels": {"app": "web"},
                 "ownerReferences": [{"apiVersion": "apps/v1", "kind": "ReplicaSet", "name": "web-5d", "uid": "r1",
                                      "controller": true}],
                 "managedFields": [{"manager": "kubectl"}]},
    "spec": {"nodeName": "n1", "containers": [{"name": "c", "image": "nginx:1.25", "ports": [{"containerPort": 80}]}],
             "volumes": [{"name": "v"}]},
    "status": {"phase": "Running", "podIP": "10.0.0.5", "podIPs": [{"ip": "10.0.0.5"}],
               "containerStatuses": [{"name": "c", "containerID": "containerd://abc", "restartCount": 2, "ready": true}]}
  })");
  auto pod = FromJSON<Pod>(j);
  ASSERT_OK(pod);
  EXPECT_EQ(pod->Metadata.Labels.at("app"), "web");
  ASSERT_EQ(pod->Metadata.OwnerReferences.size(), 1u);
  EXPECT_EQ(pod->Metadata.OwnerReferences[0].Controller, std::optional<bool>(true));
  EXPECT_EQ(pod->Spec.Containers[0].Ports[0].ContainerPort, 80);
  EXPECT_EQ(pod->Status.ContainerStatuses[0].RestartCount, 2);
  json back = ToJSON(*pod);
  EXPECT_FALSE(back["metadata"].contains("managedFields"));
  EXPECT_FALSE(back["spec"].contains("hostNetwork"));  // empty values are left out
  EXPECT_EQ(back["status"]["podIPs"][0]["ip"], "10.0.0.5");
  auto again = FromJSON<Pod>(back);
  ASSERT_OK(again);
  // Compares the two encodings rather than the input: back has already lost the unknown and empty
  // fields, so a second round must change nothing.
  EXPECT_EQ(ToJSON(*again), back);
}

TEST(TypesTest, WrongTypesNameTheirPath) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The second case walks spec, then spec.containers, then [1], then .name; the first container
  // decodes without error, so the index is 1. The others cover a map value, a record and a
  // boolean.
  const Case cases[] = {
      {R"({"metadata": {"labels": {"a": 1}}})", "metadata.labels.a: expected string, got number"},
      {R"({"spec": {"containers": [{"name": "c"}, {"name": 3}]}})", "spec.containers[1].name: expected string, got number"},
      {R"({"status": "Running"})", "status: expected object, got string"},
      {R"({"spec": {"hostNetwork": "yes"}})", "spec.hostNetwork: expected boolean, got string"},
  };
  for (const auto& c : cases) {
    auto pod = FromJSON<Pod>(json::parse(c.json));
    ASSERT_FALSE(pod.ok()) << c.json;
    EXPECT_EQ(pod.error().Message(), c.error);
  }
}

TEST(TypesTest, LeaseAndMetadataOnly) {
  auto lease = FromJSON<Lease>(json::parse(
      R"({"metadata": {"name": "l", "resourceVersion": "7"}, "spec": {"holderIdentity": "a", "leaseDurationSeconds": 15}})"));
  ASSERT_OK(lease);
  EXPECT_EQ(lease->Spec.HolderIdentity, std::optional<std::string>("a"));
  // renewTime is absent from the JSON, so the optional must stay unset rather than hold an empty
  // string.
  EXPECT_FALSE(lease->Spec.RenewTime.has_value());
  auto meta = FromJSON<PartialObjectMetadata>(json::parse(
      R"({"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1", "metadata": {"name": "d", "uid": "x"}})"));
  ASSERT_OK(meta);
  EXPECT_EQ(meta->Metadata.UID, "x");
  auto rs = FromJSON<ReplicaSet>(json::parse(R"({"spec": {"replicas": 0, "selector": {"matchLabels": {"a": "b"}}}})"));
  ASSERT_OK(rs);
  EXPECT_EQ(rs->Spec.Replicas, std::optional<int32_t>(0));
  EXPECT_EQ(ToJSON(*rs)["spec"]["replicas"], 0);  // an optional that is set is written, zero included
}

}  // namespace
}  // namespace kes::k8sclient::api

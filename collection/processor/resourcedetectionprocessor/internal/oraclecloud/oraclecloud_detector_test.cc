/*
 * Drives the detector against a fake metadata server, scripting the HEAD probe and the GET of the
 * document separately where their outcomes must differ. The first test checks the mapping from
 * document to attributes and the requests themselves; the second walks through the failures in the
 * order Detect can meet them. Replies stay scripted until replaced, so the steps of the second
 * test depend on their order.
 */
#include "collection/processor/resourcedetectionprocessor/internal/oraclecloud/oraclecloud_detector.h"

#include <gtest/gtest.h>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::oraclecloud {
namespace {

using Attrs = std::map<std::string, std::string>;
constexpr const char* kPath = "/opc/v2/instance/";
// The cluster name and the realm sit in the nested metadata object, the rest at the top level; the
// extra member "other" checks that unknown members do no harm.
constexpr const char* kDocument = R"({"id": "ocid1.instance.x", "displayName": "node-1", "shape": "VM.Standard.E4",
  "canonicalRegionName": "eu-frankfurt-1", "availabilityDomain": "AD-1",
  "metadata": {"oke-cluster-display-name": "prod", "realm": "oc1"}, "other": 1})";

TEST(OracleCloudDetectorTest, Instance) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // The empty method serves HEAD and GET alike, so this one reply answers both the probe and the
  // document request.
  fake->Set("", kPath, metadatatest::JSON(kDocument));
  Config cfg;
  // Turned on so that the comparison below covers all ten attributes of the detector.
  cfg.ResourceAttributes.CloudResourceID.Enabled = true;
  auto got = detectortest::At<OracleCloudDetector>(fake->URL(), cfg, false)->Detect(Context());
  ASSERT_OK(got);
  EXPECT_EQ(detectortest::Attrs(got->resource), (Attrs{{"cloud.provider", "oracle_cloud"},
                                                       {"cloud.platform", "oracle_cloud_oke"},
                                                       {"cloud.region", "eu-frankfurt-1"},
                                                       {"cloud.resource_id", "ocid1.instance.x"},
                                                       {"cloud.availability_zone", "AD-1"},
                                                       {"host.id", "ocid1.instance.x"},
                                                       {"host.name", "node-1"},
                                                       {"host.type", "VM.Standard.E4"},
                                                       {"k8s.cluster.name", "prod"},
                                                       {"oracle_cloud.realm", "oc1"}}));
  EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
  // Taken before the second detection below adds its own requests, so exactly one probe and one
  // document request are expected.
  auto seen = fake->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].method, "GET");
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, kPath);
    EXPECT_EQ(s.raw_query, "");
    // Both requests must carry this header, the probe as well as the document request.
    EXPECT_EQ(s.headers.Get("Authorization"), "Bearer Oracle");
  }
  // By default cloud.resource_id is off.
  got = detectortest::At<OracleCloudDetector>(fake->URL(), Config{}, false)->Detect(Context());
  ASSERT_OK(got);
  EXPECT_FALSE(got->resource.Attributes().Get("cloud.resource_id").second);
}

TEST(OracleCloudDetectorTest, ProbeAndDocumentFailures) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // No probe answer: never an error.
  for (bool fail : {false, true}) {
    // Nothing is scripted yet, so the probe fails and Detect returns before it asks for the
    // document.
    auto got = detectortest::At<OracleCloudDetector>(fake->URL(), Config{}, fail)->Detect(Context());
    ASSERT_OK(got);
    EXPECT_EQ(got->resource.Attributes().Len(), 0);
  }
  // The probe passes, the document is refused: an error with the flag only.
  fake->Set("HEAD", kPath, metadatatest::Text(""));
  // From here the two methods have different replies, which gets Detect past the probe and into
  // the failed fetch.
  fake->Set("GET", kPath, metadatatest::Text("no", 500));
  auto lenient = detectortest::At<OracleCloudDetector>(fake->URL(), Config{}, false)->Detect(Context());
  ASSERT_OK(lenient);
  EXPECT_EQ(lenient->resource.Attributes().Len(), 0);
  auto strict = detectortest::At<OracleCloudDetector>(fake->URL(), Config{}, true)->Detect(Context());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(),
            "failed to get Oracle Cloud metadata: received non-OK response from OracleCloud IMDS: 500 Internal Server "
            "Error");
  // A probe that never answers gives up after 200 ms.
  fake->Set("HEAD", kPath, metadatatest::Reply{.hang = true});
  // This detector is used for both hanging cases, with only the server's replies changed in
  // between.
  auto det = detectortest::At<OracleCloudDetector>(fake->URL(), Config{}, true);
  auto hung = detectortest::DetectUnderDeadline(*det);
  // The flag is on, yet a hanging probe gives no error: it counts as not running on Oracle Cloud.
  ASSERT_OK(hung);
  // A document that never answers ends with the detection's deadline.
  fake->Set("HEAD", kPath, metadatatest::Text(""));
  fake->Set("GET", kPath, metadatatest::Reply{.hang = true});
  // The failed fetch shows as an error because det was built with the flag on; without it the
  // result would be an empty resource.
  EXPECT_FALSE(detectortest::DetectUnderDeadline(*det).ok());
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::oraclecloud

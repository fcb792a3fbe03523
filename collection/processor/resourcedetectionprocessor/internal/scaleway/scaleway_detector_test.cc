/*
 * Runs the detector against a fake metadata server and checks the emitted attributes, the request
 * sent and the outcome when metadata is missing or slow. The server tests start their own
 * FakeServer, script its reply for /conf and build a detector at its URL, where the last argument
 * says whether missing metadata is an error. RegionOfZone is tested alone, without a server.
 */
#include "collection/processor/resourcedetectionprocessor/internal/scaleway/scaleway_detector.h"

#include <gtest/gtest.h>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::scaleway {
namespace {

using Config = ScalewayDetector::Config;

using Attrs = std::map<std::string, std::string>;

TEST(ScalewayDetectorTest, Instance) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // The reply carries both "name" and "hostname"; host.name has to come from the first, hence
  // "web" below.
  fake->Set("GET", "/conf",
            metadatatest::JSON(R"({"id": "i-1", "name": "web", "hostname": "ignored", "commercial_type": "DEV1-S",
                                   "organization": "org-9", "location": {"zone_id": "fr-par-1"},
                                   "image": {"id": "img-2", "name": "Debian"}})"));
  auto got = detectortest::At<ScalewayDetector>(fake->URL(), Config{}, false)->Detect(Context());
  ASSERT_OK(got);
  const Attrs attrs = detectortest::Attrs(got->resource);
  EXPECT_EQ(attrs, (Attrs{{"cloud.account.id", "org-9"},
                          {"cloud.availability_zone", "fr-par-1"},
                          {"cloud.provider", "scaleway_cloud"},
                          {"cloud.platform", "scaleway_cloud_compute"},
                          {"cloud.region", "fr-par"},
                          {"host.id", "i-1"},
                          {"host.image.id", "img-2"},
                          {"host.image.name", "Debian"},
                          {"host.name", "web"},
                          {"host.type", "DEV1-S"}}));
  EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
  auto seen = fake->Requests();
  // A single request has to serve all ten attributes.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/conf");
  EXPECT_EQ(seen[0].raw_query, "format=json");

  // An empty zone allows no region, so cloud.region must be absent, while the image missing from
  // this reply still yields host.image.id as an empty string.
  fake->Set("GET", "/conf", metadatatest::JSON(R"({"location": {"zone_id": ""}})"));
  got = detectortest::At<ScalewayDetector>(fake->URL(), Config{}, false)->Detect(Context());
  ASSERT_OK(got);
  EXPECT_FALSE(got->resource.Attributes().Get("cloud.region").second);
  EXPECT_EQ(got->resource.Attributes().Get("host.image.id").first.AsString(), "");
}

TEST(ScalewayDetectorTest, Regions) {
  EXPECT_EQ(RegionOfZone("fr-par-1"), "fr-par");
  EXPECT_EQ(RegionOfZone("nl-ams-3"), "nl-ams");
  EXPECT_EQ(RegionOfZone("zone"), std::nullopt);
  // The only dash is the first character, so the region would be empty.
  EXPECT_EQ(RegionOfZone("-x"), std::nullopt);
  EXPECT_EQ(RegionOfZone(""), std::nullopt);
}

TEST(ScalewayDetectorTest, AbsentPlatformAndDeadline) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // No reply is set for /conf yet, so the server answers 404: the lenient detector returns an
  // empty resource, the strict one an error.
  auto lenient = detectortest::At<ScalewayDetector>(fake->URL(), Config{}, false)->Detect(Context());
  ASSERT_OK(lenient);
  EXPECT_EQ(lenient->resource.Attributes().Len(), 0);
  auto strict = detectortest::At<ScalewayDetector>(fake->URL(), Config{}, true)->Detect(Context());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(),
            "scaleway metadata unavailable: instance metadata: unexpected status 404 Not Found");

  // The reply now hangs, so the error has to come from the deadline and not from a status.
  fake->Set("GET", "/conf", metadatatest::Reply{.hang = true});
  auto det = detectortest::At<ScalewayDetector>(fake->URL(), Config{}, true);
  EXPECT_FALSE(detectortest::DetectUnderDeadline(*det).ok());
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::scaleway

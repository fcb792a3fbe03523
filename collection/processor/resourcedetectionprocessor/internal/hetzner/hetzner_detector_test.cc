/*
 * Runs the detector against a fake HTTP server with scripted replies and compares the attributes,
 * errors and request paths that result. Each test starts its own server, and each change of
 * configuration or flag builds a new detector at the server's URL plus kBase. The cases go from a
 * complete server, through failing entries, to hosts that count as not being on Hetzner Cloud,
 * where even fail_on_missing_metadata gives no error.
 */
#include "collection/processor/resourcedetectionprocessor/internal/hetzner/hetzner_detector.h"

#include <gtest/gtest.h>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::hetzner {
namespace {

using Config = HetznerDetector::Config;

using Attrs = std::map<std::string, std::string>;
constexpr std::string_view kBase = "/hetzner/v1/metadata";

void ScriptServer(metadatatest::FakeServer& fake) {
  const std::string base(kBase);
  // The white space around srv-1 and after 4711 checks that values are trimmed before they reach
  // the attributes.
  fake.Set("GET", base + "/hostname", metadatatest::Text(" srv-1\n"));
  fake.Set("GET", base + "/instance-id", metadatatest::Text("4711\n"));
  fake.Set("GET", base + "/region", metadatatest::Text("eu-central"));
  fake.Set("GET", base + "/availability-zone", metadatatest::Text("fsn1-dc14"));
}

TEST(HetznerDetectorTest, Server) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  ScriptServer(*fake);
  // cloud.platform is missing here although Detect sets it, because its switch is off by default.
  const Attrs all = {{"cloud.provider", "hetzner"},
                     {"host.id", "4711"},
                     {"host.name", "srv-1"},
                     {"cloud.region", "eu-central"},
                     {"cloud.availability_zone", "fsn1-dc14"}};
  auto got = detectortest::At<HetznerDetector>(fake->URL(kBase), Config{}, false)->Detect(Context());
  ASSERT_OK(got);
  EXPECT_EQ(detectortest::Attrs(got->resource), all);
  EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
  std::vector<std::string> paths;
  for (const auto& s : fake->Requests()) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.raw_query, "");
    paths.push_back(s.path);
  }
  const std::string base(kBase);
  // The first hostname request is the platform probe; the second reads the value for host.name.
  // The order is compared exactly, so moving a lookup in Detect breaks this test.
  EXPECT_EQ(paths, (std::vector<std::string>{base + "/hostname", base + "/instance-id", base + "/hostname",
                                             base + "/region", base + "/availability-zone"}));

  Config platform;
  platform.ResourceAttributes.CloudPlatform.Enabled = true;
  got = detectortest::At<HetznerDetector>(fake->URL(kBase), platform, false)->Detect(Context());
  ASSERT_OK(got);
  EXPECT_EQ(detectortest::Attrs(got->resource)["cloud.platform"], "hetzner.cloud_server");

  // These five are the switches that are on by default. With them off each setter drops its value,
  // so the resource is empty although the lookups succeed.
  Config off;
  for (auto* a :
       {&off.ResourceAttributes.CloudAvailabilityZone, &off.ResourceAttributes.CloudProvider,
        &off.ResourceAttributes.CloudRegion, &off.ResourceAttributes.HostID, &off.ResourceAttributes.HostName}) {
    a->Enabled = false;
  }
  got = detectortest::At<HetznerDetector>(fake->URL(kBase), off, false)->Detect(Context());
  ASSERT_OK(got);
  EXPECT_EQ(got->resource.Attributes().Len(), 0);
}

TEST(HetznerDetectorTest, MissingEntries) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  ScriptServer(*fake);
  const std::string base(kBase);
  // Both entries fail, but only the 404 has a body; the id and host name stay as scripted.
  fake->Set("GET", base + "/region", metadatatest::Text(" gone \n", 404));
  fake->Set("GET", base + "/availability-zone", metadatatest::Text("", 500));
  auto lenient = detectortest::At<HetznerDetector>(fake->URL(kBase), Config{}, false)->Detect(Context());
  ASSERT_OK(lenient);
  EXPECT_EQ(detectortest::Attrs(lenient->resource)["cloud.region"], "gone");  // the trimmed body of the refusal
  EXPECT_EQ(detectortest::Attrs(lenient->resource)["cloud.availability_zone"], "");
  auto strict = detectortest::At<HetznerDetector>(fake->URL(kBase), Config{}, true)->Detect(Context());
  ASSERT_FALSE(strict.ok());
  // Two of the four lookups failed, so the joined message has two lines, in the order of the
  // lookups.
  EXPECT_EQ(strict.error().Message(),
            "metadata entry region: unexpected status 404 Not Found\n"
            "metadata entry availability-zone: unexpected status 500 Internal Server Error");
}

TEST(HetznerDetectorTest, AbsentPlatformIsNeverAnError) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  fake->Set("GET", std::string(kBase) + "/hostname", metadatatest::Text(""));  // answered, but empty
  for (bool fail : {false, true}) {
    auto got = detectortest::At<HetznerDetector>(fake->URL(kBase), Config{}, fail)->Detect(Context());
    ASSERT_OK(got);
    EXPECT_EQ(got->resource.Attributes().Len(), 0);
    // A detection that stops at the probe returns a default Detected, so the schema URL is empty
    // too, unlike after a full detection.
    EXPECT_EQ(got->schema_url, "");
  }
}

TEST(HetznerDetectorTest, ServiceThatNeverAnswersEndsWithTheDeadline) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // The probe asks for hostname before anything else, so a hanging reply there holds the detection
  // in the probe. The flag is on to show that it does not matter on this path.
  fake->Set("GET", std::string(kBase) + "/hostname", metadatatest::Reply{.hang = true});
  auto got = detectortest::DetectUnderDeadline(*detectortest::At<HetznerDetector>(fake->URL(kBase), Config{}, true));
  ASSERT_OK(got);  // not on Hetzner Cloud: never an error
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::hetzner

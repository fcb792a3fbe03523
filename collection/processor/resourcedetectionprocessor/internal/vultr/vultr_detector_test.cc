/*
 * Runs the detector against a fake HTTP server that plays the metadata endpoint. The first test
 * checks how fields of the document become attributes and that one detection costs one plain GET.
 * The second goes through the ways a read can fail: no document, a broken one and no reply.
 */
#include "collection/processor/resourcedetectionprocessor/internal/vultr/vultr_detector.h"

#include <gtest/gtest.h>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::vultr {
namespace {

using Attrs = std::map<std::string, std::string>;

TEST(VultrDetectorTest, Instance) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  struct Case {
    std::string name, body;
    bool platform;
    Attrs want;
  };
  // The second body has no region at all, which gives an empty cloud.region instead of an error,
  // and its empty v2 id makes host.id "old".
  const Case cases[] = {
      {"v2 id preferred, region lower-cased",
       R"({"hostname": "box", "instanceid": "old", "instance-v2-id": "v2", "region": {"regioncode": "EWR"}})",
       false,
       {{"cloud.provider", "vultr"}, {"cloud.region", "ewr"}, {"host.id", "v2"}, {"host.name", "box"}}},
      {"older id, platform on",
       R"({"hostname": "box", "instanceid": "old", "instance-v2-id": ""})",
       true,
       {{"cloud.provider", "vultr"},
        {"cloud.platform", "vultr.cloud_compute"},
        {"cloud.region", ""},
        {"host.id", "old"},
        {"host.name", "box"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so its log is emptied for the count of one request below to
    // hold.
    fake->ClearRequests();
    fake->Set("GET", "/v1.json", metadatatest::JSON(c.body));
    Config cfg;
    cfg.ResourceAttributes.CloudPlatform.Enabled = c.platform;
    auto got = detectortest::At<VultrDetector>(fake->URL(), cfg, false)->Detect(Context());
    ASSERT_OK(got);
    const Attrs attrs = detectortest::Attrs(got->resource);
    EXPECT_EQ(attrs, c.want);
    auto seen = fake->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1.json");
    EXPECT_EQ(seen[0].raw_query, "");
  }
}

TEST(VultrDetectorTest, AbsentPlatformEitherFlagAndDeadline) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // No reply is set yet, so the server answers 404. With both flags off that is an empty
  // detection.
  auto lenient = detectortest::At<VultrDetector>(fake->URL(), Config{}, false)->Detect(Context());
  ASSERT_OK(lenient);
  EXPECT_EQ(lenient->resource.Attributes().Len(), 0);
  auto strict = detectortest::At<VultrDetector>(fake->URL(), Config{}, true)->Detect(Context());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "Vultr metadata replied with status code: 404 Not Found");
  // A document that arrives but cannot be parsed counts as a failure too, with the decoder's
  // message in place of the status.
  fake->Set("GET", "/v1.json", metadatatest::JSON("{not json"));
  strict = detectortest::At<VultrDetector>(fake->URL(), Config{}, true)->Detect(Context());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "decode Vultr metadata: invalid JSON document");

  // With the reply held back, Detect has to end in an error under the deadline.
  fake->Set("GET", "/v1.json", metadatatest::Reply{.hang = true});
  auto det = detectortest::At<VultrDetector>(fake->URL(), Config{}, true);
  EXPECT_FALSE(detectortest::DetectUnderDeadline(*det).ok());
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::vultr

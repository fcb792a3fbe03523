/*
 * Runs the detector against a fake HTTP server, so no droplet is needed. Each test programs the
 * server's reply, or leaves the path unset, then builds a detector on the server's address and
 * detects once. Together they cover the attribute mapping, the answer when the metadata is absent
 * and the obedience to a deadline.
 */
#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/digitalocean_detector.h"

#include <gtest/gtest.h>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::digitalocean {
namespace {

using Config = DigitalOceanDetector::Config;

using Attrs = std::map<std::string, std::string>;

// Unmarshals over a default Config, so a key that the text leaves out keeps its default: "{}"
// gives the plain default configuration.
Config Decode(std::string_view yaml) {
  Config cfg;
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v);
  EXPECT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg));
  return cfg;
}

TEST(DigitalOceanDetectorTest, Droplet) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  struct Case {
    std::string name, body, yaml;
    Attrs want;
  };
  const Case cases[] = {
      {"defaults",
       R"({"droplet_id": 42, "hostname": "drop", "region": "ams3", "extra": [1]})",
       "{}",
       {{"cloud.provider", "digitalocean"}, {"host.id", "42"}, {"host.name", "drop"}, {"cloud.region", "ams3"}}},
      {"no hostname, no id",
       R"({"region": "nyc1"})",
       "{}",
       {{"cloud.provider", "digitalocean"}, {"host.id", "0"}, {"host.name", ""}, {"cloud.region", "nyc1"}}},
      {"all off",
       R"({"droplet_id": 1})",
       "resource_attributes: {cloud.provider: {enabled: false}, cloud.region: {enabled: false}, "
       "host.id: {enabled: false}, host.name: {enabled: false}}",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases; without clearing, the check for exactly one request would
    // count those of earlier cases.
    fake->ClearRequests();
    fake->Set("GET", "/metadata/v1.json", metadatatest::JSON(c.body));
    auto got = detectortest::At<DigitalOceanDetector>(fake->URL(), Decode(c.yaml), false)->Detect(Context());
    ASSERT_OK(got);
    EXPECT_EQ(detectortest::Attrs(got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
    auto seen = fake->Requests();
    // Stops the test on a wrong count, because the next lines index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/metadata/v1.json");
    EXPECT_EQ(seen[0].raw_query, "");
  }
}

TEST(DigitalOceanDetectorTest, AbsentPlatform) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // No reply is set for the document, so the server answers 404. The flag alone decides whether
  // that is an empty resource without a schema address or an error.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto got = detectortest::At<DigitalOceanDetector>(fake->URL(), Config{}, fail)->Detect(Context());
    if (!fail) {
      ASSERT_OK(got);
      EXPECT_EQ(got->resource.Attributes().Len(), 0);
      EXPECT_EQ(got->schema_url, "");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "digitalocean metadata unavailable: droplet metadata: unexpected status 404 Not Found");
  }
}

TEST(DigitalOceanDetectorTest, ServiceThatNeverAnswersEndsWithTheDeadline) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  // The detector's own timeout is 5 s, while the helper sets a 300 ms deadline and allows 1500 ms.
  // Passing therefore shows that the context ended the request, not the client timeout.
  fake->Set("GET", "/metadata/v1.json", metadatatest::Reply{.hang = true});
  auto got = detectortest::DetectUnderDeadline(*detectortest::At<DigitalOceanDetector>(fake->URL(), Config{}, true));
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::digitalocean

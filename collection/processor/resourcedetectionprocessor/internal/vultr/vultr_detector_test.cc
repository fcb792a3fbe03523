#include "collection/processor/resourcedetectionprocessor/internal/vultr/vultr_detector.h"

#include <gtest/gtest.h>

#include "collection/internal/metadataproviders/metadatatest/fake_server.h"
#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::vultr {
namespace {

using namespace std::chrono_literals;
using Attrs = std::map<std::string, std::string>;

std::shared_ptr<Detector> Against(const metadatatest::FakeServer& fake, const Config& cfg, bool fail) {
  auto det = NewMetadataDetectorAt<VultrDetector>(fake.URL(), 2s, log::Logger(), cfg, fail);
  EXPECT_OK(det);
  return *det;
}

TEST(VultrDetectorTest, Instance) {
  auto fake = metadatatest::FakeServer::Start();
  ASSERT_NE(fake, nullptr);
  struct Case {
    std::string name, body;
    bool platform;
    Attrs want;
  };
  const Case cases[] = {
      {"v2 id preferred, region lower-cased",
       R"({"hostname": "box", "instanceid": "old", "instance-v2-id": "v2", "region": {"regioncode": "EWR"}})", false,
       {{"cloud.provider", "vultr"}, {"cloud.region", "ewr"}, {"host.id", "v2"}, {"host.name", "box"}}},
      {"older id, platform on", R"({"hostname": "box", "instanceid": "old", "instance-v2-id": ""})", true,
       {{"cloud.provider", "vultr"}, {"cloud.platform", "vultr.cloud_compute"}, {"cloud.region", ""},
        {"host.id", "old"}, {"host.name", "box"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->ClearRequests();
    fake->Set("GET", "/v1.json", metadatatest::JSON(c.body));
    Config cfg;
    cfg.ResourceAttributes.CloudPlatform.Enabled = c.platform;
    auto got = Against(*fake, cfg, false)->Detect(Context());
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
  auto lenient = Against(*fake, Config{}, false)->Detect(Context());
  ASSERT_OK(lenient);
  EXPECT_EQ(lenient->resource.Attributes().Len(), 0);
  auto strict = Against(*fake, Config{}, true)->Detect(Context());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "Vultr metadata replied with status code: 404 Not Found");
  fake->Set("GET", "/v1.json", metadatatest::JSON("{not json"));
  strict = Against(*fake, Config{}, true)->Detect(Context());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "decode Vultr metadata: invalid JSON document");

  fake->Set("GET", "/v1.json", metadatatest::Reply{.hang = true});
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Against(*fake, Config{}, true)->Detect(ctx).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  cancel();
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::vultr

/*
 * Feeds the detector files with chosen contents and checks the attributes or the exact error,
 * going through the same path as production code except for the file's location. A second test
 * covers a path that does not exist, with the fail flag off and on.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/elasticbeanstalk/elasticbeanstalk_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "collection/processor/resourcedetectionprocessor/internal/aws/detector_test_util.h"
#include "tools/testmain/command.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk {
namespace {

using Attrs = std::map<std::string, std::string>;

TEST(ElasticBeanstalkDetectorTest, EnvironmentFile) {
  struct Case {
    std::string name, file, yaml;
    Attrs want;
    std::string want_error;
  };
  // Absent keys still produce attributes, "0" for the instance id and empty texts for the others,
  // whereas an attribute switched off disappears from the result. The unknown key "extra" is
  // ignored. Both error cases run with the fail flag off, which shows that bad content is reported
  // regardless of it.
  const std::vector<Case> cases = {
      {"full", R"({"deployment_id":42,"environment_name":"BETA","version_label":"v1.2","extra":true})", "{}",
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_elastic_beanstalk"}, {"service.instance.id", "42"},
        {"deployment.environment", "BETA"}, {"service.version", "v1.2"}},
       ""},
      {"environment name only", R"({"environment_name":"prod"})", "{}",
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_elastic_beanstalk"}, {"service.instance.id", "0"},
        {"deployment.environment", "prod"}, {"service.version", ""}},
       ""},
      {"switched off", R"({"deployment_id":1})", "resource_attributes: {service.instance.id: {enabled: false}}",
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_elastic_beanstalk"}, {"deployment.environment", ""},
        {"service.version", ""}},
       ""},
      {"deployment id as text", R"({"deployment_id":"42"})", "{}", {}, "cannot decode deployment_id \"42\" as an integer"},
      {"not JSON", "deployment_id=42", "{}", {}, "environment file is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to exist until Detect returns, because the detector opens it there and not when
    // it is built.
    testing::TempFile file(c.file);
    auto got = NewDetectorWithFile(DecodeSection<Config>(c.yaml), false, file.path())->Detect(Context::Background());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(AttributeTexts(got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
  }
}

// Without the flag the result is an empty resource with an empty schema address, not one holding
// only the cloud provider.
TEST(ElasticBeanstalkDetectorTest, NoEnvironmentFile) {
  auto quiet = NewDetectorWithFile(Config{}, false, "/nonexistent/environment.conf")->Detect(Context::Background());
  ASSERT_OK(quiet);
  EXPECT_EQ(quiet->resource.Attributes().Len(), 0);
  EXPECT_EQ(quiet->schema_url, "");
  auto failed = NewDetectorWithFile(Config{}, true, "/nonexistent/environment.conf")->Detect(Context::Background());
  ASSERT_FALSE(failed.ok());
  // Only the start of the message is compared: the wrapping prefix, then the "open" step that
  // failed.
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("elastic_beanstalk metadata unavailable: open /nonexistent"));
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk

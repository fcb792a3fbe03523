/*
 * Drives the detector with made-up environments held in maps and checks the attributes, schema
 * address, log message and error text. One test covers environments that name a function, the
 * other those that do not.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/lambda/lambda_detector.h"

#include <gtest/gtest.h>

#include <map>

#include "collection/processor/resourcedetectionprocessor/internal/aws/detector_test_util.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::aws::lambda {
namespace {

using Env = std::map<std::string, std::string>;
using Attrs = std::map<std::string, std::string>;

::kes::aws::imds::Getenv EnvOf(Env env) {
  // The map is captured by value, so the lookup stays valid after EnvOf returns.
  return [env](std::string_view n) -> std::optional<std::string> {
    // The map has no lookup by string_view, hence the conversion to a string.
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LambdaDetectorTest, FromTheRuntimeEnvironment) {
  const Env full = {{"AWS_LAMBDA_FUNCTION_NAME", "fn"}, {"AWS_REGION", "us-east-1"},
                    {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"}, {"AWS_LAMBDA_LOG_STREAM_NAME", "2026/12/19/[$LATEST]abc"},
                    {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"}, {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/fn"}};
  struct Case {
    std::string name;
    Env env;
    std::string yaml;
    Attrs want;
  };
  // The log stream name is expected twice, as the plain text of faas.instance and as a one-entry
  // JSON list. Switching off aws.log.stream.names must remove only the list and leave
  // faas.instance in place. With just the name and an empty region set, the region appears as an
  // empty text while the other unset variables yield nothing.
  const std::vector<Case> cases = {
      {"every variable", full, "{}",
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_lambda"}, {"cloud.region", "us-east-1"}, {"faas.name", "fn"},
        {"faas.version", "$LATEST"}, {"faas.instance", "2026/12/19/[$LATEST]abc"}, {"faas.max_memory", "128"},
        {"aws.log.group.names", "[\"/aws/lambda/fn\"]"}, {"aws.log.stream.names", "[\"2026/12/19/[$LATEST]abc\"]"}}},
      {"name only; an empty region is still set", {{"AWS_LAMBDA_FUNCTION_NAME", "fn"}, {"AWS_REGION", ""}}, "{}",
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_lambda"}, {"cloud.region", ""}, {"faas.name", "fn"}}},
      {"switched off", full,
       "resource_attributes: {faas.max_memory: {enabled: false}, aws.log.group.names: {enabled: false}, "
       "aws.log.stream.names: {enabled: false}, cloud.region: {enabled: false}}",
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_lambda"}, {"faas.name", "fn"}, {"faas.version", "$LATEST"},
        {"faas.instance", "2026/12/19/[$LATEST]abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewDetectorWithEnv(log::Logger(), DecodeSection<Config>(c.yaml), false, EnvOf(c.env))->Detect(Context::Background());
    ASSERT_OK(got);
    EXPECT_EQ(AttributeTexts(got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
  }
}

// An unset and an empty function name must behave alike.
TEST(LambdaDetectorTest, NotOnLambda) {
  for (const Env& env : {Env{}, Env{{"AWS_LAMBDA_FUNCTION_NAME", ""}}}) {
    // A fresh observer for each environment, at debug level because the message is logged there;
    // this makes the count of exactly one below hold in both rounds.
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    auto got = NewDetectorWithEnv(log::Logger(core), Config{}, false, EnvOf(env))->Detect(Context::Background());
    ASSERT_OK(got);
    EXPECT_EQ(got->resource.Attributes().Len(), 0);
    EXPECT_EQ(got->schema_url, "");
    EXPECT_EQ(logs->FilterMessage("Unable to identify AWS Lambda environment").size(), 1u);
    // The same environment with the flag on fails instead of returning an empty resource.
    auto failed = NewDetectorWithEnv(log::Logger(), Config{}, true, EnvOf(env))->Detect(Context::Background());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "lambda metadata unavailable: AWS_LAMBDA_FUNCTION_NAME env var not set");
  }
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::aws::lambda

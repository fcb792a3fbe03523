/*
 * Builds the resource attributes from environment variables, read through a lookup function so
 * that tests can supply their own. The function name decides whether the platform is present;
 * without it, Detect returns an empty resource or an error, depending on the fail flag.
 * NewDetector supplies the lookup of the real process environment. Variables are read at each
 * Detect, not when the detector is built.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/lambda/lambda_detector.h"

namespace kes::resourcedetectionprocessor::internal::aws::lambda {
namespace {

class LambdaDetector final : public Detector {
 public:
  LambdaDetector(log::Logger logger, metadata::ResourceAttributesConfig attrs, bool fail, ::kes::aws::imds::Getenv env)
      : logger_(std::move(logger)), attrs_(attrs), fail_on_missing_metadata_(fail), env_(std::move(env)) {}

  Result<Detected> Detect(const Context&) override {
    const auto name = env_("AWS_LAMBDA_FUNCTION_NAME");
    // A name that is set but empty counts as not being on Lambda.
    if (!name || name->empty()) {
      if (fail_on_missing_metadata_) {
        return NewError("lambda metadata unavailable: AWS_LAMBDA_FUNCTION_NAME env var not set");
      }
      logger_.Debug("Unable to identify AWS Lambda environment");
      return Detected{};
    }
    metadata::ResourceBuilder rb(attrs_);
    rb.SetCloudProvider("aws");
    rb.SetCloudPlatform("aws_lambda");
    // From here only presence is tested: an unset variable leaves its attribute out, an empty one
    // sets an empty text.
    if (auto v = env_("AWS_REGION")) rb.SetCloudRegion(*v);
    rb.SetFaasName(*name);
    if (auto v = env_("AWS_LAMBDA_FUNCTION_VERSION")) rb.SetFaasVersion(*v);
    // Looked up once because it feeds two attributes, the instance and the one-entry list of log
    // streams.
    const auto stream = env_("AWS_LAMBDA_LOG_STREAM_NAME");
    if (stream) rb.SetFaasInstance(*stream);
    // The size is passed on as the text found, without being parsed, so "128" stays "128".
    if (auto v = env_("AWS_LAMBDA_FUNCTION_MEMORY_SIZE")) rb.SetFaasMaxMemory(*v);
    if (auto v = env_("AWS_LAMBDA_LOG_GROUP_NAME")) rb.SetAwsLogGroupNames({*v});
    if (stream) rb.SetAwsLogStreamNames({*stream});
    return Detected{rb.Emit(), std::string(kSemConvSchemaURL)};
  }

 private:
  const log::Logger logger_;
  const metadata::ResourceAttributesConfig attrs_;
  const bool fail_on_missing_metadata_;
  const ::kes::aws::imds::Getenv env_;
};

}  // namespace

std::shared_ptr<Detector> NewDetectorWithEnv(const log::Logger& logger, const Config& cfg, bool fail_on_missing_metadata,
                                             ::kes::aws::imds::Getenv env) {
  return std::make_shared<LambdaDetector>(logger, cfg.ResourceAttributes, fail_on_missing_metadata, std::move(env));
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata) {
  return NewDetectorWithEnv(set.Logger, ConfigOf<Config>(cfg), fail_on_missing_metadata,
                            ::kes::aws::imds::ProcessEnvironment());
}

}  // namespace kes::resourcedetectionprocessor::internal::aws::lambda

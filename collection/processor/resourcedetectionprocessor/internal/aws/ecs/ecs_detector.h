// The detector of type "ecs": the ECS task the collector runs in (task, family, revision, cluster,
// launch type, account, region, zone) and the CloudWatch log groups and streams of the task's other
// containers, from the task-metadata endpoint. Its requests run under the detection's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/aws/ecsutil/client.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/ecs/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"

namespace kes::resourcedetectionprocessor::internal::aws::ecs {

inline constexpr std::string_view kTypeStr = "ecs";

using Config = AttributesConfig<metadata::ResourceAttributesConfig>;

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);
// The detector over the endpoint found in env.
Result<std::shared_ptr<Detector>> NewDetectorWithEnv(const processor::Settings& set, const Config& cfg,
                                                     bool fail_on_missing_metadata, const ::kes::aws::imds::Getenv& env);

// The parts of a task ARN ("arn:aws:ecs:<region>:<account>:task/[<cluster>/]<id>"); all empty
// with fewer than six colon-separated parts.
struct TaskARNParts {
  std::string region, account, task_id;
};
TaskARNParts ParseTaskARN(std::string_view arn);
std::string ConstructClusterArn(std::string_view cluster, std::string_view region, std::string_view account);

}  // namespace kes::resourcedetectionprocessor::internal::aws::ecs

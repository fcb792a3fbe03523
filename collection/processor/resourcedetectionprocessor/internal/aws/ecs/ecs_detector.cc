/*
 * Describes the running ECS task from the task metadata endpoint and collects the log destinations
 * of its other containers. NewDetectorWithEnv looks for the endpoint once; if there is none it
 * still builds a detector, with a null provider, and leaves it to Detect to answer with an empty
 * resource or an error. Detect fetches the task, derives account, region and task ID from its ARN
 * and then fetches its own container's metadata, which is needed to leave that container out of
 * the log attributes.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/ecs/ecs_detector.h"

#include <fmt/format.h>

namespace kes::resourcedetectionprocessor::internal::aws::ecs {
namespace {

namespace ecsutil = ::kes::aws::ecsutil;

// Keeps empty parts and yields at least one part even for empty text, so calling back() on the
// result is valid. For example, task/web/abc split at / gives task, web and abc. The views point
// into s, whose text has to outlive them.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Fills four lists in step: entry i of each describes the same container. Two containers sharing a
// log group give that group twice.
void AddValidLogData(const std::vector<ecsutil::ContainerMetadata>& containers, const ecsutil::ContainerMetadata& self,
                     std::string_view account, metadata::ResourceBuilder& rb) {
  std::vector<std::string> group_names, group_arns, stream_names, stream_arns;
  for (const auto& c : containers) {
    const auto& lo = c.LogOptions;
    // Takes running containers of type NORMAL that use the awslogs driver, except the detector's
    // own. A container is skipped for its log options only if group, region and stream are all
    // empty.
    if (c.Type != "NORMAL" || c.KnownStatus != "RUNNING" || c.LogDriver != "awslogs" || c.DockerID == self.DockerID ||
        (lo.LogGroup.empty() && lo.Region.empty() && lo.Stream.empty())) {
      continue;
    }
    // Region us-west-2, account 123456789012 and group web give
    // arn:aws:logs:us-west-2:123456789012:log-group:web; the stream ARN appends :log-stream: and
    // the stream name.
    const std::string group_arn = fmt::format("arn:aws:logs:{}:{}:log-group:{}", lo.Region, account, lo.LogGroup);
    group_names.push_back(lo.LogGroup);
    group_arns.push_back(group_arn);
    stream_names.push_back(lo.Stream);
    stream_arns.push_back(fmt::format("{}:log-stream:{}", group_arn, lo.Stream));
  }
  // With no container left, the log attributes stay unset instead of becoming empty lists.
  if (group_names.empty()) return;
  rb.SetAwsLogGroupNames(group_names);
  rb.SetAwsLogGroupArns(group_arns);
  rb.SetAwsLogStreamNames(stream_names);
  rb.SetAwsLogStreamArns(stream_arns);
}

class ECSDetector final : public Detector {
 public:
  ECSDetector(std::shared_ptr<ecsutil::MetadataProvider> provider, metadata::ResourceAttributesConfig attrs, bool fail)
      : provider_(std::move(provider)), attrs_(attrs), fail_on_missing_metadata_(fail) {}

  Result<Detected> Detect(const Context& ctx) override {
    // A null provider means that no endpoint was found at creation. If one was found, a failed
    // task fetch is an error whatever the flag says.
    if (!provider_) {
      if (fail_on_missing_metadata_) return NewError("ecs metadata unavailable: no task metadata endpoint detected");
      return Detected{};
    }
    auto task = provider_->FetchTaskMetadata(ctx);
    if (!task.ok()) return Wrap(task.error(), "unable to fetch task metadata");

    metadata::ResourceBuilder rb(attrs_);
    rb.SetCloudProvider("aws");
    rb.SetCloudPlatform("aws_ecs");
    rb.SetAwsEcsTaskArn(task->TaskARN);
    rb.SetAwsEcsTaskFamily(task->Family);
    rb.SetAwsEcsTaskRevision(task->Revision);
    const TaskARNParts arn = ParseTaskARN(task->TaskARN);
    // Parts that the ARN didn't yield are left unset rather than sent as empty texts.
    if (!arn.account.empty()) rb.SetCloudAccountID(arn.account);
    if (!arn.region.empty()) rb.SetCloudRegion(arn.region);
    if (!arn.task_id.empty()) rb.SetAwsEcsTaskID(arn.task_id);
    rb.SetAwsEcsClusterArn(ConstructClusterArn(task->Cluster, arn.region, arn.account));
    if (!task->AvailabilityZone.empty()) rb.SetCloudAvailabilityZone(task->AvailabilityZone);
    std::string launch = task->LaunchType;
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : launch) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // FARGATE becomes fargate; a launch type other than these two is left out.
    if (launch == "ec2" || launch == "fargate") rb.SetAwsEcsLaunchtype(launch);

    auto self = provider_->FetchContainerMetadata(ctx);
    if (self.ok()) {
      // Without the own container's metadata it can't be excluded, so the log attributes are
      // dropped, or detection fails if the flag is set.
      AddValidLogData(task->Containers, *self, arn.account, rb);
    } else if (fail_on_missing_metadata_) {
      return Wrap(self.error(), "ecs container metadata unavailable");
    }
    return Detected{rb.Emit(), std::string(kSemConvSchemaURL)};
  }

 private:
  const std::shared_ptr<ecsutil::MetadataProvider> provider_;
  const metadata::ResourceAttributesConfig attrs_;
  const bool fail_on_missing_metadata_;
};

}  // namespace

// arn:aws:ecs:us-west-2:123456789012:task/web/abc gives region us-west-2, account 123456789012 and
// task ID abc. Taking the last piece after / also handles task/abc, which has no cluster name.
// Fewer than six parts give empty fields.
TaskARNParts ParseTaskARN(std::string_view arn) {
  const auto parts = SplitAll(arn, ':');
  if (parts.size() < 6) return {};
  return {std::string(parts[3]), std::string(parts[4]), std::string(SplitAll(parts[5], '/').back())};
}

// A colon marks a cluster value that is already an ARN and is returned as it is; a bare name such
// as web becomes arn:aws:ecs:us-west-2:123456789012:cluster/web.
std::string ConstructClusterArn(std::string_view cluster, std::string_view region, std::string_view account) {
  if (cluster.find(':') != std::string_view::npos) return std::string(cluster);
  return fmt::format("arn:aws:ecs:{}:{}:cluster/{}", region, account, cluster);
}

Result<std::shared_ptr<Detector>> NewDetectorWithEnv(const processor::Settings& set, const Config& cfg,
                                                     bool fail_on_missing_metadata, const ::kes::aws::imds::Getenv& env) {
  auto provider = ecsutil::NewDetectedTaskMetadataProvider(set, env);
  if (!provider.ok()) {
    // Only this error type means that the process isn't on ECS; other provider errors fail
    // creation.
    if (errors::As<ecsutil::ErrNoTaskMetadataEndpointDetected>(provider.error()) != nullptr) {
      return std::shared_ptr<Detector>(std::make_shared<ECSDetector>(nullptr, cfg.ResourceAttributes, fail_on_missing_metadata));
    }
    return Wrap(provider.error(), "unable to create task metadata provider");
  }
  return std::shared_ptr<Detector>(std::make_shared<ECSDetector>(*provider, cfg.ResourceAttributes, fail_on_missing_metadata));
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata) {
  return NewDetectorWithEnv(set, ConfigOf<Config>(cfg), fail_on_missing_metadata, ::kes::aws::imds::ProcessEnvironment());
}

}  // namespace kes::resourcedetectionprocessor::internal::aws::ecs

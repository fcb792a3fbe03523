/*
 * Turns instance metadata into cloud and host attributes and, if patterns are configured, adds the
 * instance's matching tags. NewDetectorWithOptions compiles the patterns once and hands them to a
 * detector whose members are all const, so Detect can run repeatedly without one run changing the
 * next. A detection probes the instance ID, reads the identity document and the host name, emits
 * the attributes and appends the tags last. Failures before the tag step decide the result; tag
 * failures are logged and leave the identity in place.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/ec2/ec2_detector.h"

#include <re2/re2.h>

#include <map>

#include <fmt/format.h>

#include "collection/internal/aws/ec2api/ec2_client.h"
#include "collection/internal/metadataproviders/ec2/metadata.h"
#include "core/base/text.h"
#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal::aws::ec2 {
namespace {

using TagMap = std::map<std::string, std::string>;
using Regexes = std::vector<std::shared_ptr<const RE2>>;

// PartialMatch is unanchored: the pattern env accepts the key environment too, while ^env$ accepts
// env alone. An empty list matches nothing.
bool RegexArrayMatch(const Regexes& patterns, const std::string& key) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(key, *re)) return true;
  }
  return false;
}

// Lists the tag keys, then requests values for the matching ones. Values go into out as they
// arrive, so if some requests fail the caller still holds the readable tags although the result is
// the joined error.
Result<TagMap> FetchIMDSTags(const Context& ctx, metadataproviders::ec2::Provider& provider, const Regexes& patterns,
                             TagMap& out) {
  auto keys = provider.Tags(ctx);
  if (!keys.ok()) return keys.error();
  std::vector<Error> failures;
  for (const std::string& key : *keys) {
    if (!RegexArrayMatch(patterns, key)) continue;
    auto value = provider.Tag(ctx, key);
    if (!value.ok()) {
      failures.push_back(Wrap(value.error(), fmt::format("failed to get tag value for key {}", text::Quote(key))));
      continue;
    }
    out[key] = *value;
  }
  if (!failures.empty()) return Join(failures, "\n");
  return out;
}

// The request filters by instance ID alone; the patterns are applied to the reply.
Result<TagMap> FetchEC2Tags(const Context& ctx, ::kes::aws::ec2api::Client& client, const std::string& instance_id,
                            const Regexes& patterns) {
  auto out = client.DescribeTags(ctx, {{{"resource-id", {instance_id}}}, std::nullopt, ""});
  if (!out.ok()) return out.error();
  TagMap tags;
  for (const auto& t : out->Tags) {
    if (RegexArrayMatch(patterns, t.Key)) tags[t.Key] = t.Value;
  }
  return tags;
}

class EC2Detector final : public Detector {
 public:
  EC2Detector(std::shared_ptr<metadataproviders::ec2::Provider> provider, Regexes patterns, log::Logger logger,
              metadata::ResourceAttributesConfig attrs, ::kes::aws::LoadOptions base, bool fail, bool tags_from_imds)
      : provider_(std::move(provider)),
        patterns_(std::move(patterns)),
        logger_(std::move(logger)),
        attrs_(attrs),
        base_(std::move(base)),
        fail_on_missing_metadata_(fail),
        tags_from_imds_(tags_from_imds) {}

  Result<Detected> Detect(const Context& ctx) override {
    // A failed probe is taken as not running on EC2: it gives an empty resource without a schema
    // URL, or an error if fail_on_missing_metadata_ is set. Once the probe succeeds, a missing
    // document or host name is an error whatever the flag says.
    if (auto probe = provider_->InstanceID(ctx); !probe.ok()) {
      logger_.Debug("EC2 metadata unavailable", log::Err(probe.error()));
      if (fail_on_missing_metadata_) return probe.error();
      return Detected{};
    }
    auto doc = provider_->Get(ctx);
    if (!doc.ok()) return Wrap(doc.error(), "failed getting identity document");
    auto hostname = provider_->Hostname(ctx);
    if (!hostname.ok()) return Wrap(hostname.error(), "failed getting hostname");

    // A builder per detection: overlapping detections share nothing.
    metadata::ResourceBuilder rb(attrs_);
    rb.SetCloudProvider("aws");
    rb.SetCloudPlatform("aws_ec2");
    rb.SetCloudRegion(doc->Region);
    rb.SetCloudAccountID(doc->AccountID);
    rb.SetCloudAvailabilityZone(doc->AvailabilityZone);
    rb.SetHostID(doc->InstanceID);
    rb.SetHostImageID(doc->ImageID);
    rb.SetHostType(doc->InstanceType);
    rb.SetHostName(*hostname);
    // Emitting before the tags are added keeps them out of reach of the attribute settings:
    // ec2.tag entries appear even with every attribute disabled.
    Detected out{rb.Emit(), std::string(kSemConvSchemaURL)};
    if (patterns_.empty()) return out;

    TagMap tags;
    if (tags_from_imds_) {
      // The tags map is filled in place, so after a partial failure the loop at the end still adds
      // what was read.
      if (auto got = FetchIMDSTags(ctx, *provider_, patterns_, tags); !got.ok()) {
        logger_.Warn("failed to fetch tags from IMDS", log::Err(got.error()));
      }
    } else {
      ::kes::aws::LoadOptions opts = base_;
      // The API client works in the instance's own region; the change is made to a copy, as base_
      // serves later detections.
      opts.region = doc->Region;
      if (auto client = ClientFromContext(ctx); client.ok()) {
        opts.http = *client;
      } else {
        logger_.Debug("Error retrieving client from context thus creating default", log::Err(client.error()));
      }
      auto cfg = ::kes::aws::LoadDefaultConfig(std::move(opts));
      Result<std::shared_ptr<::kes::aws::ec2api::Client>> ec2 = cfg.ok() ? ::kes::aws::ec2api::Client::New(*cfg)
                                                                         : Result<std::shared_ptr<::kes::aws::ec2api::Client>>(cfg.error());
      if (!ec2.ok()) {
        logger_.Warn("failed to build ec2 client", log::Err(ec2.error()));
        return out;
      }
      auto got = FetchEC2Tags(ctx, **ec2, doc->InstanceID, patterns_);
      if (got.ok()) {
        tags = std::move(*got);
      } else {
        logger_.Warn("failed fetching ec2 instance tags", log::Err(got.error()));
      }
    }
    auto attrs = out.resource.Attributes();
    for (const auto& [k, v] : tags) attrs.PutStr("ec2.tag." + k, v);
    return out;
  }

 private:
  const std::shared_ptr<metadataproviders::ec2::Provider> provider_;
  const Regexes patterns_;
  const log::Logger logger_;
  const metadata::ResourceAttributesConfig attrs_;
  const ::kes::aws::LoadOptions base_;
  // True if either the creation argument or the detector's own setting asks for it.
  const bool fail_on_missing_metadata_;
  const bool tags_from_imds_;
};

}  // namespace

Result<std::shared_ptr<Detector>> NewDetectorWithOptions(const log::Logger& logger, const Config& cfg,
                                                         bool fail_on_missing_metadata, ::kes::aws::LoadOptions base) {
  ::kes::aws::LoadOptions opts = base;
  // The retry limits go on a copy; base itself moves into the detector, which builds its API
  // clients from it.
  opts.retry.max_attempts = cfg.MaxAttempts;
  opts.retry.max_backoff = cfg.MaxBackoff;
  auto aws_cfg = ::kes::aws::LoadDefaultConfig(std::move(opts));
  if (!aws_cfg.ok()) return aws_cfg.error();
  Regexes patterns;
  for (const std::string& p : cfg.Tags) {
    RE2::Options ro;
    // RE2 logs parse errors by default; here the caller gets them as the returned error instead.
    ro.set_log_errors(false);
    auto re = std::make_shared<const RE2>(p, ro);
    // A bad pattern such as a lone ( fails creation, so Detect only meets patterns that compiled.
    if (!re->ok()) return Errorf("error parsing regexp: {}: {}", re->error(), text::Quote(p));
    patterns.push_back(std::move(re));
  }
  return std::shared_ptr<Detector>(std::make_shared<EC2Detector>(
      metadataproviders::ec2::NewProvider(aws_cfg->imds), std::move(patterns), logger, cfg.ResourceAttributes,
      std::move(base), fail_on_missing_metadata || cfg.FailOnMissingMetadata, cfg.TagsFromIMDS));
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata) {
  return NewDetectorWithOptions(set.Logger, ConfigOf<Config>(cfg), fail_on_missing_metadata, {});
}

}  // namespace kes::resourcedetectionprocessor::internal::aws::ec2

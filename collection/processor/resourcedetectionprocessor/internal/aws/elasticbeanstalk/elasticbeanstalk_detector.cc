/*
 * Reads the environment file, decodes three of its keys from JSON and turns them into resource
 * attributes. Detect runs the steps in order: ReadFile, ParseEbMetaData, then the builder, which
 * drops attributes switched off in the settings. A file that cannot be read counts as absent
 * platform, subject to the fail flag, while a file with bad content is always an error.
 */
#include "collection/processor/resourcedetectionprocessor/internal/aws/elasticbeanstalk/elasticbeanstalk_detector.h"

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk {
namespace {

// The file is a few hundred bytes; anything far larger is not the environment file.
constexpr size_t kMaxFileSize = 1 << 20;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: no such file or not readable", path);
  // One byte more than the limit is requested, so that a file of exactly 1048576 bytes passes and
  // a longer one is noticed without reading it all.
  std::string s(kMaxFileSize + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case; only the
  // bad bit means a read error.
  if (in.bad()) return Errorf("read {}: failed", path);
  s.resize(static_cast<size_t>(in.gcount()));
  if (s.size() > kMaxFileSize) return Errorf("read {}: larger than {} bytes", path, kMaxFileSize);
  return s;
}

class ElasticBeanstalkDetector final : public Detector {
 public:
  ElasticBeanstalkDetector(metadata::ResourceAttributesConfig attrs, bool fail, std::string path)
      : attrs_(attrs), fail_on_missing_metadata_(fail), path_(std::move(path)) {}

  Result<Detected> Detect(const Context&) override {
    auto text = ReadFile(path_);
    if (!text.ok()) {
      if (fail_on_missing_metadata_) return Wrap(text.error(), "elastic_beanstalk metadata unavailable");
      return Detected{};
    }
    auto md = ParseEbMetaData(*text);
    // The flag is not consulted here: the file exists, so broken content is reported even when
    // missing metadata is tolerated.
    if (!md.ok()) return md.error();
    metadata::ResourceBuilder rb(attrs_);
    rb.SetCloudProvider("aws");
    rb.SetCloudPlatform("aws_elastic_beanstalk");
    // The number is stored as text, and an absent id becomes "0".
    rb.SetServiceInstanceID(std::to_string(md->DeploymentID));
    rb.SetDeploymentEnvironment(md->EnvironmentName);
    rb.SetServiceVersion(md->VersionLabel);
    return Detected{rb.Emit(), std::string(kSemConvSchemaURL)};
  }

 private:
  const metadata::ResourceAttributesConfig attrs_;
  const bool fail_on_missing_metadata_;
  const std::string path_;
};

}  // namespace

Result<EbMetaData> ParseEbMetaData(std::string_view json) {
  // With exceptions turned off, a syntax error gives a discarded value, which must be tested
  // before any other use.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return NewError("environment file is not valid JSON");
  if (!doc.is_object()) return NewError("environment file is not a JSON object");
  EbMetaData md;
  if (auto it = doc.find("deployment_id"); it != doc.end() && !it->is_null()) {
    // A quoted "42" or a fraction such as 4.5 is refused; dump keeps the quotes, so the message
    // shows the type that was found.
    if (!it->is_number_integer()) return Errorf("cannot decode deployment_id {} as an integer", it->dump());
    md.DeploymentID = it->get<int64_t>();
  }
  const std::pair<const char*, std::string*> texts[] = {{"environment_name", &md.EnvironmentName},
                                                        {"version_label", &md.VersionLabel}};
  for (const auto& [key, field] : texts) {
    auto it = doc.find(key);
    // A null is treated like an absent key and leaves the field empty.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("cannot decode {} {} as a text", key, it->dump());
    *field = it->get<std::string>();
  }
  return md;
}

std::shared_ptr<Detector> NewDetectorWithFile(const Config& cfg, bool fail_on_missing_metadata, std::string path) {
  return std::make_shared<ElasticBeanstalkDetector>(cfg.ResourceAttributes, fail_on_missing_metadata, std::move(path));
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings&, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata) {
  return NewDetectorWithFile(ConfigOf<Config>(cfg), fail_on_missing_metadata, std::string(kConfigPath));
}

}  // namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk

/*
 * Builds a resource from the dyno's environment variables, read anew on each detection. The dyno
 * id and the application id decide whether the metadata counts as present; the other variables are
 * copied when set. With neither id, the fail flag chooses between an error and a debug message
 * followed by whatever else was found.
 */
#include "collection/processor/resourcedetectionprocessor/internal/heroku/heroku_detector.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace kes::resourcedetectionprocessor::internal::heroku {

namespace {

// Keeps unset apart from empty, and copies the text so that later changes to the environment do
// not affect it.
std::optional<std::string> Lookup(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

class HerokuDetector final : public Detector {
 public:
  HerokuDetector(log::Logger logger, const Config& cfg, bool fail)
      : logger_(std::move(logger)), rb_(cfg.ResourceAttributes), fail_on_missing_metadata_(fail) {}

  Result<Detected> Detect(const Context&) override {
    const auto dyno_id = Lookup("HEROKU_DYNO_ID");
    const auto app_id = Lookup("HEROKU_APP_ID");
    if (dyno_id) rb_.SetServiceInstanceID(*dyno_id);
    if (app_id) rb_.SetHerokuAppID(*app_id);
    if (!dyno_id && !app_id) {
      if (fail_on_missing_metadata_) {
        rb_.Emit();  // nothing of this detection stays for the next
        return NewError("heroku metadata unavailable: HEROKU_DYNO_ID and HEROKU_APP_ID env vars not set");
      }
      // Detection goes on: an application name alone still gives service.name.
      logger_.Debug("Heroku metadata is missing. Please check metadata is enabled.");
    } else if (!dyno_id) {
      // Reached with an application id but no dyno id. The opposite case, a dyno id alone, is not
      // logged.
      logger_.Debug("Partial Heroku metadata is missing. Please check metadata is supported.");
    }
    // The provider is tied to the application id; a dyno id alone does not set it.
    if (app_id) rb_.SetCloudProvider("heroku");
    if (auto v = Lookup("HEROKU_APP_NAME")) rb_.SetServiceName(*v);
    if (auto v = Lookup("HEROKU_RELEASE_CREATED_AT")) rb_.SetHerokuReleaseCreationTimestamp(*v);
    if (auto v = Lookup("HEROKU_RELEASE_VERSION")) rb_.SetServiceVersion(*v);
    if (auto v = Lookup("HEROKU_SLUG_COMMIT")) rb_.SetHerokuReleaseCommit(*v);
    return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
  }

 private:
  const log::Logger logger_;
  // Collects the values of the running detection until Emit hands them over, so it is shared state
  // between calls of Detect.
  metadata::ResourceBuilder rb_;
  const bool fail_on_missing_metadata_;
};

}  // namespace

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail) {
  return std::shared_ptr<Detector>(std::make_shared<HerokuDetector>(set.Logger, ConfigOf<Config>(cfg), fail));
}

}  // namespace kes::resourcedetectionprocessor::internal::heroku

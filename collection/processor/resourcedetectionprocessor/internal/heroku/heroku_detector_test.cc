/*
 * Sets the dyno variables in the process environment and checks what Detect makes of them. The
 * table test covers full, partial and missing metadata together with the debug message each should
 * log. Two further tests cover the fail flag and attributes switched off in the configuration.
 * Environment must be alive while Detect runs, since that is when the variables are read.
 */
#include "collection/processor/resourcedetectionprocessor/internal/heroku/heroku_detector.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "core/log/observer.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::heroku {
namespace {

using Attrs = std::map<std::string, std::string>;

// The variables the detector reads. One left out here could leak into a case from the surrounding
// environment or from the case before.
constexpr const char* kVars[] = {"HEROKU_DYNO_ID",         "HEROKU_APP_ID",
                                 "HEROKU_APP_NAME",        "HEROKU_RELEASE_CREATED_AT",
                                 "HEROKU_RELEASE_VERSION", "HEROKU_SLUG_COMMIT"};

// Sets exactly the given variables for the scope of one case.
class Environment {
 public:
  // Clears the whole list first, so a variable that a case does not name is unset rather than
  // inherited.
  explicit Environment(const std::map<std::string, std::string>& vars) {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

TEST(HerokuDetectorTest, Variables) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    Attrs want;
    // Empty when the case must log nothing at all.
    std::string want_debug;
  };
  // The cases vary the two ids: neither, the application id alone, and the dyno id alone. The last
  // one sets the dyno id to an empty text, which must give an attribute with an empty value and no
  // message about missing metadata.
  const Case cases[] = {
      {"all",
       {{"HEROKU_DYNO_ID", "d1"},
        {"HEROKU_APP_ID", "a1"},
        {"HEROKU_APP_NAME", "shop"},
        {"HEROKU_RELEASE_CREATED_AT", "2024-01-01T00:00:00Z"},
        {"HEROKU_RELEASE_VERSION", "v42"},
        {"HEROKU_SLUG_COMMIT", "abc"}},
       {{"service.instance.id", "d1"},
        {"heroku.app.id", "a1"},
        {"cloud.provider", "heroku"},
        {"service.name", "shop"},
        {"heroku.release.creation_timestamp", "2024-01-01T00:00:00Z"},
        {"service.version", "v42"},
        {"heroku.release.commit", "abc"}},
       ""},
      {"only the app name",
       {{"HEROKU_APP_NAME", "shop"}},
       {{"service.name", "shop"}},
       "Heroku metadata is missing. Please check metadata is enabled."},
      {"only the app id",
       {{"HEROKU_APP_ID", "a1"}},
       {{"heroku.app.id", "a1"}, {"cloud.provider", "heroku"}},
       "Partial Heroku metadata is missing. Please check metadata is supported."},
      {"an empty dyno id counts as set", {{"HEROKU_DYNO_ID", ""}}, {{"service.instance.id", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.vars);
    // The observer records from debug level up, because the messages about missing metadata are
    // debug entries.
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    auto set = processortest::NewNopSettings(component::StaticType<"resource_detection">());
    set.Logger = log::Logger(core);
    auto det = NewDetector(set, Config{}, false);
    ASSERT_OK(det);
    auto got = (*det)->Detect(Context());
    ASSERT_OK(got);
    const Attrs attrs = detectortest::Attrs(got->resource);
    EXPECT_EQ(attrs, c.want);
    EXPECT_EQ(got->schema_url, kSemConvSchemaURL);
    // Counts the entries of any text, so an unexpected extra message fails the case as well.
    EXPECT_EQ(logs->Len(), c.want_debug.empty() ? 0u : 1u);
    if (!c.want_debug.empty()) {
      EXPECT_EQ(logs->FilterMessage(c.want_debug).size(), 1u);
    }
  }
}

TEST(HerokuDetectorTest, MissingWithTheFailFlag) {
  // The application name does not count as presence: with neither id set, the flag turns the
  // detection into an error although service.name could have been filled.
  Environment env(std::map<std::string, std::string>{{"HEROKU_APP_NAME", "shop"}});
  auto det = NewDetector(processortest::NewNopSettings(component::StaticType<"resource_detection">()), Config{}, true);
  ASSERT_OK(det);
  auto got = (*det)->Detect(Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "heroku metadata unavailable: HEROKU_DYNO_ID and HEROKU_APP_ID env vars not set");
}

TEST(HerokuDetectorTest, SwitchedOffAttributesAreNotWritten) {
  Environment env(std::map<std::string, std::string>{{"HEROKU_DYNO_ID", "d1"}, {"HEROKU_APP_ID", "a1"}});
  Config cfg;
  // Both ids are set, so without these switches the resource would hold three attributes:
  // service.instance.id, heroku.app.id and cloud.provider. Turning off two leaves one.
  cfg.ResourceAttributes.CloudProvider.Enabled = false;
  cfg.ResourceAttributes.ServiceInstanceID.Enabled = false;
  auto det = NewDetector(processortest::NewNopSettings(component::StaticType<"resource_detection">()), cfg, false);
  ASSERT_OK(det);
  auto got = (*det)->Detect(Context());
  ASSERT_OK(got);
  EXPECT_EQ(got->resource.Attributes().Len(), 1);
  // The second member of the result tells whether the key was found. Together with the length of 1
  // it proves that the remaining attribute is the expected one.
  EXPECT_TRUE(got->resource.Attributes().Get("heroku.app.id").second);
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::heroku

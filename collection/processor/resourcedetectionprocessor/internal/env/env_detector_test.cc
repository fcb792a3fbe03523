/*
 * Checks the pair grammar directly through InitializeAttributeMap and the choice of variable
 * through Detect. Parse returns the attributes as ordered pairs and hands the error out
 * separately, so the tables can compare both. The last test changes the process environment, which
 * EnvVars clears again after each case.
 */
#include "collection/processor/resourcedetectionprocessor/internal/env/env_detector.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::env {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs are returned on failure too, when they may be just a part of the text. A vector rather
// than a map also checks the order of the attributes.
Pairs Parse(std::string_view text, Error* err) {
  auto res = pcommon::NewResource();
  *err = InitializeAttributeMap(res.Attributes(), text);
  Pairs out;
  for (auto [k, v] : res.Attributes().All()) out.emplace_back(std::string(k), v.AsString());
  return out;
}

TEST(EnvDetectorTest, Pairs) {
  struct Case {
    std::string text;
    Pairs want;
  };
  // A comma ends a value but may start a key: after "a=b," the rest ",c=d" matches with the key
  // ",c". A repeated key keeps one entry with the later value.
  const Case cases[] = {
      {"service.name=checkout,deployment.environment=prod",
       {{"service.name", "checkout"}, {"deployment.environment", "prod"}}},
      {"  a = b , c = d  ", {{"a", "b"}, {"c", "d"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=hello%20world+x", {{"a", "hello world x"}}},
      {"a=", {{"a", ""}}},
      {"a=1,a=2", {{"a", "2"}}},
      {"a=b,,c=d", {{"a", "b"}, {",c", "d"}}},
      {"==x", {{"=", "x"}}},
      {"a=caf%C3%A9", {{"a", "caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err;
    EXPECT_EQ(Parse(c.text, &err), c.want);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(EnvDetectorTest, MalformedTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The message depends on whether a pair matched before the bad text. A raw non-ASCII byte in the
  // first pair reports the whole text; after "a=b," it reports the rest alone.
  const Case cases[] = {
      {"a=x,y", "invalid resource format, invalid text: \"y\""},
      {"=x", "invalid resource format: \"=x\""},
      {"a=%zz", "invalid resource format in attribute: \"a=%zz\", err: invalid URL escape \"%zz\""},
      {"a=b,c=%4", "invalid resource format in attribute: \"c=%4\", err: invalid URL escape \"%4\""},
      {"a=caf\xC3\xA9", "invalid resource format: \"a=caf\xC3\xA9\""},
      {"a=b,c=caf\xC3\xA9", "invalid resource format, invalid text: \"c=caf\xC3\xA9\""},
      {std::string(257, 'k') + "=v", "invalid resource format, invalid text: \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err;
    Parse(c.text, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

// Puts both variables into a known state for one case, a null pointer meaning unset. The
// destructor unsets them and does not restore earlier values.
class EnvVars {
 public:
  EnvVars(const char* primary, const char* deprecated) {
    Set(std::string(kEnvVar), primary);
    Set(std::string(kDeprecatedEnvVar), deprecated);
  }
  ~EnvVars() {
    ::unsetenv(std::string(kEnvVar).c_str());
    ::unsetenv(std::string(kDeprecatedEnvVar).c_str());
  }

 private:
  static void Set(const std::string& name, const char* v) {
    if (v == nullptr) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), v, 1);
    }
  }
};

TEST(EnvDetectorTest, DetectReadsTheVariables) {
  struct Case {
    const char* primary;
    const char* deprecated;
    Pairs want;
    std::string want_err;
  };
  // A blank primary variable gives way to the second one, while a primary with text hides it. In
  // the last case "a=b" parses, yet the detection fails as a whole.
  const Case cases[] = {
      {nullptr, nullptr, {}, ""},
      {"   ", "a=b", {{"a", "b"}}, ""},
      {"a=b", "c=d", {{"a", "b"}}, ""},
      {"a=b,x", nullptr, {}, "invalid resource format, invalid text: \"x\""},
  };
  // One detector serves all cases, which works because the variables are read in Detect and not at
  // construction. The fail flag is true, yet the case with both variables unset must succeed.
  auto det = NewDetector(processortest::NewNopSettings(component::StaticType<"resource_detection">()), {}, true);
  ASSERT_OK(det);
  for (const auto& c : cases) {
    // A null pointer must not be streamed as text, so the unset case gets a label.
    SCOPED_TRACE(c.primary ? c.primary : "(unset)");
    EnvVars vars(c.primary, c.deprecated);
    auto got = (*det)->Detect(Context());
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_OK(got);
    Pairs pairs;
    for (auto [k, v] : got->resource.Attributes().All()) pairs.emplace_back(std::string(k), v.AsString());
    EXPECT_EQ(pairs, c.want);
    EXPECT_EQ(got->schema_url, "");
  }
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::env

// ParseSeverity: matching by texts and inclusive ranges, levels tried in the order written, the
// texts of a value that matches nothing or cannot be compared, and the malformed mappings that
// fail the parse (record check in registry_test.cc).
#include "collection/pkg/ktl/ktlfuncs/severity.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

// "error" for 5xx, "info" for 200 to 299 and the text "ok".
constexpr char kMapping[] = R"({"error": [{"range": "5xx"}], "info": [{"range": {"min": 200, "max": 299}}, {"equals": ["ok"]}]})";

class SeverityTest : public testutil::FunctionTest {
 protected:
  void SetUp() override {
    FunctionTest::SetUp();
    auto a = Attributes();
    a.PutInt("code", 503);
    a.PutStr("level", "ok");
    a.PutDouble("d", 503.0);
  }

  std::string Severity(const std::string& target, const std::string& mapping = kMapping) {
    return Eval("ParseSeverity(" + target + ", " + mapping + ")");
  }
};

TEST_F(SeverityTest, Matches) {
  const std::pair<std::string, std::string> cases[] = {
      {"503", "string error"},
      {R"(attributes["code"])", "string error"},
      {"204", "string info"},
      {R"("ok")", "string info"},
      {R"(attributes["level"])", "string info"},
      // Both ends of a range are included.
      {"200", "string info"},
      {"299", "string info"},
      {"500", "string error"},
      {"599", "string error"},
      {"300", "error: could not map log level: no matching log level found for value '300'"},
      {"404", "error: could not map log level: no matching log level found for value '404'"},
      // Texts match only "equals", integers only "range".
      {R"("503")", "error: could not map log level: no matching log level found for value '503'"},
      {R"("OK")", "error: could not map log level: no matching log level found for value 'OK'"},
      {R"(attributes["d"])", "error: could not map log level: could not evaluate log level of value '503': "
                             "unsupported value type: float64"},
      {"nil", "error: could not map log level: could not evaluate log level of value '<nil>': unsupported value "
              "type: <nil>"},
      {R"(attributes["missing"])", "error: could not map log level: could not evaluate log level of value '<nil>': "
                                   "unsupported value type: <nil>"},
      {"true", "error: could not map log level: could not evaluate log level of value 'true': unsupported value "
               "type: bool"},
      {"[1]", "error: could not map log level: could not evaluate log level of value '[1]': unsupported value "
              "type: []any"},
      {R"(attributes[Bad()])", "error: could not get log level: bad function"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(Severity(target), want) << target;
}

TEST_F(SeverityTest, LevelsAreTriedInTheOrderWritten) {
  EXPECT_EQ(Severity("404", R"({"warn": [{"range": "4xx"}], "client": [{"range": {"min": 400, "max": 404}}]})"),
            "string warn");
  EXPECT_EQ(Severity("404", R"({"client": [{"range": {"min": 400, "max": 404}}], "warn": [{"range": "4xx"}]})"),
            "string client");
  // A criterion with both keys; one with neither matches nothing; other keys are ignored.
  const std::string both = R"({"x": [{}, {"equals": ["a"], "range": "2xx", "other": 1}]})";
  EXPECT_EQ(Severity(R"("a")", both), "string x");
  EXPECT_EQ(Severity("250", both), "string x");
  EXPECT_EQ(Severity(R"("b")", both), "error: could not map log level: no matching log level found for value 'b'");
  // min above max is accepted and matches nothing.
  EXPECT_EQ(Severity("5", R"({"x": [{"range": {"min": 9, "max": 1}}]})"),
            "error: could not map log level: no matching log level found for value '5'");
  EXPECT_EQ(Severity("-5", R"({"x": [{"range": {"min": -9, "max": -1}}]})"), "string x");
  // Every level with an empty list: no match, even for a kind that cannot be compared.
  EXPECT_EQ(Severity("1.5", R"({"x": [], "y": []})"),
            "error: could not map log level: no matching log level found for value '1.5'");
  EXPECT_EQ(Severity("1", "{}"), "error: could not map log level: no matching log level found for value '1'");
}

// A malformed or non-literal mapping fails when the statement is parsed, with the first fault found
// in the order written.
TEST_F(SeverityTest, MalformedMappingsFailTheParse) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(attributes["m"])", "severity mapping must be a literal PMap"},
      {R"({"x": [{"range": attributes["code"]}]})", "severity mapping must be a literal PMap"},
      {R"({"x": {"range": "2xx"}})", "severity mapping criteria must be []any"},
      {R"({"x": "2xx"})", "severity mapping criteria must be []any"},
      {R"({"x": ["2xx"]})", "severity mapping criteria items must be map[string]any"},
      {R"({"x": [{"equals": "a"}]})", "invalid severity mapping criteria: equals must be a list"},
      {R"({"x": [{"equals": nil}]})", "invalid severity mapping criteria: equals must be a list"},
      {R"({"x": [{"equals": ["a", 1]}]})", "invalid severity mapping criteria: equals values must be strings"},
      {R"({"x": [{"range": {"max": 1}}]})", "invalid severity mapping criteria: range must have a min value"},
      {R"({"x": [{"range": {"min": 1}}]})", "invalid severity mapping criteria: range must have a max value"},
      {R"({"x": [{"range": {"min": 1.0, "max": 2}}]})", "invalid severity mapping criteria: min must be an int64"},
      {R"({"x": [{"range": {"min": 1, "max": "2"}}]})", "invalid severity mapping criteria: max must be an int64"},
      {R"({"x": [{"range": {}}]})", "invalid severity mapping criteria: range must have a min value"},
      {R"({"x": [{"range": "1xx"}]})", "invalid severity mapping criteria: unknown range placeholder: 1xx"},
      {R"({"x": [{"range": "4XX"}]})", "invalid severity mapping criteria: unknown range placeholder: 4XX"},
      {R"({"x": [{"range": 404}]})", "invalid severity mapping criteria: range must be a map or a known placeholder "
                                     "string"},
      {R"({"x": [{"range": nil}]})", "invalid severity mapping criteria: range must be a map or a known placeholder "
                                     "string"},
      {R"({"x": [{"range": ["2xx"]}]})", "invalid severity mapping criteria: range must be a map or a known "
                                         "placeholder string"},
      // The first malformed level in the order written is the one reported.
      {R"({"a": [{"range": "9xx"}], "b": "x"})", "invalid severity mapping criteria: unknown range placeholder: 9xx"},
      {R"({"b": "x", "a": [{"range": "9xx"}]})", "severity mapping criteria must be []any"},
  };
  for (const auto& [mapping, want] : cases) {
    EXPECT_EQ(Severity("404", mapping), "parse: couldn't create function: " + want) << mapping;
  }
  // Named arguments bind as the other functions' do.
  EXPECT_EQ(Eval(R"(ParseSeverity(target = 201, mapping = {"info": [{"range": "2xx"}]}))"), "string info");
}

// A statement writes the level; a failing one leaves the attribute as it was.
TEST_F(SeverityTest, FailuresChangeNothing) {
  EXPECT_EQ(Exec(std::string(R"(set(attributes["sev"], ParseSeverity(attributes["code"], )") + kMapping + "))"), "");
  EXPECT_EQ(Attr("sev"), "string error");
  EXPECT_TRUE(Exec(std::string(R"(set(attributes["sev"], ParseSeverity(attributes["d"], )") + kMapping + "))")
                  .starts_with("error: could not map log level"));
  EXPECT_EQ(Attr("sev"), "string error");
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs

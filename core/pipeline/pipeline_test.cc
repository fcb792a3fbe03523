/*
 * Checks that signal and ID texts parse to the expected values, that refused texts give the exact
 * messages, and that IDs print and sort as expected.
 */
#include "core/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <vector>
#include "tools/testmain/status_matchers.h"

namespace kes::pipeline {
namespace {

TEST(SignalTest, Parsing) {
  for (const auto& s : {SignalTraces, SignalMetrics, SignalLogs, SignalProfiles}) {
    Signal parsed;
    ASSERT_OK(parsed.UnmarshalText(s.String()));
    EXPECT_EQ(parsed, s);
    EXPECT_EQ(parsed.MarshalText(), std::string(s.String()));
  }
  // Signal parsing folds no case and trims no spaces; ID parsing, tested below, does trim them.
  Signal s;
  EXPECT_EQ(s.UnmarshalText("TRACES").Message(), "unknown pipeline signal: \"TRACES\"");
  EXPECT_EQ(s.UnmarshalText(" logs").Message(), "unknown pipeline signal: \" logs\"");
}

TEST(IDTest, UnmarshalText) {
  struct Case {
    std::string text;
    Signal signal;
    std::string name, err;
  };
  // An empty err marks a text that must parse. The first slash separates signal from name and the
  // spaces around both are trimmed, so " logs / a/b " gives the signal logs and the name "a/b".
  const std::vector<Case> cases = {
      {"traces", SignalTraces, "", ""},
      {"metrics/internal", SignalMetrics, "internal", ""},
      {" logs / a/b ", SignalLogs, "a/b", ""},
      {"profiles", SignalProfiles, "", ""},
      {"trace/x", {}, "", "in \"trace/x\" id: unknown pipeline signal: \"trace\""},
      {"traces/", {}, "", "in \"traces/\" id: the part after / should not be empty"},
      {"/x", {}, "", "in \"/x\" id: the part before / should not be empty"},
      {"", {}, "", "id must not be empty"},
      {"traces/a b", {}, "", "in \"a b\" id: invalid character(s) in name \"a b\""},
  };
  for (const auto& c : cases) {
    ID id;
    Error err = id.UnmarshalText(c.text);
    if (c.err.empty()) {
      ASSERT_OK(err) << c.text << ": " << err.Message();
      EXPECT_EQ(id.Signal(), c.signal);
      EXPECT_EQ(id.Name(), c.name);
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.text;
    }
  }
}

TEST(IDTest, TextForm) {
  EXPECT_EQ(NewID(SignalTraces).String(), "traces");
  EXPECT_EQ(NewIDWithName(SignalMetrics, "x").String(), "metrics/x");
  EXPECT_EQ(NewIDWithName(SignalMetrics, "x").MarshalText(), "metrics/x");
  EXPECT_EQ(NewIDWithName(SignalLogs, "a"), ID(SignalLogs, "a"));
  // The signal is compared before the name, and by its text: "logs" sorts before "traces".
  EXPECT_LT(NewID(SignalLogs), NewID(SignalTraces));
}

}  // namespace
}  // namespace kes::pipeline

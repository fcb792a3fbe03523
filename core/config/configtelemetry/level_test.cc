/*
 * Checks the level's text form directly and its decoding through a record with a "level" key.
 * Telemetry starts at Basic, and each decoding case uses a fresh one, so a result never carries
 * over. An integer in the YAML goes to the number decoder; text, quoted digits included, is
 * matched against the names.
 */
#include "core/config/configtelemetry/level.h"

#include <gtest/gtest.h>

#include "core/confmap/confmap.h"
#include "tools/testmain/status_matchers.h"

namespace kes::configtelemetry {
namespace {

struct Telemetry {
  Level level = LevelBasic;
  template <class V>
  void Visit(V& v) {
    v("level", level);
  }
};

TEST(LevelTest, TextForms) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {{"none", LevelNone}, {"Basic", LevelBasic}, {"NORMAL", LevelNormal}, {"Detailed", LevelDetailed}};
  for (const auto& tc : cases) {
    Level l;
    ASSERT_OK(l.UnmarshalText(tc.in)) << tc.in;
    EXPECT_EQ(l, tc.want);
  }
  Level l;
  EXPECT_EQ(l.UnmarshalText("Verbose").Message(), "unknown metrics level \"verbose\"");
  EXPECT_EQ(LevelDetailed.String(), "Detailed");
  // A value without a name gives empty text in both forms, not an error.
  EXPECT_EQ(Level(7).String(), "");
  EXPECT_EQ(Level(7).MarshalText(), "");
}

TEST(LevelTest, DecodeAndEncode) {
  Telemetry t;
  auto v = confmap::ParseYAML("level: Detailed");
  ASSERT_OK(v);
  ASSERT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(t));
  EXPECT_EQ(t.level.value(), 2);
  auto enc = confmap::Encode(t);
  ASSERT_OK(enc);
  // Encoding writes the name and not the number, and that name reads back as the same level.
  EXPECT_EQ(enc->AsMap().at("level"), confmap::Value("Detailed"));
}

// A level is written by its name or by its number.
TEST(LevelTest, DecodeFromNameOrNumber) {
  struct Case {
    std::string yaml;
    // Checked only when err is empty; the failing cases leave it at 0.
    int32_t want;
    std::string err;  // the cause after the decoding heading, when it fails
  };
  const std::vector<Case> cases = {
      {"level: -1", -1, ""},
      {"level: 0", 0, ""},
      {"level: 1", 1, ""},
      {"level: 2", 2, ""},
      {"level: normal", 1, ""},
      {"level: '2'", 0, "'level' unknown metrics level \"2\""},  // quoted: a text, and not a name
      {"level: 3", 0, "'level' unknown metrics level \"3\""},
      {"level: -2", 0, "'level' unknown metrics level \"-2\""},
      {"level: 1.5", 0, "'level' expected type"},
      {"level: true", 0, "'level' expected type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Telemetry t;
    auto v = confmap::ParseYAML(c.yaml);
    ASSERT_OK(v);
    Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(t);
    if (c.err.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(t.level.value(), c.want);
    } else {
      ASSERT_TRUE(err);
      // Only a part is looked for, because the full message begins with the decoding heading.
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
}  // namespace kes::configtelemetry

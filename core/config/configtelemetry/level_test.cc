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
  EXPECT_EQ(enc->AsMap().at("level"), confmap::Value("Detailed"));
}

}  // namespace
}  // namespace kes::configtelemetry

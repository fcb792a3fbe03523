/*
 * Covers the accepted names, the level range of each type, and both settings decoded from and
 * encoded to configuration. Error texts are compared in full, so a change of wording in the code
 * shows up here.
 */
#include "core/config/configcompression/compression.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::configcompression {
namespace {

// Stands in for a transport's settings, with the type and its parameters under sibling keys.
struct Settings {
  Type compression;
  CompressionParams params;
  template <class V>
  void Visit(V& v) {
    v("compression", compression);
    v("compression_params", params);
  }
};

TEST(CompressionTest, UnmarshalText) {
  for (const char* ok : {"gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd", "lz4", "none", ""}) {
    Type t;
    EXPECT_OK(t.UnmarshalText(ok)) << ok;
    EXPECT_EQ(t.RawText(), ok);
  }
  Type t;
  // Matching is case-sensitive, and the message quotes the input unchanged.
  EXPECT_EQ(t.UnmarshalText("GZIP").Message(), "unsupported compression type \"GZIP\"");
  EXPECT_FALSE(TypeNone.IsCompressed());
  EXPECT_FALSE(TypeEmpty.IsCompressed());
  EXPECT_TRUE(TypeZstd.IsCompressed());
}

TEST(CompressionTest, ValidateParams) {
  struct Case {
    Type type;
    Level level;
    bool ok;
  } cases[] = {
      {TypeSnappy, 1, false}, {TypeZstd, 22, true}, {TypeZstd, -5, true}, {TypeGzip, -3, false},
      {TypeGzip, 10, false},  {TypeGzip, -2, true}, {TypeDeflate, 9, true}, {TypeNone, 0, true},
      {TypeLz4, 0, true},     {TypeEmpty, 1, false},
  };
  // The gzip rows sit on and just outside the limits: -2 passes, while -3 and 10 fail.
  for (const auto& tc : cases) {
    Error err = tc.type.ValidateParams(CompressionParams{tc.level});
    // An empty Error means accepted, hence the negation before comparing with ok.
    EXPECT_EQ(!err, tc.ok) << tc.type.RawText() << " " << tc.level;
  }
  EXPECT_EQ(TypeSnappy.ValidateParams({1}).Message(), "unsupported parameters {Level:1} for compression type \"snappy\"");
}

TEST(CompressionTest, Decode) {
  Settings s;
  auto v = confmap::ParseYAML("compression: zstd\ncompression_params: {level: 3}");
  ASSERT_OK(v);
  ASSERT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(s));
  EXPECT_EQ(s.compression, TypeZstd);
  EXPECT_EQ(s.params.Level, 3);
  auto bad = confmap::ParseYAML("compression: brotli");
  Error err = confmap::Conf::NewFromStringMap(*bad).Unmarshal(s);
  // The decoder puts the failing key in front of the type's own message.
  EXPECT_EQ(err.Message(),
            "decoding failed due to the following error(s):\n\n'compression' unsupported compression type \"brotli\"");
  auto enc = confmap::Encode(Settings{TypeGzip, {}});
  ASSERT_OK(enc);
  EXPECT_EQ(enc->AsMap().at("compression"), confmap::Value("gzip"));
  // Level 0 is left out when encoding, so the parameters become an empty map under a key that
  // stays.
  EXPECT_EQ(enc->AsMap().at("compression_params"), confmap::Value(confmap::Map()));
}

}  // namespace
}  // namespace kes::configcompression

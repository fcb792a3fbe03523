// The four base64 variants: known texts, every tail length against coreutils' base64 and basenc,
// and the faults of decoding with their offsets.
#include "core/base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"

namespace kes::base64 {
namespace {

// The want arrays in the tests below list their texts in this same order, because both are indexed
// together.
constexpr Variant kVariants[] = {Variant::kStd, Variant::kRawStd, Variant::kURL, Variant::kRawURL};

// Each text is checked in both directions for every variant, along with the predicted length.
TEST(Base64, KnownTexts) {
  // The rows cover the empty input, all three tail lengths, and bytes that reach the two
  // characters in which the alphabets differ: fb ff bf splits into 62, 63, 62, 63.
  struct Case {
    std::string bytes;
    const char* std;
    const char* raw_std;
    const char* url;
    const char* raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"a", "YQ==", "YQ", "YQ==", "YQ"},
      {"hi", "aGk=", "aGk", "aGk=", "aGk"},
      {"hi?", "aGk/", "aGk/", "aGk_", "aGk_"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const char* want[] = {c.std, c.raw_std, c.url, c.raw_url};
    for (size_t v = 0; v < 4; ++v) {
      EXPECT_EQ(Encode(kVariants[v], c.bytes), want[v]) << v;
      EXPECT_EQ(EncodedLen(kVariants[v], c.bytes.size()), std::string(want[v]).size());
      // Old contents must be replaced, even when the text is empty and nothing is decoded.
      std::string out = "stale";
      EXPECT_EQ(Decode(kVariants[v], want[v], &out), -1) << want[v];
      EXPECT_EQ(out, c.bytes) << want[v];
    }
  }
}

TEST(Base64, DecodeFaults) {
  // bad is the expected return value, -1 for success, and kept is what must remain in the output.
  // In "AQIDBA" the first four characters give three bytes, then the padded variant finds two
  // characters at the end and reports 6 - 2 = 4.
  struct Case {
    Variant v;
    std::string text;
    int64_t bad;
    std::string kept;
    LineBreaks breaks = LineBreaks::kRefuse;
  } cases[] = {
      {Variant::kStd, "", -1, ""},
      {Variant::kStd, "AQ==", -1, "\x01"},
      {Variant::kStd, "AR==", -1, "\x01"},  // non-zero spare bits are accepted
      {Variant::kStd, "AQI=", -1, std::string("\x01\x02", 2)},
      {Variant::kStd, "A", 0, ""},
      {Variant::kStd, "AQI", 0, ""},
      {Variant::kStd, "YQ", 0, ""},
      {Variant::kStd, "AQIDBA", 4, "\x01\x02\x03"},
      {Variant::kStd, "A===", 1, ""},
      {Variant::kStd, "====", 0, ""},
      {Variant::kStd, "AQ=", 3, ""},
      {Variant::kStd, "AQ=x", 2, ""},
      {Variant::kStd, "AQ==AQ==", 4, "\x01"},
      {Variant::kStd, "AQ_D", 2, ""},
      {Variant::kStd, "AQ-D", 2, ""},
      {Variant::kStd, "AQID AQID", 4, "\x01\x02\x03"},
      {Variant::kStd, "AQID\nAQID", 4, "\x01\x02\x03"},
      // Line breaks skipped anywhere, also inside and after the padding.
      {Variant::kStd, "AQID\nAQID", -1, "\x01\x02\x03\x01\x02\x03", LineBreaks::kSkip},
      {Variant::kStd, "\r\nA\nQ\r=\n=\n", -1, "\x01", LineBreaks::kSkip},
      {Variant::kStd, "AQ=\n", 4, "", LineBreaks::kSkip},
      {Variant::kStd, "AQ==\nx", 5, "\x01", LineBreaks::kSkip},
      {Variant::kStd, "AQ\n\n", 2, "", LineBreaks::kSkip},
      {Variant::kStd, "aGk/ aGk/", 4, "hi?", LineBreaks::kSkip},
      // Raw variants: no padding, and a single character left over is refused.
      {Variant::kRawStd, "YQ", -1, "a"},
      {Variant::kRawStd, "YQ==", 2, ""},
      {Variant::kRawStd, "aGk/Y", 4, "hi?"},
      {Variant::kRawStd, "aGk_", 3, ""},
      {Variant::kRawURL, "aGk_", -1, "hi?"},
      {Variant::kRawURL, "aGk/", 3, ""},
      {Variant::kRawURL, "aG\nk", -1, "hi", LineBreaks::kSkip},
      {Variant::kURL, "aGk_YQ==", -1, "hi?a"},
      {Variant::kURL, "aGk_YQ", 4, "hi?"},
      {Variant::kURL, "aGk/", 3, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Decode(c.v, c.text, &out, c.breaks), c.bad) << c.text;
    // Checked on faults too, since callers are promised the bytes of the groups before the fault.
    EXPECT_EQ(out, c.kept) << c.text;
  }
  EXPECT_EQ(ErrorMessage(4), "illegal base64 data at input byte 4");
}

// Covers each length from 0 to 64, so every tail length comes up many times, plus one long run of
// 0xff whose text is the last alphabet character 4000 times over. The seed is fixed, so each run
// tests the same bytes.
std::vector<std::string> Inputs() {
  std::vector<std::string> in;
  std::mt19937 rng(11);
  for (size_t n = 0; n <= 64; ++n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    in.push_back(std::move(s));
  }
  in.push_back(std::string(3000, '\xff'));
  return in;
}

// The peers write padded text, so the raw forms are derived from it. "=" is in neither alphabet,
// so nothing but padding is removed.
std::string StripPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Every input through base64 and basenc, against Encode of each variant and Decode back, also
// with the line breaks that base64 writes every 76 characters.
TEST(Base64, AgreesWithCoreutils) {
  KES_REQUIRE_PEER("base64");
  KES_REQUIRE_PEER("basenc");
  const auto inputs = Inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Up to 64 the index is also the input's length, so a failure message tells the size.
    SCOPED_TRACE("input " + std::to_string(i));
    // A file carries the bytes unchanged, zeros included, which a command-line argument could not.
    testing::TempFile file(inputs[i]);
    const std::string path = testing::ShellQuote(file.path());
    // -w0 turns line wrapping off, so the output can be compared as it is.
    auto std_text = testing::RunCommand("base64 -w0 " + path);
    auto url_text = testing::RunCommand("basenc --base64url -w0 " + path);
    // Left wrapped on purpose, to feed the line-break skipping below.
    auto wrapped = testing::RunCommand("base64 " + path);
    ASSERT_EQ(std_text.exit_code, 0);
    ASSERT_EQ(url_text.exit_code, 0);
    ASSERT_EQ(wrapped.exit_code, 0);
    // Same order as kVariants.
    const std::string want[] = {std_text.out, StripPadding(std_text.out), url_text.out, StripPadding(url_text.out)};
    for (size_t v = 0; v < 4; ++v) {
      EXPECT_EQ(Encode(kVariants[v], inputs[i]), want[v]) << v;
      std::string out;
      EXPECT_EQ(Decode(kVariants[v], want[v], &out), -1) << v;
      EXPECT_EQ(out, inputs[i]) << v;
    }
    std::string out;
    // Lines of 76 characters are 19 whole groups, so breaks fall between groups here; breaks
    // inside a group are covered by the fault table.
    EXPECT_EQ(Decode(Variant::kStd, wrapped.out, &out, LineBreaks::kSkip), -1);
    EXPECT_EQ(out, inputs[i]);
    // And coreutils reads back what Encode wrote.
    testing::TempFile ours(Encode(Variant::kURL, inputs[i]));
    auto back = testing::RunCommand("basenc --base64url -d " + testing::ShellQuote(ours.path()));
    EXPECT_EQ(back.exit_code, 0);
    // Closes the circle: the peer must recover the original bytes, not merely accept the text.
    EXPECT_EQ(back.out, inputs[i]);
  }
}

}  // namespace
}  // namespace kes::base64

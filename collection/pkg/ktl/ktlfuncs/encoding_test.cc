// The encoding converters: tables of each function's cases, character sets against iconv, and the
// failures that leave the telemetry as it was (the record checks are in registry_test.cc; the
// base64 codec itself is tested against coreutils in core/base).
#include "collection/pkg/ktl/ktlfuncs/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "collection/pkg/ktl/ktlfuncs/text_parsing_testutil.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

// The attributes supply arguments that are not literals: "enc", "bad_enc" and "variant" hold
// encoding names, so the tables reach the lookups made per call as well as those made in the
// parse.
class EncodingTest : public testutil::FunctionTest {
 protected:
  void SetUp() override {
    FunctionTest::SetUp();
    auto a = Attributes();
    a.PutStr("s", "hi?");
    a.PutInt("i", 12);
    a.PutDouble("d", 1.5);
    a.PutBool("t", true);
    a.PutStr("enc", "latin1");
    a.PutStr("bad_enc", "no-such-charset");
    a.PutStr("variant", "base64-url");
    // é in Latin-1, but an incomplete sequence on its own in UTF-8, so the result shows which
    // character set was used.
    const uint8_t e9[] = {0xE9};
    a.PutEmptyBytes("b").FromRaw(e9);
    a.PutEmptyMap("m").PutStr("k", "v");
    a.PutEmpty("empty");
  }

  void ExpectTable(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
  }
};

// An integer is written as its eight bytes, highest first, in two's complement: 12 ends in 0c and
// -1 is sixteen f digits. A double shows its IEEE 754 bits, so 1.5 gives 3ff8 and zeros; a bool is
// one byte. nil and an empty value give an empty text and no error, while a map fails.
TEST_F(EncodingTest, Hex) {
  ExpectTable({
      {R"(Hex("ab"))", "string 6162"},
      {"Hex(1)", "string 0000000000000001"},
      {"Hex(-1)", "string ffffffffffffffff"},
      {"Hex(1.0)", "string 3ff0000000000000"},
      {"Hex(true)", "string 01"},
      {"Hex(false)", "string 00"},
      {"Hex(nil)", "string "},
      {"Hex(0x00ff10)", "string 00ff10"},
      {R"(Hex(attributes["b"]))", "string e9"},
      {R"(Hex(attributes["i"]))", "string 000000000000000c"},
      {R"(Hex(attributes["d"]))", "string 3ff8000000000000"},
      {R"(Hex(attributes["s"]))", "string 68693f"},
      {R"(Hex(attributes["missing"]))", "string "},
      {R"(Hex(attributes["m"]))", "error: unsupported type: pcommon.Map"},
      {R"(Hex(attributes["empty"]))", "string "},
      {"Hex(attributes)", "error: unsupported type: pcommon.Map"},
  });
}

// "hi?" is the bytes 68 69 3f. Its last six bits are 63, written "/" in the standard alphabet and
// "_" in the URL one, and three bytes need no padding. One byte, as in "a", takes two characters
// and "==", which the raw variants leave off. In the last row both arguments are wrong and the
// target's error wins.
TEST_F(EncodingTest, Base64Encode) {
  ExpectTable({
      {R"(Base64Encode("hi?"))", "string aGk/"},
      {R"(Base64Encode("hi?", "base64"))", "string aGk/"},
      {R"(Base64Encode("hi?", "base64-url"))", "string aGk_"},
      {R"(Base64Encode("hi?", "base64-raw-url"))", "string aGk_"},
      {R"(Base64Encode("a"))", "string YQ=="},
      {R"(Base64Encode("a", "base64-raw"))", "string YQ"},
      {R"(Base64Encode("a", "base64-url"))", "string YQ=="},
      {R"(Base64Encode("a", "base64-raw-url"))", "string YQ"},
      {R"(Base64Encode("", "base64"))", "string "},
      {R"(Base64Encode("héllo"))", "string aMOpbGxv"},
      {R"(Base64Encode(attributes["s"], attributes["variant"]))", "string aGk_"},
      {R"(Base64Encode(target = "a", variant = "base64-raw"))", "string YQ"},
      // Names are exact; a bad literal name fails every call, not the parse.
      {R"(Base64Encode("a", "BASE64"))", "error: unsupported base64 variant: BASE64"},
      {R"(Base64Encode("a", "base64url"))", "error: unsupported base64 variant: base64url"},
      {R"(Base64Encode("a", attributes["missing"]))", "error: failed to get base64 variant: expected string but got nil"},
      {R"(Base64Encode("a", attributes["i"]))", "error: failed to get base64 variant: expected string but got int64"},
      {R"(Base64Encode(attributes["missing"]))", "error: expected string but got nil"},
      {R"(Base64Encode(attributes["i"], "nope"))", "error: expected string but got int64"},
  });
}

// Carriage returns and line feeds are skipped, a space is not. The offset tells where the input
// went wrong: 3 for the "_" of the URL alphabet, 4 for data after the padding, and 0 for the
// unpadded "YQ", the start of the incomplete group.
TEST_F(EncodingTest, Base64Decode) {
  ExpectTable({
      {R"(Base64Decode("aGk/"))", "string hi?"},
      {R"(Base64Decode(""))", "string "},
      {R"(Base64Decode("aGk/\nYQ=="))", "string hi?a"},
      {R"(Base64Decode("aG\r\nk/"))", "string hi?"},
      {R"(Base64Decode("YQ"))", "error: illegal base64 data at input byte 0"},
      {R"(Base64Decode("aGk_"))", "error: illegal base64 data at input byte 3"},
      {R"(Base64Decode("aGk/ "))", "error: illegal base64 data at input byte 4"},
      {R"(Base64Decode("YQ==YQ=="))", "error: illegal base64 data at input byte 4"},
      // The bytes come back whatever they are.
      {R"(Hex(Base64Decode("/wA=")))", "string ff00"},
      {R"(Base64Decode(attributes["missing"]))", "error: expected string but got nil"},
  });
}

// A bytes target is taken as the encoded text: 0x61476b2f spells "aGk/". utf-8 replaces the lone
// e9 with U+FFFD, while utf-8-raw and nop hand it on. utf-16 reads little-endian: 68 00 69 00 is
// "hi", a leading ff fe stays in the result as ef bb bf, and the odd third byte of 68 00 69
// becomes U+FFFD. An unknown name gives "error: " from an attribute but "parse: " as a literal.
TEST_F(EncodingTest, Decode) {
  ExpectTable({
      {R"(Decode("aGk_", "base64-url"))", "string hi?"},
      {R"(Decode("aGk/", "base64"))", "string hi?"},
      {R"(Decode(0x61476b2f, "base64"))", "string hi?"},
      {R"(Decode("YQ", "base64-raw"))", "string a"},
      {R"(Decode("YQ", "base64-raw-url"))", "string a"},
      {R"(Decode("aGk/\nYQ==", "base64"))", "string hi?a"},
      {R"(Decode("YQ", "base64"))", "error: could not decode: illegal base64 data at input byte 0"},
      {R"(Decode("YQ==", "base64-raw"))", "error: could not decode: illegal base64 data at input byte 2"},
      {R"(Decode("aGk/", "base64-url"))", "error: could not decode: illegal base64 data at input byte 3"},
      // Character sets.
      {R"(Decode(0xe9, "ISO-8859-1"))", "string é"},
      {R"(Decode(0xe9, "latin1"))", "string é"},
      {R"(Decode(0xe9, " iso-8859-1 "))", "string é"},
      {R"(Decode(attributes["b"], attributes["enc"]))", "string é"},
      {R"(Decode(0xe9, "utf-8"))", "string \xEF\xBF\xBD"},
      {R"(Hex(Decode(0xe9, "utf-8-raw")))", "string e9"},
      {R"(Hex(Decode(0xe9, "nop")))", "string e9"},
      {R"(Decode(0x68006900, "utf-16"))", "string hi"},
      {R"(Hex(Decode(0xfffe6800, "utf-16")))", "string efbbbf68"},
      {R"(Decode(0x680069, "utf-16"))", "string h\xEF\xBF\xBD"},
      {R"(Decode(0x80, "windows-1252"))", "string €"},
      {R"(Decode("h\u00e9", "ascii"))", "string hé"},
      // The empty text with every encoding.
      {R"(Decode("", "base64"))", "string "},
      {R"(Decode("", "base64-raw-url"))", "string "},
      {R"(Decode("", "utf-16"))", "string "},
      {R"(Decode("", "shift_jis"))", "string "},
      {R"(Decode("", ""))", "string "},
      {R"(Decode(attributes["b"], "latin1"))", "string é"},
      // Kinds Decode does not take (attribute paths read plain values).
      {R"(Decode(nil, "utf-8"))", "error: unsupported type provided to Decode function: <nil>"},
      {R"(Decode(attributes["missing"], "utf-8"))", "error: unsupported type provided to Decode function: <nil>"},
      {R"(Decode(12, "utf-8"))", "error: unsupported type provided to Decode function: int64"},
      {R"(Decode(attributes["i"], "utf-8"))", "error: unsupported type provided to Decode function: int64"},
      {R"(Decode(attributes["t"], "utf-8"))", "error: unsupported type provided to Decode function: bool"},
      {R"(Decode(attributes, "utf-8"))", "error: unsupported type provided to Decode function: pcommon.Map"},
      {R"(Decode(attributes["m"], "utf-8"))", "error: unsupported type provided to Decode function: pcommon.Map"},
      {R"(Decode(["a"], "utf-8"))", "error: unsupported type provided to Decode function: []any"},
      // Names read per call fail per call; a bad name is found before a bad target.
      {R"(Decode("x", attributes["bad_enc"]))", "error: unsupported encoding 'no-such-charset'"},
      {R"(Decode(nil, attributes["bad_enc"]))", "error: unsupported encoding 'no-such-charset'"},
      {R"(Decode("x", attributes["missing"]))", "error: expected string but got nil"},
      // Literal names are resolved when the statement is parsed.
      {R"(Decode("x", "no-such-charset"))", "parse: couldn't create function: unsupported encoding 'no-such-charset'"},
      {R"(Decode("x", "Base64"))", "parse: couldn't create function: unsupported encoding 'Base64'"},
  });
}

// Data-model values handed to Decode (as other functions and contexts yield them): bytes are
// decoded as bytes, every other kind by its text.
TEST_F(EncodingTest, DecodeOfDataModelValues) {
  // holder keeps the map alive while m and the values read from it are in use.
  auto holder = pcommon::NewMap();
  auto m = holder.view();
  m.PutInt("i", 12);
  m.PutDouble("d", 1.5);
  m.PutBool("t", true);
  m.PutStr("s", "aGk/");
  const uint8_t e9[] = {0xE9};
  m.PutEmptyBytes("b").FromRaw(e9);
  m.PutEmptyMap("m").PutStr("k", "v");
  m.PutEmpty("empty");
  // The int 12 decodes here, although the Decode table shows a plain int refused: a wrapped value
  // that is not bytes goes in by its text, a map as JSON and an empty value as no text.
  const std::pair<const char*, const char*> cases[] = {
      {"i", "12"}, {"d", "1.5"}, {"t", "true"}, {"s", "aGk/"}, {"b", "é"}, {"m", R"({"k":"v"})"}, {"empty", ""},
  };
  // The function is built by hand, since an attribute path in a parsed expression would hand over
  // a plain value.
  auto f = NewDecodeFactory();
  for (const auto& [key, want] : cases) {
    dyn::Arguments args(f->CreateDefaultArguments());
    auto [v, ok] = m.Get(key);
    ASSERT_TRUE(ok);
    args.Set(0, dyn::NewLiteral(dyn::Value::PValue(v)));
    // latin1 turns the e9 of "b" into é; utf-8 leaves the other texts as they are. The literal
    // getter makes CreateFunction resolve the name.
    args.Set(1, dyn::TypedGetterPtr<std::string>(
                    std::make_shared<const dyn::LiteralTypedGetter<std::string>>(std::string(key) == "b" ? "latin1" : "utf-8")));
    auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
    ASSERT_OK(fn);
    auto r = (*fn)(Context(), nullptr);
    ASSERT_OK(r);
    EXPECT_EQ(r->AsString(), want) << key;
  }
}

// A failing call inside a statement leaves the attributes as they were.
TEST_F(EncodingTest, FailuresChangeNothing) {
  // Five ways to fail: input without its padding, a character outside the alphabet, an unknown
  // variant, an unknown encoding name and a kind Hex does not take. "s" has to keep "hi?" through
  // them all.
  for (const char* st : {R"(set(attributes["s"], Decode("YQ", "base64")))",
                         R"(set(attributes["s"], Base64Decode("*")))",
                         R"(set(attributes["s"], Base64Encode("a", "nope")))",
                         R"(set(attributes["s"], Decode(attributes["m"], attributes["bad_enc"])))",
                         R"(set(attributes["s"], Hex(attributes["m"])))"}) {
    EXPECT_TRUE(Exec(st).starts_with("error: ")) << st;
    EXPECT_EQ(Attr("s"), "string hi?");
  }
  // The counterpart: a set of the same form does write when its calls succeed, so the checks above
  // do not pass merely because set has no effect.
  EXPECT_EQ(Exec(R"(set(attributes["s"], Decode(Base64Encode("é", "base64-raw-url"), "base64-raw-url")))"), "");
  EXPECT_EQ(Attr("s"), "string é");
}

// Spells bytes as the digits of a bytes literal. unsigned char matters: where char is signed, e9
// would be formatted as a negative number.
std::string HexText(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Decode against iconv: every byte of Latin-1 and of Windows-1252 that it defines, a Japanese text
// in Shift_JIS, and UTF-16LE with a character outside the basic plane.
TEST_F(EncodingTest, CharacterSetsAgreeWithIconv) {
  KES_REQUIRE_PEER("iconv");
  std::string all, cp1252;
  // Starts at 1, which gives 255 bytes; the five left out of cp1252 have no character in that set,
  // so it holds 250.
  for (int b = 1; b < 256; ++b) {
    all += static_cast<char>(b);
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) cp1252 += static_cast<char>(b);
  }
  // Mixes double-byte characters with ASCII and half-width kana, which take one byte in Shift_JIS.
  const std::string japanese = "日本語のテキスト、カタカナとひらがな。漢字テスト１２３ ｱｲｳ ABC";
  // The emoji lies beyond U+FFFF and becomes a surrogate pair, two 16-bit units, in UTF-16.
  const std::string utf16_text = "héllo wörld ☃ 😀 done";
  // Checks with EXPECT_EQ because ASSERT_EQ cannot return from a lambda that yields a string; a
  // run without output is stopped by the empty check in the loop.
  auto encode = [](const std::string& to, const std::string& text) {
    testing::TempFile f(text);
    auto r = testing::RunCommand("iconv -f UTF-8 -t " + to + " " + testing::ShellQuote(f.path()));
    EXPECT_EQ(r.exit_code, 0) << to;
    return r.out;
  };
  // ours is the name given to Decode, iconv the tool's name for the set. utf-16 is paired with
  // UTF-16LE because the bytes carry no byte order mark and Decode then reads them as
  // little-endian.
  const struct {
    const char* ours;
    const char* iconv;
    std::string bytes;
  } cases[] = {
      {"latin1", "LATIN1", all},
      {"ISO-8859-1", "ISO-8859-1", all},
      {"windows-1252", "CP1252", cp1252},
      {"shift_jis", "SHIFT_JIS", encode("SHIFT_JIS", japanese)},
      {"utf-16le", "UTF-16LE", encode("UTF-16LE", utf16_text)},
      {"utf-16", "UTF-16LE", encode("UTF-16LE", utf16_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours);
    ASSERT_FALSE(c.bytes.empty());
    testing::TempFile f(c.bytes);
    auto want = testing::RunCommand(std::string("iconv -f ") + c.iconv + " -t UTF-8 " + testing::ShellQuote(f.path()));
    ASSERT_EQ(want.exit_code, 0);
    EXPECT_EQ(Eval("Decode(0x" + HexText(c.bytes) + ", \"" + c.ours + "\")"), "string " + want.out);
    // The same bytes without the parser; "failed" turns an error into a plain mismatch.
    EXPECT_EQ(DecodeBytes(c.ours, c.bytes).value_or("failed"), want.out);
  }
  // Compared with the source text itself, so this check does not rely on iconv for the decoding
  // side.
  EXPECT_EQ(Eval("Decode(0x" + HexText(encode("SHIFT_JIS", japanese)) + ", \"shift_jis\")"), "string " + japanese);
  // Bytes that Windows-1252 leaves undefined do not fail the call.
  EXPECT_TRUE(Eval(R"(Decode(0x81418d, "windows-1252"))").starts_with("string ")) << Eval(R"(Decode(0x81418d, "windows-1252"))");
}

// The encoding names are literals, so the calls of a Decode row share one Decoder, whose character
// set conversions have to keep their state apart. The second text of a pair is the input read from
// "in".
TEST_F(EncodingTest, ConcurrentEvaluation) {
  testutil::ConverterFixture f(EncodingConverters());
  testutil::ExpectConcurrentEvaluation(f, {{R"(Hex(attributes["in"]))", "abc"},
                                           {R"(Base64Encode(attributes["in"], "base64-raw-url"))", "héllo?"},
                                           {R"(Base64Decode(attributes["in"]))", "aGk/\nYQ=="},
                                           {R"(Decode(attributes["in"], "base64-url"))", "aGk_"},
                                           {R"(Decode(attributes["in"], "latin1"))", "é"},
                                           {R"(Decode(attributes["in"], "shift_jis"))", "abc"}});
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs

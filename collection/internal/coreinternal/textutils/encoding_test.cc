/*
 * Checks the encodings that LookupEncoding returns against byte strings written out by hand and
 * against glibc's iconv as a second converter. Decode and Encode make a new decoder or encoder for
 * each call, so no conversion state passes from one expectation to the next. The iconv tests get
 * their reference bytes from Iconv, which reports a refusal as nullopt; one test skips such input
 * and the other fails on it. Literals that hold NUL bytes are given with an explicit length.
 */
#include "collection/internal/coreinternal/textutils/encoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tools/testmain/status_matchers.h"

namespace kes::textutils {
namespace {

// A failed decode is recorded without ending the test and gives an empty string, so a loop over
// cases goes on to the next one.
std::string Decode(const EncodingPtr& e, std::string_view bytes) {
  auto d = e->NewDecoder();
  auto r = DecodeAsString(*d, bytes);
  EXPECT_OK(r);
  return r.ok() ? r.value() : "";
}

std::string Encode(const EncodingPtr& e, std::string_view text) {
  auto r = e->NewEncoder()->Encode(text);
  EXPECT_OK(r);
  return r.ok() ? r.value() : "";
}

TEST(LookupEncodingTest, Names) {
  // The table keeps addresses of what UTF8() and the others return, so these have to return
  // references to objects that outlive the table.
  const std::pair<std::string_view, const EncodingPtr*> own[] = {
      {"UTF-8", &UTF8()},   {"Utf8", &UTF8()},        {"US-ASCII", &UTF8()},    {"ascii", &UTF8()},   {"", &UTF8()},
      {"UTF-16", &UTF16LE()}, {"utf16", &UTF16LE()},  {"UTF-8-RAW", &UTF8Raw()}, {"utf8-raw", &UTF8Raw()}, {"NOP", &Nop()},
  };
  for (const auto& [name, want] : own) {
    auto r = LookupEncoding(name);
    // ASSERT rather than EXPECT, because the next line reads the value and must not run on a
    // failed lookup.
    ASSERT_OK(r) << name;
    EXPECT_EQ(r.value(), *want) << name;
  }
  // These names must resolve to something other than the UTF-8 encoding, which catches a lookup
  // that falls back to it silently. The spaces around latin1 check that padding does not prevent a
  // match.
  for (std::string_view reg : {"ISO-8859-1", "windows-1252", " latin1 ", "Shift_JIS", "UTF-16BE", "KOI8-R", "GB18030"}) {
    auto r = LookupEncoding(reg);
    ASSERT_OK(r) << reg;
    EXPECT_NE(r.value(), UTF8());
  }
  auto bad = LookupEncoding("no-such-charset");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported encoding 'no-such-charset'");
}

TEST(DecodeTest, RoundTripsAndInvalidBytes) {
  // Holds UTF-8 sequences of one, two, three and four bytes; the last one needs a surrogate pair
  // in UTF-16.
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";  // café € 😀
  struct Case {
    std::string_view name;
    std::string bytes;  // text encoded
  };
  // The length 18 is nine UTF-16 units of two bytes: seven single units and one surrogate pair.
  // Without it the string would end at the first NUL. The expected bytes start with no byte order
  // mark, so the encoders must not write one.
  const Case cases[] = {
      {"utf-8", text},
      {"utf-16", std::string("c\0a\0f\0\xE9\0 \0\xAC\x20 \0\x3D\xD8\x00\xDE", 18)},
      {"UTF-16BE", std::string("\0c\0a\0f\0\xE9\0 \x20\xAC\0 \xD8\x3D\xDE\x00", 18)},
  };
  for (const auto& c : cases) {
    auto e = LookupEncoding(c.name);
    ASSERT_OK(e);
    EXPECT_EQ(Decode(e.value(), c.bytes), text) << c.name;
    EXPECT_EQ(Encode(e.value(), text), c.bytes) << c.name;
  }
  auto latin1 = LookupEncoding("ISO-8859-1");
  ASSERT_OK(latin1);
  EXPECT_EQ(Decode(latin1.value(), "caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(Encode(latin1.value(), "caf\xC3\xA9"), "caf\xE9");
  // 0x80 tells this set from ISO-8859-1, where the same byte is a control character and not the
  // euro sign.
  auto cp1252 = LookupEncoding("windows-1252");
  ASSERT_OK(cp1252);
  EXPECT_EQ(Decode(cp1252.value(), "\x80"), "\xE2\x82\xAC");
  auto sjis = LookupEncoding("Shift_JIS");
  ASSERT_OK(sjis);
  EXPECT_EQ(Decode(sjis.value(), "\x82\xA0"), "\xE3\x81\x82");  // あ
}

// The decoder neither strips the mark nor uses it to choose a byte order: FF FE is read as U+FEFF
// and comes out as EF BB BF.
TEST(DecodeTest, ByteOrderMarkIsACharacter) {
  EXPECT_EQ(Decode(UTF16LE(), std::string("\xFF\xFE\x41\x00", 4)), "\xEF\xBB\xBF" "A");
}

TEST(DecodeTest, InvalidUTF8) {
  // The number of replacements depends on how far a sequence stays well formed. E2 82 is a valid
  // beginning and counts once, while after ED the byte A0 is not allowed, so ED, A0 and 80 each
  // count alone. Split literals keep a following letter such as b from being read as a hex digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},          // a truncated sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Decode(UTF8(), in), want);
    // The raw and no-op encodings must hand back even invalid bytes unchanged, where UTF8 puts in
    // replacements.
    EXPECT_EQ(Decode(UTF8Raw(), in), in);
    EXPECT_EQ(Decode(Nop(), in), in);
    EXPECT_EQ(Encode(UTF8Raw(), in), in);
  }
  // Odd lengths and lone surrogates in UTF-16.
  EXPECT_EQ(Decode(UTF16LE(), std::string("A\0B", 3)), "A\xEF\xBF\xBD");
  // The unit DC00 is a low surrogate with no high one before it. It costs one replacement, and
  // decoding goes on with the next unit.
  EXPECT_EQ(Decode(UTF16LE(), std::string("\x00\xDC" "A\0", 4)), "\xEF\xBF\xBD" "A");
}

// ---- glibc iconv(3) as an independent converter ----

// The whole input converted by iconv, or nothing when iconv refuses it (invalid or unmapped).
std::optional<std::string> Iconv(const char* to, const char* from, std::string_view in) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Room for four output bytes per input byte, plus some for shift sequences. If it were too
  // small, iconv would fail and the input would look like a refused one.
  std::string out(in.size() * 4 + 16, '\0');
  // iconv takes a pointer to non-const input, so it works on a copy.
  std::string src(in);
  char* inp = src.data();
  size_t inleft = src.size();
  char* outp = out.data();
  size_t outleft = out.size();
  // A result above zero counts irreversible conversions and is not a refusal; only -1 is.
  size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
  if (r != static_cast<size_t>(-1)) r = ::iconv(cd, nullptr, nullptr, &outp, &outleft);  // flush shift state
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inleft != 0) return std::nullopt;
  // outleft is the unused room, so the difference is the number of bytes written by both calls.
  out.resize(out.size() - outleft);
  return out;
}

TEST(IconvPeerTest, SingleByteEncodingsAgreeOnEveryMappedByte) {
  // Every byte glibc maps, alone and all together, decodes alike; encoding gives the byte back.
  // The registry's IBM PC code pages rotate 0x1A, 0x1C and 0x7F (the IBM control convention) and
  // read 0xE6 of code page 437 as Greek mu; glibc keeps the controls and reads a micro sign. Those
  // bytes are the two tables' known differences.
  struct Case {
    const char* name;
    std::vector<int> differ;
  };
  const Case cases[] = {{"ISO-8859-1", {}},    {"ISO-8859-2", {}},   {"ISO-8859-5", {}},
                        {"ISO-8859-15", {}},   {"windows-1250", {}}, {"windows-1251", {}},
                        {"windows-1252", {}},  {"KOI8-R", {}},       {"KOI8-U", {}},
                        {"IBM437", {0x1A, 0x1C, 0x7F, 0xE6}},        {"IBM850", {0x1A, 0x1C, 0x7F}}};
  for (const auto& [name, differ] : cases) {
    auto enc = LookupEncoding(name);
    ASSERT_OK(enc) << name;
    std::string all;
    int mapped = 0;
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      std::optional<std::string> want = Iconv("UTF-8", name, byte);
      // Bytes that glibc does not map are left out together with the listed differences, so
      // neither reaches the joined string below.
      if (!want.has_value() || std::find(differ.begin(), differ.end(), b) != differ.end()) continue;
      ++mapped;
      all += byte;
      EXPECT_EQ(Decode(enc.value(), byte), *want) << name << " byte " << b;
      EXPECT_EQ(Encode(enc.value(), *want), byte) << name << " byte " << b;
    }
    // Guards against a test that checks nothing: if iconv did not know the name, each byte would
    // be skipped and the loop would pass. For the IBM pages the skipped controls leave 125 ASCII
    // bytes, so some of the upper half must be mapped too.
    EXPECT_GE(mapped, 128) << name;
    EXPECT_EQ(Decode(enc.value(), all), Iconv("UTF-8", name, all).value_or("?")) << name;
  }
}

TEST(IconvPeerTest, MultiByteEncodingsAgreeOnTexts) {
  // Texts encoded by glibc decode to the same text, and our encoding gives glibc's bytes.
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // UTF-8
  };
  // The UTF-16 and UTF-32 names state their byte order, because glibc writes a byte order mark
  // when encoding to the plain names.
  const Case cases[] = {
      {"Shift_JIS", {"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86 ASCII \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // あいう 日本語
                     "\xEF\xBD\xB1\xEF\xBD\xB2"}},                                                           // ｱｲ (half width)
      {"EUC-JP", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E log=1", "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A"}},
      {"GB18030", {"\xE4\xB8\xAD\xE6\x96\x87 text", "\xE2\x82\xAC \xF0\x9F\x98\x80"}},  // 中文, € and an emoji (4 bytes)
      {"GBK", {"\xE4\xB8\xAD\xE6\x96\x87\xE6\x97\xA5\xE5\xBF\x97"}},
      {"Big5", {"\xE4\xB8\xAD\xE6\x96\x87 \xE7\xB9\x81\xE9\xAB\x94"}},  // 中文 繁體
      {"EUC-KR", {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 abc"}},  // 한국어
      {"UTF-16BE", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}},
      {"UTF-16LE", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}},
      {"UTF-32LE", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}},
      {"ISO-2022-JP", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E and ASCII"}},
  };
  for (const Case& c : cases) {
    auto enc = LookupEncoding(c.name);
    ASSERT_OK(enc) << c.name;
    for (const std::string& text : c.texts) {
      std::optional<std::string> bytes = Iconv(c.name, "UTF-8", text);
      // Unlike in the single-byte test, a refusal here is a failure, since a skipped text would go
      // unnoticed.
      ASSERT_TRUE(bytes.has_value()) << c.name << ": iconv cannot encode " << text;
      EXPECT_EQ(Decode(enc.value(), *bytes), text) << c.name;
      EXPECT_EQ(Encode(enc.value(), text), *bytes) << c.name;
    }
  }
}

}  // namespace
}  // namespace kes::textutils

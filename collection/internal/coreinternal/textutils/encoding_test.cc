#include "collection/internal/coreinternal/textutils/encoding.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::textutils {
namespace {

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
  const std::pair<std::string_view, const EncodingPtr*> own[] = {
      {"UTF-8", &UTF8()},   {"Utf8", &UTF8()},        {"US-ASCII", &UTF8()},    {"ascii", &UTF8()},   {"", &UTF8()},
      {"UTF-16", &UTF16LE()}, {"utf16", &UTF16LE()},  {"UTF-8-RAW", &UTF8Raw()}, {"utf8-raw", &UTF8Raw()}, {"NOP", &Nop()},
  };
  for (const auto& [name, want] : own) {
    auto r = LookupEncoding(name);
    ASSERT_OK(r) << name;
    EXPECT_EQ(r.value(), *want) << name;
  }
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
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";  // café € 😀
  struct Case {
    std::string_view name;
    std::string bytes;  // text encoded
  };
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
  auto cp1252 = LookupEncoding("windows-1252");
  ASSERT_OK(cp1252);
  EXPECT_EQ(Decode(cp1252.value(), "\x80"), "\xE2\x82\xAC");
  auto sjis = LookupEncoding("Shift_JIS");
  ASSERT_OK(sjis);
  EXPECT_EQ(Decode(sjis.value(), "\x82\xA0"), "\xE3\x81\x82");  // あ
}

TEST(DecodeTest, ByteOrderMarkIsACharacter) {
  EXPECT_EQ(Decode(UTF16LE(), std::string("\xFF\xFE\x41\x00", 4)), "\xEF\xBB\xBF" "A");
}

TEST(DecodeTest, InvalidUTF8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},          // a truncated sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Decode(UTF8(), in), want);
    EXPECT_EQ(Decode(UTF8Raw(), in), in);
    EXPECT_EQ(Decode(Nop(), in), in);
    EXPECT_EQ(Encode(UTF8Raw(), in), in);
  }
  // Odd lengths and lone surrogates in UTF-16.
  EXPECT_EQ(Decode(UTF16LE(), std::string("A\0B", 3)), "A\xEF\xBF\xBD");
  EXPECT_EQ(Decode(UTF16LE(), std::string("\x00\xDC" "A\0", 4)), "\xEF\xBF\xBD" "A");
}

}  // namespace
}  // namespace kes::textutils

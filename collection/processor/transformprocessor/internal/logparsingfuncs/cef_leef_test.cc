// ParseCEF and ParseLEEF: header splitting and escapes, extension and attribute reading, every
// refusal, and the converters inside log-context statements.
#include "collection/processor/transformprocessor/internal/logparsingfuncs/cef_leef.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/processor/transformprocessor/internal/logparsingfuncs/logparsing_testutil.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor::logparsingfuncs {
namespace {

using testutil::Show;

// The seven header values of a CEF result, or the error.
std::vector<std::string> CEFHeader(std::string_view text) {
  // An error becomes a single-element list, so one table can hold both good headers and refusals.
  auto r = ParseCEFText(text);
  if (!r.ok()) return {"error: " + r.error().Message()};
  std::vector<std::string> out;
  for (const char* k : {"cef.version", "cef.device_vendor", "cef.device_product", "cef.device_version",
                        "cef.device_event_class_id", "cef.name", "cef.severity"}) {
    auto [v, ok] = r->AsPMap().Get(k);
    // A missing key gets a marker of its own, because an empty string is a valid result:
    // "CEF:0||||||" must give six present but empty fields.
    out.push_back(ok ? std::string(v.Str()) : "<absent>");
  }
  return out;
}

// The "cef.extensions" map of a message with a fixed header and the given extension text.
std::string CEFExtensions(std::string_view extension) {
  // The fixed part ends with the seventh pipe, so the argument is exactly the extension text. An
  // empty argument therefore tests a message with an extension that is present but empty.
  auto r = ParseCEFText("CEF:0|V|P|1|100|n|5|" + std::string(extension));
  if (!r.ok()) return "error: " + r.error().Message();
  auto [v, ok] = r->AsPMap().Get("cef.extensions");
  return ok ? Show(v) : "<absent>";
}

// Compares the whole printed map, which pins the order of the keys, outer and nested, as well as
// the values. The quotes around "0" and "10" also show that the version and the severity stay
// strings and are not turned into numbers.
TEST(ParseCEFTest, WholeResultInKeyOrder) {
  EXPECT_EQ(Show(ParseCEFText("CEF:0|Security|threatmanager|1.0|100|worm successfully stopped|10|src=10.0.0.1 "
                              "dst=2.1.2.2 spt=1232")),
            R"({cef.version:"0" cef.device_vendor:"Security" cef.device_product:"threatmanager" )"
            R"(cef.device_version:"1.0" cef.device_event_class_id:"100" cef.name:"worm successfully stopped" )"
            R"(cef.severity:"10" cef.extensions:{src:"10.0.0.1" dst:"2.1.2.2" spt:"1232"}})");
}

// Covers where the header starts, where its fields end and which escapes are undone. The first
// "CEF:" wins even inside other text, so the row with two markers yields a version that runs up to
// the first pipe. The escape rows differ in the number of backslashes before a pipe: two leave the
// pipe as a separator, one or three make it text. The refusals check that too few fields is
// reported before a missing version, as "CEF:" alone shows.
TEST(ParseCEFTest, Header) {
  using V = std::vector<std::string>;
  // The wanted list has seven entries for a good message, in the order CEFHeader reads them, or
  // one entry starting with "error: ".
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"CEF:0|V|P|1|100|n|5", {"0", "V", "P", "1", "100", "n", "5"}},
      {"CEF:0|V|P|1|100|n|5|", {"0", "V", "P", "1", "100", "n", "5"}},
      {"<134>Feb 14 19:04:54 host CEF:1|V|P|1|100|n|High|a=b", {"1", "V", "P", "1", "100", "n", "High"}},
      {"prefix with CEF:0 inside? CEF:0|V|P|1|100|n|5", {"0 inside? CEF:0", "V", "P", "1", "100", "n", "5"}},
      {R"(CEF:0|Ven\|dor|P\\x|1|1\00|n\a|5)", {"0", "Ven|dor", R"(P\x)", "1", R"(1\00)", R"(n\a)", "5"}},
      {R"(CEF:0|a\\|b|c|d|e|f)", {"0", R"(a\)", "b", "c", "d", "e", "f"}},
      {R"(CEF:0|a\\\|b|c|d|e|f|g)", {"0", R"(a\|b)", "c", "d", "e", "f", "g"}},
      {R"(CEF:0|V|P|1|100|n|5\)", {"0", "V", "P", "1", "100", "n", R"(5\)"}},
      {"CEF:0| V |  |1|100|n|5", {"0", " V ", "  ", "1", "100", "n", "5"}},
      {"CEF:0||||||", {"0", "", "", "", "", "", ""}},
      {R"(CEF:\|0|V|P|1|100|n|5)", {R"(\|0)", "V", "P", "1", "100", "n", "5"}},
      // Fewer than seven fields, counting an escaped pipe as text.
      {"CEF:0|a|b", {"error: invalid CEF header: expected at least 7 pipe-delimited fields (CEF:Version, Device "
                     "Vendor, Device Product, Device Version, Device Event Class ID, Name, Severity), got 3"}},
      {R"(CEF:0|a|b|c|d|e\|f)", {"error: invalid CEF header: expected at least 7 pipe-delimited fields (CEF:Version, "
                                 "Device Vendor, Device Product, Device Version, Device Event Class ID, Name, "
                                 "Severity), got 6"}},
      {"CEF:", {"error: invalid CEF header: expected at least 7 pipe-delimited fields (CEF:Version, Device Vendor, "
                "Device Product, Device Version, Device Event Class ID, Name, Severity), got 1"}},
      {"CEF:|a|b|c|d|e|f", {"error: invalid CEF message: missing version"}},
      {"cef:0|V|P|1|100|n|5", {"error: invalid CEF message: 'CEF:' not found"}},
      {"   ", {"error: invalid CEF message: 'CEF:' not found"}},
      {"", {"error: cannot parse empty CEF message"}},
  };
  // The message text is added to the failure output, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(CEFHeader(c.text), c.want) << c.text;
}

// Covers how the end of a value is found, which is the delicate part: a value runs until a space
// followed by a word and "=", so "one two" stays whole while "a b=c" is cut before b. The rows
// with a tab, with "b =y" and with "b-c=y" look like new keys but are not. A repeated key keeps
// its first place and takes the last value.
TEST(ParseCEFTest, Extensions) {
  struct Case {
    std::string extension;
    std::string want;
  } cases[] = {
      {"", "{}"},
      {"cs1=one two cs2=three", R"({cs1:"one two" cs2:"three"})"},
      {"msg=a b=c", R"({msg:"a" b:"c"})"},
      {"a=  lead   b=x   ", R"({a:"  lead" b:"x"})"},
      {"a=x|y|z b=1", R"({a:"x|y|z" b:"1"})"},
      {R"(a=x\=y b\=c d=e)", R"({a:"x=y b=c" d:"e"})"},
      {R"(a=1\\ b=2)", R"({a:"1\\" b:"2"})"},
      {R"(msg=line1\nline2\rend)", R"({msg:"line1\nline2\rend"})"},
      {R"(a=\|x\t\)", R"({a:"\\|x\\t\\"})"},
      {"a=1=2 b==3", R"({a:"1=2" b:"=3"})"},
      {"a=x\tb=y", R"({a:"x\tb=y"})"},
      {"a=x b =y c=z", R"({a:"x b =y" c:"z"})"},
      {"a=x b-c=y", R"({a:"x b-c=y"})"},
      {"a_1=x B9=y", R"({a_1:"x" B9:"y"})"},
      {"a=1 b=2 a=3", R"({a:"3" b:"2"})"},
      {"junk before a=1", R"({a:"1"})"},
      {"no keys at all", "{}"},
      {"=x a=", R"({a:""})"},
      {"a= b=", R"({a:"" b:""})"},
      {" a=1", R"({a:"1"})"},
      {"a=\xff\xfe b=\xc3\xa9", "{a:\"\\xff\\xfe\" b:\"\xc3\xa9\"}"},
      {"act=blocked a message request=http://h/p?q=1&r=2 suser=bob", R"({act:"blocked a message" request:"http://h/p?q=1&r=2" suser:"bob"})"},
  };
  // The text printed on failure is the extension alone, without the fixed header that
  // CEFExtensions puts before it.
  for (const auto& c : cases) EXPECT_EQ(CEFExtensions(c.extension), c.want) << c.extension;
}

// The same whole-map check for LEEF, with text before the marker that must be dropped and a
// delimiter named in the header. The attributes must come out as src, dst, sev, their order in the
// message.
TEST(ParseLEEFTest, WholeResultInKeyOrder) {
  EXPECT_EQ(Show(ParseLEEFText("Jan 18 11:07:53 host LEEF:2.0|Lancope|StealthWatch|1.0|41|^|src=10.0.1.8^dst=10.0.0.5^"
                               "sev=5")),
            R"({leef.version:"2.0" leef.vendor:"Lancope" leef.product.name:"StealthWatch" )"
            R"(leef.product.version:"1.0" leef.event.id:"41" leef.attributes:{src:"10.0.1.8" dst:"10.0.0.5" sev:"5"}})");
}

// One table for both versions, because they differ only in what may follow the event id. The row
// with 0x7C is worth keeping: the delimiter is the pipe itself, and it works only because the
// header split stops after six parts and leaves "a=1|b=2" whole for the attribute reader. The rows
// without a delimiter field depend on an "=" in the fifth part to tell attributes from a
// delimiter.
TEST(ParseLEEFTest, Messages) {
  // The header fields and the attributes, or the error.
  auto shown = [](std::string_view text) {
    auto r = ParseLEEFText(text);
    if (!r.ok()) return "error: " + r.error().Message();
    std::string out;
    // The names are read in header order and joined with pipes, so a wanted row looks much like
    // its message.
    for (const char* k : {"leef.version", "leef.vendor", "leef.product.name", "leef.product.version", "leef.event.id"}) {
      out += std::string(r->AsPMap().Get(k).first.Str()) + "|";
    }
    return out + Show(r->AsPMap().Get("leef.attributes").first);
  };
  // In the ordinary literals \t is a real tab, the default delimiter. A 1.0 row with "^" between
  // its pairs shows that this version has no other: the whole text becomes the value of a.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // 1.0: tab-delimited; the fifth part is the rest, pipes included.
      {"LEEF:1.0|V|P|1|E|a=1\tb=2\tc=3", R"(1.0|V|P|1|E|{a:"1" b:"2" c:"3"})"},
      {"LEEF:1.0|V|P|1|E|a=1^b=2^c=3", R"(1.0|V|P|1|E|{a:"1^b=2^c=3"})"},
      {"LEEF:1.0|V|P|1|E|a=x|y\tb=2", R"(1.0|V|P|1|E|{a:"x|y" b:"2"})"},
      {"LEEF:1.0|V|P|1|E", "1.0|V|P|1|E|{}"},
      {"LEEF:1.0|V|P|1|E|", "1.0|V|P|1|E|{}"},
      {"<13>host LEEF:1.0| V | P |1| E |a= 1 \t b =2", R"(1.0| V | P |1| E |{a:" 1 "  b :"2"})"},
      // 2.0: the delimiter field as a character, as hex, absent or empty.
      {"LEEF:2.0|V|P|1|E|^|a=1^b=2", R"(2.0|V|P|1|E|{a:"1" b:"2"})"},
      {"LEEF:2.0|V|P|1|E|0x5E|a=1^b=2", R"(2.0|V|P|1|E|{a:"1" b:"2"})"},
      {"LEEF:2.0|V|P|1|E|0X5e|a=1^b=2", R"(2.0|V|P|1|E|{a:"1" b:"2"})"},
      {"LEEF:2.0|V|P|1|E|0x7C|a=1|b=2", R"(2.0|V|P|1|E|{a:"1" b:"2"})"},
      {"LEEF:2.0|V|P|1|E|a=1\tb=2", R"(2.0|V|P|1|E|{a:"1" b:"2"})"},
      {"LEEF:2.0|V|P|1|E|a=1|x\tb=2", R"(2.0|V|P|1|E|{a:"1|x" b:"2"})"},
      {"LEEF:2.0|V|P|1|E||a=1\tb=2", R"(2.0|V|P|1|E|{a:"1" b:"2"})"},
      {"LEEF:2.0|V|P|1|E|^", "2.0|V|P|1|E|{}"},
      {"LEEF:2.0|V|P|1|E|", "2.0|V|P|1|E|{}"},
      {"LEEF:2.0|V|P|1|E", "2.0|V|P|1|E|{}"},
      {"LEEF:2.0|V|P|1|E|^|a=1^b=x|y", R"(2.0|V|P|1|E|{a:"1" b:"x|y"})"},
      // Pieces: empty ones, ones without "=", with an empty key; repeated keys; "=" in values.
      {"LEEF:2.0|V|P|1|E|^|^^a=1^^noeq^=v^b=x=y^a=2^", R"(2.0|V|P|1|E|{a:"2" b:"x=y"})"},
      {"LEEF:2.0|V|P|1|E|^|z=1^y=2^x=3", R"(2.0|V|P|1|E|{z:"1" y:"2" x:"3"})"},
      // Refusals.
      {"LEEF:2.0|V|P|1|E|0x|a=1", "error: invalid LEEF 2.0 delimiter: empty hex value"},
      {"LEEF:2.0|V|P|1|E|0x5E5E|a=1", "error: invalid LEEF 2.0 delimiter: hex delimiter must decode to a single byte, got 2 bytes"},
      {"LEEF:2.0|V|P|1|E|0xZZ|a=1",
       R"(error: invalid LEEF 2.0 delimiter: invalid hex delimiter "0xZZ": encoding/hex: invalid byte: U+005A 'Z')"},
      {"LEEF:2.0|V|P|1|E|0x5|a=1",
       R"(error: invalid LEEF 2.0 delimiter: invalid hex delimiter "0x5": encoding/hex: odd length hex string)"},
      {"LEEF:2.0|V|P|1|E|ab|a=1",
       R"(error: invalid LEEF 2.0 delimiter: delimiter must be a single character or 0x-prefixed hex value, got "ab")"},
      {"LEEF:2.0|V|P|1|E|\xc3\xa9|a=1",
       "error: invalid LEEF 2.0 delimiter: delimiter must be a single character or 0x-prefixed hex value, got \"\xc3\xa9\""},
      {"LEEF:3.0|V|P|1|E|", "error: unsupported LEEF version: 3.0 (supported: 1.0, 2.0)"},
      {"LEEF: 2.0|V|P|1|E|", "error: unsupported LEEF version:  2.0 (supported: 1.0, 2.0)"},
      {"LEEF:2|V|P|1|E|", "error: unsupported LEEF version: 2 (supported: 1.0, 2.0)"},
      {"LEEF:2.0", "error: invalid LEEF message: missing pipe delimiter in header"},
      {"LEEF:1.0|V|P", "error: invalid LEEF 1.0 header: expected at least 4 fields (vendor, product, version, eventID), got 2"},
      {"LEEF:2.0|V|P|1", "error: invalid LEEF 2.0 header: expected at least 4 fields (vendor, product, version, eventID), got 3"},
      {"LEEF:1.0|", "error: invalid LEEF 1.0 header: expected at least 4 fields (vendor, product, version, eventID), got 1"},
      {"leef:1.0|V|P|1|E", "error: invalid LEEF message: 'LEEF:' not found"},
      {"", "error: cannot parse empty LEEF message"},
  };
  // Full error texts are compared, including the prefix added around the cause, so changing the
  // wording in the parser means changing it here.
  for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.want) << c.text;
}

// The result shares nothing with the input text.
TEST(ParseCEFTest, ResultOwnsItsText) {
  // The inputs are named, writable strings, because the test later overwrites the bytes the
  // parsers have read.
  std::string text = "CEF:0|V|P|1|100|n|5|a=1 b=2";
  auto cef = ParseCEFText(text);
  std::string leef_text = "LEEF:1.0|V|P|1|E|a=1\tb=2";
  auto leef = ParseLEEFText(leef_text);
  ASSERT_OK(cef);
  ASSERT_OK(leef);
  // The printed form has to be taken before the inputs change; it is the only record of what the
  // values were.
  const std::string before = Show(cef) + Show(leef);
  // Filling changes the bytes in place and keeps the same storage, so a view left in a result
  // would now read as x characters and the comparison would fail.
  std::fill(text.begin(), text.end(), 'x');
  std::fill(leef_text.begin(), leef_text.end(), 'x');
  // Both results are printed again and must not have changed. This guards the parsers' habit of
  // working on views until the final map is filled.
  EXPECT_EQ(Show(cef) + Show(leef), before);
}

}  // namespace
}  // namespace kes::transformprocessor::logparsingfuncs

/*
 * Exercises the pooled JSON reader through its public calls: each test feeds it a small literal,
 * drives it the way a record decoder does, and checks the values, the position and the recorded
 * error. Most tests go through Reader, which keeps the input alive while the borrowed iterator
 * views it, and compare errors through Head, which drops the text window. Objects are walked by
 * calling ReadObject until it gives "", arrays by calling ReadArray until it gives false, with one
 * value read or skipped in between. Two tests write with the pooled Stream and read the result
 * back, and the last one runs a small hand-made decoder over whole records.
 */
#include "core/pdata/internal/json/iterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/pdata/internal/json/stream.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pdata::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A borrowed reader over its own copy of the input.
class Reader {
 public:
  explicit Reader(std::string input) : input_(std::move(input)), it_(BorrowIterator(input_)) {}
  // The destructor body runs before the members are destroyed, so the iterator goes back to the
  // pool while the input it views still exists.
  ~Reader() { ReturnIterator(it_); }
  Iterator* operator->() { return it_; }
  Iterator& operator*() { return *it_; }
  std::string ErrorText() const { return it_->Error().Message(); }

 private:
  // Must stay declared before it_: members are initialised in declaration order, and the iterator
  // is borrowed over a view of this member, not of the constructor's argument, which has been
  // moved from by then.
  std::string input_;
  Iterator* it_;
};

// The message part of a recorded error: "<op>: <message>" without the window.
std::string Head(const Iterator& it) {
  std::string m = it.Error().Message();
  // When the marker text is absent, as in the bare "EOF" message, find gives npos and substr
  // returns the whole message.
  return m.substr(0, m.find(", error found in #"));
}

TEST(Iterator, ReadsObjectsArraysAndStrings) {
  // The blanks before and after keys, colons, commas and brackets are part of the test, since each
  // of these tokens has to be found after skipping whitespace.
  Reader r(R"( { "name" : "span" , "list":[ 1 ,2, 3] ,"empty":[],"nested":{"a":{}} } )");
  EXPECT_EQ(r->ReadObject(), "name");
  EXPECT_EQ(r->ReadString(), "span");
  EXPECT_EQ(r->ReadObject(), "list");
  std::vector<int32_t> list;
  while (r->ReadArray()) list.push_back(r->ReadInt32());
  EXPECT_EQ(list, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(r->ReadObject(), "empty");
  // The one call that returns false also consumes the "[]", so the next ReadObject starts at the
  // comma before "nested".
  EXPECT_FALSE(r->ReadArray());
  EXPECT_EQ(r->ReadObject(), "nested");
  EXPECT_EQ(r->ReadObject(), "a");
  EXPECT_EQ(r->ReadObject(), "");  // {} of "a"
  EXPECT_EQ(r->ReadObject(), "");  // end of "nested"
  EXPECT_EQ(r->ReadObject(), "");  // end of the document
  EXPECT_FALSE(r->Error());
}

TEST(Iterator, NullReadsAsEmpty) {
  Reader r(R"({"o":null,"a":null,"s":null,"l":[null]})");
  EXPECT_EQ(r->ReadObject(), "o");
  // The null is consumed as an object without members, so this "" ends "o" and not the outer
  // object. The next ReadObject continues at the comma.
  EXPECT_EQ(r->ReadObject(), "");
  EXPECT_EQ(r->ReadObject(), "a");
  EXPECT_FALSE(r->ReadArray());
  EXPECT_EQ(r->ReadObject(), "s");
  EXPECT_EQ(r->ReadString(), "");
  EXPECT_EQ(r->ReadObject(), "l");
  ASSERT_TRUE(r->ReadArray());
  // IsNull only peeks, so ReadNull still finds the null. Once that has consumed it, ReadArray sees
  // the "]" and returns false.
  EXPECT_TRUE(r->IsNull());
  EXPECT_TRUE(r->ReadNull());
  EXPECT_FALSE(r->ReadArray());
  EXPECT_EQ(r->ReadObject(), "");
  EXPECT_FALSE(r->Error());

  Reader doc("null");
  EXPECT_EQ(doc->ReadObject(), "");
  EXPECT_FALSE(doc->Error());
}

// The reader stops at the closing brace and does not look at what follows, so a caller that wants
// to refuse trailing text has to check for it itself.
TEST(Iterator, EmptyObjectThenAnythingIsNotExamined) {
  Reader r("{} trailing ]]] garbage");
  EXPECT_EQ(r->ReadObject(), "");
  EXPECT_FALSE(r->Error());
}

TEST(Iterator, EscapedKeysAndEmptyKeys) {
  Reader r(R"({"tr\u0061ceId":"x","":{"deep":[1]},"next":2})");
  EXPECT_EQ(r->ReadObject(), "traceId");
  EXPECT_EQ(r->ReadString(), "x");
  // The member without a name is skipped like an unknown one.
  EXPECT_EQ(r->ReadObject(), "next");
  EXPECT_EQ(r->ReadInt32(), 2);
  EXPECT_EQ(r->ReadObject(), "");
  EXPECT_FALSE(r->Error());

  Reader strict(R"({"":1})");
  strict->SetDisallowUnknownFields(true);
  // This "" comes from the recorded error and not from the end of the object. The key alone cannot
  // tell the two apart, so a decoder has to look at the error after its loop.
  EXPECT_EQ(strict->ReadObject(), "");
  EXPECT_EQ(Head(*strict), R"(UnmarshalJSON: unknown field "")");
}

TEST(Iterator, ReadStringUnescapes) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u0041")",
       "\xc3\xa9"
       "A"},
      {R"("\u20AC")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},          // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},            // lone low surrogate
      {R"("\u0000")", std::string(1, '\0')},
      {"\"h\xc3\xa9llo \xff\"", "h\xc3\xa9llo \xff"},  // bytes copied, UTF-8 not checked
      {R"("a long string with one escape near the end of it \n ok")",
       "a long string with one escape near the end of it \n ok"},
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    EXPECT_EQ(r->ReadString(), c.want) << c.json;
    EXPECT_FALSE(r->Error()) << c.json;
  }
}

TEST(Iterator, ReadStringIntoReusesTheTarget) {
  Reader r(R"(["first","sec\u006fnd",null])");
  // Starts non-empty to show that each read replaces the content instead of appending to it, and
  // that the final null clears it.
  std::string s = "previous content";
  ASSERT_TRUE(r->ReadArray());
  r->ReadStringInto(&s);
  EXPECT_EQ(s, "first");
  ASSERT_TRUE(r->ReadArray());
  r->ReadStringInto(&s);
  EXPECT_EQ(s, "second");
  ASSERT_TRUE(r->ReadArray());
  r->ReadStringInto(&s);
  EXPECT_EQ(s, "");
  EXPECT_FALSE(r->ReadArray());
  EXPECT_FALSE(r->Error());
}

TEST(Iterator, SyntaxErrors) {
  struct Case {
    std::string json;
    // Each case names its own reading call because the operation at the front of the message
    // depends on the method. The returned value is ignored and only the error is compared.
    std::function<void(Iterator&)> read;
    std::string want;
  } cases[] = {
      {"", [](Iterator& it) { it.ReadObject(); }, "ReadObject: expect { or , or } or n, but found end of input"},
      {"[1]", [](Iterator& it) { it.ReadObject(); }, "ReadObject: expect { or , or } or n, but found ["},
      {R"({"a" 1})", [](Iterator& it) { it.ReadObject(); }, "ReadObject: expect : after object field, but found 1"},
      {"{1:2}", [](Iterator& it) { it.ReadObject(); }, "ReadObject: expect \" after {, but found 1"},
      {R"({"a)", [](Iterator& it) { it.ReadObject(); }, "ReadObject: unexpected end of input inside a string"},
      {"nul", [](Iterator& it) { it.ReadObject(); }, "ReadObject: expect null"},
      {"{}", [](Iterator& it) { it.ReadArray(); }, "ReadArray: expect [ or , or ] or n, but found {"},
      {"[",
       [](Iterator& it) {
         // After a lone "[" ReadArray returns true without a syntax error of its own, so the fault
         // shows up in the element's reader and the expected text names ReadInt32.
         if (it.ReadArray()) it.ReadInt32();
       },
       "ReadInt32: unsupported value type"},
      {"1", [](Iterator& it) { it.ReadString(); }, "ReadString: expects \" or n, but found 1"},
      {"\"a\x01\"", [](Iterator& it) { it.ReadString(); }, "ReadString: invalid control character found: 1"},
      {R"("a\x")", [](Iterator& it) { it.ReadString(); }, "ReadString: invalid escape char after \\"},
      {R"("\u12G4")", [](Iterator& it) { it.ReadString(); }, "ReadString: invalid hex digit in \\u escape"},
      {R"("abc)", [](Iterator& it) { it.ReadString(); }, "ReadString: unexpected end of input inside a string"},
      {"null", [](Iterator& it) { it.ReadBool(); }, "ReadBool: expect t or f, but found n"},
      {"\"true\"", [](Iterator& it) { it.ReadBool(); }, "ReadBool: expect t or f, but found \""},
      {"tru", [](Iterator& it) { it.ReadBool(); }, "ReadBool: expect true"},
      {"fals e", [](Iterator& it) { it.ReadBool(); }, "ReadBool: expect false"},
      {"null", [](Iterator& it) { it.ReadStringAsSlice(); }, "ReadStringAsSlice: expects \", but found n"},
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    c.read(*r);
    EXPECT_EQ(Head(*r), c.want) << c.json;
  }
}

TEST(Iterator, ReadBool) {
  Reader r("[true, false]");
  ASSERT_TRUE(r->ReadArray());
  EXPECT_TRUE(r->ReadBool());
  ASSERT_TRUE(r->ReadArray());
  EXPECT_FALSE(r->ReadBool());
  EXPECT_FALSE(r->ReadArray());
  EXPECT_FALSE(r->Error());
}

// Integers: bare numbers and decimal text in strings alike.
TEST(Iterator, ReadIntegers) {
  struct Case {
    const char* json;
    char kind;  // 'i' int32, 'u' uint32, 'I' int64, 'U' uint64
    // Only the column that matches the kind is compared: want_signed for 'i' and 'I',
    // want_unsigned for 'u' and 'U'. The other stays 0. Cases with an error expect 0 as the value
    // too, so a failed read must not hand out a partial or clamped number.
    int64_t want_signed;
    uint64_t want_unsigned;
    // The cases fix some rules that are easy to break: a leading "+" is accepted for signed types
    // ("+7" gives 7) but refused for unsigned ones, a fraction or exponent is invalid syntax even
    // in a bare number, and blanks inside the quotes are not trimmed. For "99999999999999999999x"
    // the overflow is reported, not the stray "x".
    std::string error;  // expected "<op>: <message>", empty when none
  } cases[] = {
      {"42", 'I', 42, 0, ""},
      {"\"42\"", 'I', 42, 0, ""},
      {" \"-42\"", 'I', -42, 0, ""},
      {"\"+7\"", 'i', 7, 0, ""},
      {"-9223372036854775808", 'I', std::numeric_limits<int64_t>::min(), 0, ""},
      {"\"9223372036854775807\"", 'I', std::numeric_limits<int64_t>::max(), 0, ""},
      {"\"18446744073709551615\"", 'U', 0, std::numeric_limits<uint64_t>::max(), ""},
      {"4294967295", 'u', 0, 4294967295u, ""},
      {"-2147483648", 'i', -2147483648LL, 0, ""},
      {"\"4\\u0032\"", 'I', 42, 0, ""},
      {"\"4.2\"", 'I', 0, 0, R"(ReadInt64: strconv.ParseInt: parsing "4.2": invalid syntax)"},
      {"4.2", 'I', 0, 0, R"(ReadInt64: strconv.ParseInt: parsing "4.2": invalid syntax)"},
      {"1e3", 'i', 0, 0, R"(ReadInt32: strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"\"\"", 'I', 0, 0, R"(ReadInt64: strconv.ParseInt: parsing "": invalid syntax)"},
      {"\" 1\"", 'I', 0, 0, R"(ReadInt64: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"\"0x10\"", 'U', 0, 0, R"(ReadUint64: strconv.ParseUint: parsing "0x10": invalid syntax)"},
      {"2147483648", 'i', 0, 0, R"(ReadInt32: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"\"-2147483649\"", 'i', 0, 0, R"(ReadInt32: strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"\"4294967296\"", 'u', 0, 0, R"(ReadUint32: strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"-1", 'u', 0, 0, R"(ReadUint32: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"\"+1\"", 'U', 0, 0, R"(ReadUint64: strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"18446744073709551616", 'U', 0, 0,
       R"(ReadUint64: strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"\"9223372036854775808\"", 'I', 0, 0,
       R"(ReadInt64: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"\"99999999999999999999x\"", 'I', 0, 0,
       R"(ReadInt64: strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"null", 'I', 0, 0, "ReadInt64: unsupported value type"},
      {"true", 'u', 0, 0, "ReadUint32: unsupported value type"},
      {"{}", 'U', 0, 0, "ReadUint64: unsupported value type"},
      {"[1]", 'i', 0, 0, "ReadInt32: unsupported value type"},
      {"", 'i', 0, 0, "ReadInt32: unsupported value type"},
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    // The width is chosen by the method called, so the same digits can pass or fail: 2147483648 is
    // out of range for 'i', while 'u' takes values up to 4294967295.
    switch (c.kind) {
      case 'i':
        EXPECT_EQ(r->ReadInt32(), c.want_signed) << c.json;
        break;
      case 'u':
        EXPECT_EQ(r->ReadUint32(), c.want_unsigned) << c.json;
        break;
      case 'I':
        EXPECT_EQ(r->ReadInt64(), c.want_signed) << c.json;
        break;
      default:
        EXPECT_EQ(r->ReadUint64(), c.want_unsigned) << c.json;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(r->Error()) << c.json << ": " << r.ErrorText();
    } else {
      EXPECT_EQ(Head(*r), c.error) << c.json;
    }
  }
}

TEST(Iterator, UnsupportedValueIsNotConsumed) {
  Reader r(R"({"flags": null})");
  EXPECT_EQ(r->ReadObject(), "flags");
  EXPECT_EQ(r->ReadUint32(), 0u);
  // In {"flags": null} the brace is byte 0, the key with its quotes takes 1 to 7, the colon is 8
  // and the blank 9. The blank has been skipped, but the value itself is left for the caller.
  EXPECT_EQ(r->Position(), 10u);  // at the "n" of null
  EXPECT_EQ(r.ErrorText(), R"(ReadUint32: unsupported value type, error found in #10 byte of ...|{"flags": null}|..., )"
                           R"(bigger context ...|{"flags": null}|...)");
}

TEST(Iterator, ReadFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* json;
    // Overflow and underflow are treated differently: "1e400" is an error with value 0, while
    // "1e-400" rounds to 0 without an error. Quoted text is looser than a JSON number and allows
    // "+2.5e3", ".5" and "5.", but not hexadecimal. A sign is accepted before the infinity words
    // and refused before nan.
    double want;
    std::string error;
  } cases[] = {
      {"1.5", 1.5, ""},
      {"-0", -0.0, ""},
      {"1e-07", 1e-7, ""},
      {"1E+21", 1e21, ""},
      {"\"0.1\"", 0.1, ""},
      {"\"+2.5e3\"", 2500, ""},
      {"\".5\"", 0.5, ""},
      {"\"5.\"", 5, ""},
      {"7", 7, ""},
      {"\"Infinity\"", inf, ""},
      {"\"-Infinity\"", -inf, ""},
      {"\"+Inf\"", inf, ""},
      {"\"inf\"", inf, ""},
      {"\"-iNfInItY\"", -inf, ""},
      {"\"1e-400\"", 0, ""},
      {"\"1e400\"", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "-1e400": value out of range)"},
      {"\"abc\"", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"\"\"", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "": invalid syntax)"},
      {"\"infin\"", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"\"+nan\"", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"\"nan(1)\"", 0, R"x(ReadFloat64: strconv.ParseFloat: parsing "nan(1)": invalid syntax)x"},
      {"\"0x1p3\"", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "0x1p3": invalid syntax)"},
      {"1.2.3", 0, R"(ReadFloat64: strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"null", 0, "ReadFloat64: unsupported value type"},
      {"false", 0, "ReadFloat64: unsupported value type"},
      {"NaN", 0, "ReadFloat64: unsupported value type"},  // the words only inside strings
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    double v = r->ReadFloat64();
    EXPECT_EQ(v, c.want) << c.json;
    // -0.0 == 0.0 holds, so the comparison above would not notice a lost sign. This also requires
    // the 0 returned for "-1e400" to be positive.
    EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << c.json;
    if (c.error.empty()) {
      EXPECT_FALSE(r->Error()) << c.json << ": " << r.ErrorText();
    } else {
      EXPECT_EQ(Head(*r), c.error) << c.json;
    }
  }
  // NaN compares unequal to itself, so these inputs cannot sit in the table above and are checked
  // with isnan.
  for (const char* nan : {"\"NaN\"", "\"nan\"", "\"NAN\""}) {
    Reader r(nan);
    EXPECT_TRUE(std::isnan(r->ReadFloat64())) << nan;
    EXPECT_FALSE(r->Error());
  }
}

TEST(Iterator, ReadFloat32) {
  Reader ok(R"([0.1, "3.4028235e38", "-Infinity", "NaN"])");
  ASSERT_TRUE(ok->ReadArray());
  EXPECT_EQ(ok->ReadFloat32(), 0.1f);
  ASSERT_TRUE(ok->ReadArray());
  // This is the largest finite float, so it must be accepted; the next test goes just beyond it.
  EXPECT_EQ(ok->ReadFloat32(), 3.4028235e38f);
  ASSERT_TRUE(ok->ReadArray());
  EXPECT_EQ(ok->ReadFloat32(), -std::numeric_limits<float>::infinity());
  ASSERT_TRUE(ok->ReadArray());
  EXPECT_TRUE(std::isnan(ok->ReadFloat32()));
  EXPECT_FALSE(ok->ReadArray());
  EXPECT_FALSE(ok->Error());

  // 3.5e38 fits easily in a double but not in a float, which shows that the range check uses the
  // width of the result type and that the value does not turn into infinity.
  Reader big("\"3.5e38\"");
  EXPECT_EQ(big->ReadFloat32(), 0.0f);
  EXPECT_EQ(Head(*big), R"(ReadFloat32: strconv.ParseFloat: parsing "3.5e38": value out of range)");
  Reader null("null");
  null->ReadFloat32();
  EXPECT_EQ(Head(*null), "ReadFloat32: unsupported value type");
}

TEST(Iterator, FloatsRoundTripThroughTheWriter) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  Stream* s = BorrowStream();
  std::vector<double> values = {0.0,
                                -0.0,
                                0.1,
                                1e-7,
                                1e21,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  // Random bit patterns, unlike random numbers from a range, spread over all exponents and both
  // signs, subnormals included. NaN patterns are left out because the text form does not carry
  // their payload bits, which the bytewise comparison below would demand.
  for (int i = 0; i < 5000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isnan(v)) values.push_back(v);
  }
  s->WriteArrayStart();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s->WriteMore();
    s->WriteFloat64(values[i]);
  }
  s->WriteArrayEnd();
  // The reader holds its own string, so the stream can be given back to its pool before the
  // reading starts. The infinities in it have to be written as quoted words, the only form in
  // which ReadFloat64 accepts them.
  Reader r(s->Buffer());
  ReturnStream(s);
  for (double want : values) {
    ASSERT_TRUE(r->ReadArray());
    double got = r->ReadFloat64();
    // Compares the bytes instead of using ==, so that -0.0 and 0.0 count as different and the last
    // bit of every value has to survive.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << want;
  }
  EXPECT_FALSE(r->ReadArray());
  EXPECT_FALSE(r->Error());
}

TEST(Iterator, StringsRoundTripThroughTheWriter) {
  std::string all;
  // Covers the quote, the backslash, all control bytes including NUL, and the bytes from 0x80 up,
  // which in this order are not valid UTF-8. The same text is used as a key, as a string and as
  // bytes, so each writing path has to match its reading path.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  Stream* s = BorrowStream();
  s->WriteObjectStart();
  s->WriteObjectField(all);
  s->WriteString(all);
  s->WriteObjectField("bytes");
  s->WriteBytes(all);
  s->WriteObjectEnd();
  Reader r(s->Buffer());
  ReturnStream(s);
  EXPECT_EQ(r->ReadObject(), all);
  EXPECT_EQ(r->ReadString(), all);
  EXPECT_EQ(r->ReadObject(), "bytes");
  // 256 bytes are 85 groups of three and one byte left over, so the base64 text ends in "==".
  // ReadBytes insists on that padding.
  EXPECT_EQ(r->ReadBytes(), all);
  EXPECT_EQ(r->ReadObject(), "");
  EXPECT_FALSE(r->Error());
}

TEST(Iterator, ReadEnumValue) {
  struct Case {
    const char* json;
    const EnumMap* map;
    // Numbers are not checked against the map: 9 and -1 come back unchanged though no span kind is
    // expected to match them by name. A quoted "2" is looked up as a name and fails, unlike in the
    // integer readers. A bare number out of the 32-bit range is reported under ReadInt32.
    int32_t want;
    std::string error;
  } cases[] = {
      {"\"SPAN_KIND_SERVER\"", &SpanKindMap(), 2, ""},
      {"2", &SpanKindMap(), 2, ""},
      {"9", &SpanKindMap(), 9, ""},
      {"-1", &SpanKindMap(), -1, ""},
      {"\"SEVERITY_NUMBER_TRACE\"", &SeverityNumberMap(), 1, ""},
      {"\"SEVERITY_NUMBER_FATAL4\"", &SeverityNumberMap(), 24, ""},
      {"\"STATUS_CODE_ERROR\"", &StatusCodeMap(), 2, ""},
      {"\"AGGREGATION_TEMPORALITY_CUMULATIVE\"", &AggregationTemporalityMap(), 2, ""},
      {"\"SPAN_KIND_\\u0053ERVER\"", &SpanKindMap(), 2, ""},  // escapes are resolved first
      {"\"2\"", &SpanKindMap(), 0, "ReadEnumValue: unknown string value"},
      {"\"span_kind_server\"", &SpanKindMap(), 0, "ReadEnumValue: unknown string value"},
      {"\"STATUS_CODE_OK\"", &SpanKindMap(), 0, "ReadEnumValue: unknown string value"},
      {"null", &SpanKindMap(), 0, "ReadEnumValue: unsupported value type"},
      {"true", &SpanKindMap(), 0, "ReadEnumValue: unsupported value type"},
      {"2147483648", &SpanKindMap(), 0, R"(ReadInt32: strconv.ParseInt: parsing "2147483648": value out of range)"},
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    EXPECT_EQ(r->ReadEnumValue(*c.map), c.want) << c.json;
    if (c.error.empty()) {
      EXPECT_FALSE(r->Error()) << c.json << ": " << r.ErrorText();
    } else {
      EXPECT_EQ(Head(*r), c.error) << c.json;
    }
  }
}

TEST(Iterator, ReadBytes) {
  struct Case {
    const char* json;
    // On an error the groups decoded before it are still returned: "AQIDBA" gives the three bytes
    // of "AQID" and fails at byte 4, where the incomplete group starts. The string is taken raw,
    // so an escaped "=" is refused at its backslash, and errors about the value's type carry the
    // name ReadStringAsSlice.
    std::string want;
    std::string error;
  } cases[] = {
      {R"("")", "", ""},
      {R"("AQI=")", std::string("\x01\x02", 2), ""},
      {R"("Zm9vYg==")", "foob", ""},
      {R"("+/+/")", "\xfb\xff\xbf", ""},
      {R"("AQI")", "", "base64.Decode: illegal base64 data at input byte 0"},
      {R"("AQIDBA")", "\x01\x02\x03", "base64.Decode: illegal base64 data at input byte 4"},
      {R"("-_-_")", "", "base64.Decode: illegal base64 data at input byte 0"},
      {R"("AQID-_8=")", "\x01\x02\x03", "base64.Decode: illegal base64 data at input byte 4"},
      {R"("AQ=")", "", "base64.Decode: illegal base64 data at input byte 3"},
      {R"("AQI=AQI=")", std::string("\x01\x02", 2), "base64.Decode: illegal base64 data at input byte 4"},
      {R"("AQ\u003d\u003d")", "", "base64.Decode: illegal base64 data at input byte 2"},  // raw text
      {"null", "", "ReadStringAsSlice: expects \", but found n"},
      {"12", "", "ReadStringAsSlice: expects \", but found 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    EXPECT_EQ(r->ReadBytes(), c.want) << c.json;
    if (c.error.empty()) {
      EXPECT_FALSE(r->Error()) << c.json << ": " << r.ErrorText();
    } else {
      EXPECT_EQ(Head(*r), c.error) << c.json;
    }
  }
}

TEST(Iterator, ReadStringAsSliceIsRawAndPointsIntoTheInput) {
  const std::string input = R"(["0102\"03\u0041", "", "abc"])";
  // Borrows directly instead of using Reader, because Reader reads from its own copy and the
  // returned view could not be compared with the address of this input.
  Iterator* it = BorrowIterator(input);
  ASSERT_TRUE(it->ReadArray());
  std::string_view v = it->ReadStringAsSlice();
  EXPECT_EQ(v, R"(0102\"03\u0041)");
  // Offset 2 is just past the "[" and the opening quote, which proves that the text was not
  // copied.
  EXPECT_EQ(v.data(), input.data() + 2);
  ASSERT_TRUE(it->ReadArray());
  EXPECT_EQ(it->ReadStringAsSlice(), "");
  ASSERT_TRUE(it->ReadArray());
  EXPECT_EQ(it->ReadStringAsSlice(), "abc");
  EXPECT_FALSE(it->ReadArray());
  EXPECT_FALSE(it->Error());
  ReturnIterator(it);
}

TEST(Iterator, UnknownFieldsAreSkippedOrRefused) {
  const std::string doc =
      R"({"name":"a","unknown":{"x":[1,2.5e3,{"y":[[],{},"s\"]}",true,false,null]}],"z":{}},"TraceId":"x","kind":2})";
  {
    Reader r(doc);
    std::vector<std::string> seen;
    // The key is a view that lasts until the next read, so it is compared and handed to
    // HandleUnknownField before anything else is read. Every branch has to consume exactly one
    // value, or the next ReadObject would start in the wrong place.
    for (std::string_view key = r->ReadObject(); !key.empty(); key = r->ReadObject()) {
      if (key == "name") {
        seen.push_back(r->ReadString());
      } else if (key == "kind") {
        seen.push_back(std::to_string(r->ReadEnumValue(SpanKindMap())));
      } else {
        r->HandleUnknownField(key);
      }
    }
    EXPECT_FALSE(r->Error()) << r.ErrorText();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "2"}));
  }
  {
    Reader r(doc);
    r->SetDisallowUnknownFields(true);
    EXPECT_TRUE(r->DisallowUnknownFields());
    EXPECT_EQ(r->ReadObject(), "name");
    EXPECT_EQ(r->ReadString(), "a");
    std::string_view key = r->ReadObject();
    EXPECT_EQ(key, "unknown");
    // Taken after the key and its colon have been consumed, so it marks the place before the
    // value. In refusing mode HandleUnknownField only records the error and does not move on.
    const size_t before = r->Position();
    r->HandleUnknownField(key);
    EXPECT_EQ(r->Position(), before);  // the value is left unread
    EXPECT_THAT(r.ErrorText(), StartsWith("UnmarshalJSON: unknown field \"unknown\""));
    EXPECT_EQ(r->ReadObject(), "");  // reads do nothing after an error
  }
}

TEST(Iterator, SkipEveryKindOfValue) {
  for (const char* v : {"1", "-2.5e-3", "\"s\"", "\"esc\\\\\\\"\"", "true", "false", "null", "[]", "{}",
                        "[1,[2,[3]],{\"a\":{}}]", "{\"a\":[{\"b\":null}],\"c\":\"}\"}"}) {
    // The 7 behind the value checks where Skip stops: one byte too few or too many, for example at
    // a bracket inside a quoted string, and ReadArray or ReadInt32 would fail.
    Reader r(std::string("[") + v + ",7]");
    ASSERT_TRUE(r->ReadArray());
    r->Skip();
    ASSERT_TRUE(r->ReadArray()) << v;
    EXPECT_EQ(r->ReadInt32(), 7) << v;
    EXPECT_FALSE(r->ReadArray());
    EXPECT_FALSE(r->Error()) << v << ": " << r.ErrorText();
  }
}

TEST(Iterator, SkipRefusesMalformedValues) {
  struct Case {
    const char* json;
    // All messages start with "Skip", including those about strings, literals and keys inside the
    // value, since the whole value is walked by that one call.
    const char* want;
  } cases[] = {
      {"", "Skip: expect a value, but found end of input"},
      {"]", "Skip: expect a value, but found ]"},
      {"[1,]", "Skip: expect a value, but found ]"},
      {"[1 2]", "Skip: expect , or ], but found 2"},
      {"{\"a\":1]", "Skip: expect , or }, but found ]"},
      {"{\"a\" 1}", "Skip: expect : after object field, but found 1"},
      {"{\"a\":1,}", "Skip: expect \" after ,, but found }"},
      {"{1:2}", "Skip: expect \" or }, but found 1"},
      {"[\"abc", "Skip: unexpected end of input inside a string"},
      {"[tru]", "Skip: expect true"},
      {"{\"a\":[1,2", "Skip: expect , or ], but found end of input"},
  };
  for (const auto& c : cases) {
    Reader r(c.json);
    r->Skip();
    EXPECT_EQ(Head(*r), c.want) << c.json;
  }
}

// Builds a value with the given number of containers around a single 1: Nested(2, false) is [[1]]
// and Nested(2, true) is {"a":{"a":1}}. The innermost 1 is not a level of its own.
std::string Nested(int levels, bool objects) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(Iterator, SkipDepthIsBounded) {
  // Both kinds are tried because Skip keeps one bit per open level to know whether "]" or "}" has
  // to close it. The limit itself, 10000 levels, must still pass and 10001 must fail.
  for (bool objects : {false, true}) {
    {
      Reader r(Nested(kMaxSkipDepth, objects));
      r->Skip();
      EXPECT_FALSE(r->Error()) << r.ErrorText().substr(0, 80);
    }
    {
      Reader r(Nested(kMaxSkipDepth + 1, objects));
      r->Skip();
      EXPECT_EQ(Head(*r), "Skip: exceeded max depth");
    }
    {
      // An unknown value nested 100000 levels deep fails cleanly, without deep recursion.
      Reader r("{\"unknown\":" + Nested(100000, objects) + ",\"name\":\"x\"}");
      std::string_view key = r->ReadObject();
      r->HandleUnknownField(key);
      // The recorded error makes ReadObject return "", so the decoder's loop ends and "name" is
      // never reached.
      EXPECT_EQ(r->ReadObject(), "");
      EXPECT_EQ(Head(*r), "Skip: exceeded max depth");
    }
  }
}

TEST(Iterator, NestingGuard) {
  Reader r("{}");
  for (int i = 0; i < kMaxNestingDepth; ++i) ASSERT_TRUE(r->EnterNested()) << i;
  EXPECT_FALSE(r->Error());
  // Call number 129 is refused and does not raise the depth, so it needs no ExitNested. The loop
  // below undoes just the 128 that succeeded.
  EXPECT_FALSE(r->EnterNested());
  EXPECT_EQ(Head(*r), "ReadObject: exceeded max depth");
  for (int i = 0; i < kMaxNestingDepth; ++i) r->ExitNested();

  Reader again("{}");
  for (int i = 0; i < kMaxNestingDepth; ++i) ASSERT_TRUE(again->EnterNested());
  again->ExitNested();
  // One ExitNested frees exactly one level, which brings the depth back to the limit. The full 128
  // entries after ResetBytes can therefore succeed only if it cleared the depth.
  EXPECT_TRUE(again->EnterNested());
  again->ResetBytes("{}");  // the depth starts again at 0
  for (int i = 0; i < kMaxNestingDepth; ++i) ASSERT_TRUE(again->EnterNested());
  EXPECT_FALSE(again->Error());
}

TEST(Iterator, ErrorTextShowsTheWindowsAroundThePosition) {
  {
    // The error is recorded after the quoted value has been consumed, at byte 10, the closing
    // brace. The input is shorter than both windows, so each shows all of it.
    Reader r(R"({"a":"4.2"})");
    EXPECT_EQ(r->ReadObject(), "a");
    EXPECT_EQ(r->ReadInt64(), 0);
    EXPECT_EQ(r.ErrorText(),
              R"(ReadInt64: strconv.ParseInt: parsing "4.2": invalid syntax, error found in #10 byte of )"
              R"(...|{"a":"4.2"}|..., bigger context ...|{"a":"4.2"}|...)");
  }
  {
    const std::string input = std::string(60, ' ') + "null" + std::string(60, ' ');
    Reader r(input);
    // The position is then 61. The small window starts 10 bytes earlier, at 51, and is 20 long;
    // the large one starts 50 bytes earlier, at 11, and is 100 long. The number after "#" counts
    // from the start of the small window, hence 10 and not 61.
    r->ReadBool();  // fails after consuming the "n" at 60
    EXPECT_EQ(r.ErrorText(), "ReadBool: expect t or f, but found n, error found in #10 byte of ...|" +
                                 input.substr(51, 20) + "|..., bigger context ...|" + input.substr(11, 100) + "|...");
  }
  {
    Reader r("");
    r->ReadObject();
    EXPECT_EQ(r.ErrorText(),
              "ReadObject: expect { or , or } or n, but found end of input, error found in #0 byte of "
              "...||..., bigger context ...||...");
  }
}

TEST(Iterator, FirstErrorWins) {
  Reader r(R"({"a":"x1","b":"y2"})");
  EXPECT_EQ(r->ReadObject(), "a");
  // The string is consumed before its text is parsed, so without the recorded error the reader
  // could go on to "b". The calls below show that it does not.
  EXPECT_EQ(r->ReadInt32(), 0);
  const std::string first = r.ErrorText();
  EXPECT_THAT(first, StartsWith(R"(ReadInt32: strconv.ParseInt: parsing "x1")"));
  // Later faults and reports change nothing, and reads end the decoder's loops.
  EXPECT_EQ(r->ReadObject(), "");
  EXPECT_FALSE(r->ReadArray());
  EXPECT_EQ(r->ReadInt32(), 0);
  r->ReportError("Other", "second fault");
  r->Skip();
  EXPECT_EQ(r.ErrorText(), first);
  EXPECT_TRUE(r->Failed());
}

TEST(Iterator, EndOfInputMarkerGivesWayToTheNextError) {
  Reader r("  ");
  // Peeking skips both blanks and runs out of input, which records the end marker but does not
  // count as a failure. The position is then 2, as the later message shows.
  EXPECT_EQ(r->WhatIsNext(), ValueType::kInvalid);
  EXPECT_EQ(r->Error(), ErrEndOfInput());
  EXPECT_EQ(r.ErrorText(), "EOF");
  EXPECT_FALSE(r->Failed());
  r->ReportError("ReadThing", "first real fault");
  EXPECT_THAT(r.ErrorText(), StartsWith("ReadThing: first real fault, error found in #2 byte of ...|  |..."));
  r->ReportError("ReadThing", "second fault");
  EXPECT_THAT(r.ErrorText(), StartsWith("ReadThing: first real fault"));

  // Running out of input inside a value: the reader's syntax error replaces the marker.
  Reader cut(R"({"name":"x")");
  EXPECT_EQ(cut->ReadObject(), "name");
  EXPECT_EQ(cut->ReadString(), "x");
  // The closing brace is missing. An unfinished object also gives "", so only the error tells it
  // from a complete one.
  EXPECT_EQ(cut->ReadObject(), "");
  EXPECT_EQ(Head(*cut), "ReadObject: expect { or , or } or n, but found end of input");
}

TEST(Iterator, WhatIsNext) {
  struct Case {
    const char* json;
    ValueType want;
  } cases[] = {
      {" \"s\"", ValueType::kString}, {"-1", ValueType::kNumber}, {"0", ValueType::kNumber},
      {"null", ValueType::kNull},     {"true", ValueType::kBool}, {"false", ValueType::kBool},
      {"[", ValueType::kArray},       {"{", ValueType::kObject},  {"x", ValueType::kInvalid},
  };
  // An unknown first byte gives kInvalid without recording an error, so it is up to the caller to
  // report it.
  for (const auto& c : cases) {
    Reader r(c.json);
    EXPECT_EQ(r->WhatIsNext(), c.want) << c.json;
    EXPECT_EQ(r->WhatIsNext(), c.want) << c.json;  // nothing consumed
    EXPECT_FALSE(r->Error()) << c.json;
  }
  Reader r("1");
  EXPECT_FALSE(r->IsNull());
  EXPECT_FALSE(r->ReadNull());
  EXPECT_EQ(r->ReadInt32(), 1);
}

TEST(Iterator, ResetBytesKeepsTheErrorAndRestartsThePosition) {
  Reader r("x");
  r->ReadObject();
  const std::string first = r.ErrorText();
  ASSERT_FALSE(first.empty());
  // Kept in a named variable because the reader holds only a view; a temporary string would be
  // gone after the call.
  const std::string next = "{\"a\":1}";
  r->ResetBytes(next);
  EXPECT_EQ(r->Position(), 0u);
  EXPECT_EQ(r.ErrorText(), first);

  Iterator* it = BorrowIterator("{\"k\":5}");
  // Both setters return the reader itself and so can be chained. The reset replaces the borrowed
  // input before any of it is read, so the reads below see [3].
  EXPECT_EQ(&it->SetDisallowUnknownFields(true).ResetBytes("[3]"), it);
  EXPECT_TRUE(it->ReadArray());
  EXPECT_EQ(it->ReadInt32(), 3);
  EXPECT_FALSE(it->Error());
  ReturnIterator(it);
}

// The shape of a generated record decoder, over the edge cases the record decoders rely on.
struct FakeSpan {
  std::string name;
  int32_t kind = 0;
  uint64_t start = 0;
  uint32_t flags = 0;
  std::vector<std::string> attributes;
  bool Decode(Iterator& it) {
    // The loop ends on "" both at the end of the object and after an error, so the decoder needs
    // no check after each field.
    for (std::string_view key = it.ReadObject(); !key.empty(); key = it.ReadObject()) {
      if (key == "name") {
        it.ReadStringInto(&name);
      } else if (key == "kind") {
        kind = it.ReadEnumValue(SpanKindMap());
      } else if (key == "startTimeUnixNano" || key == "start_time_unix_nano") {
        // Accepts the camel-case name and the snake-case name for the same field. Keys are
        // compared exactly, so any other spelling is handled as unknown.
        start = it.ReadUint64();
      } else if (key == "flags") {
        flags = it.ReadUint32();
      } else if (key == "attributes") {
        while (it.ReadArray()) attributes.push_back(it.ReadString());
      } else {
        it.HandleUnknownField(key);
      }
    }
    // Tests Error() and not Failed(), so a leftover end-of-input marker counts as a failed decode
    // as well.
    return !it.Error();
  }
};

TEST(Iterator, RecordDecoderShape) {
  {
    // Repeated keys are legal here: the later "name" overwrites the null one, while "attributes"
    // adds to the same vector, so null adds nothing and the two arrays give {"a", "b"}.
    Reader r(R"({"name":null,"attributes":null,"kind":"SPAN_KIND_SERVER","start_time_unix_nano":1,)"
             R"("attributes":["a"],"attributes":["b"],"name":"n","extra":{"deep":[[{}]]}})");
    FakeSpan span;
    EXPECT_TRUE(span.Decode(*r)) << r.ErrorText();
    EXPECT_EQ(span.name, "n");
    EXPECT_EQ(span.kind, 2);
    EXPECT_EQ(span.start, 1u);
    EXPECT_EQ(span.attributes, (std::vector<std::string>{"a", "b"}));
  }
  {
    // Null is accepted for strings, arrays and objects but not for numbers, so a null number fails
    // the whole record.
    Reader r(R"({"flags":null})");
    FakeSpan span;
    EXPECT_FALSE(span.Decode(*r));
    EXPECT_THAT(r.ErrorText(), StartsWith("ReadUint32: unsupported value type"));
  }
  {
    // Both values are wrong, but the error from "kind" ends the loop, so the start time is never
    // read and cannot replace the message.
    Reader r(R"({"kind":"2","startTimeUnixNano":"x"})");
    FakeSpan span;
    EXPECT_FALSE(span.Decode(*r));
    EXPECT_THAT(r.ErrorText(), StartsWith("ReadEnumValue: unknown string value"));
  }
  {
    Reader r(R"({"name":"a","TraceId":"x"})");
    r->SetDisallowUnknownFields(true);
    FakeSpan span;
    EXPECT_FALSE(span.Decode(*r));
    EXPECT_THAT(r.ErrorText(), StartsWith("UnmarshalJSON: unknown field \"TraceId\""));
  }
}

}  // namespace
}  // namespace kes::pdata::json

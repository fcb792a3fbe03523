/*
 * Drives Sprintf with tables of format, arguments and expected text: one test for integers, one
 * for the other kinds of argument, and one for the markers that mistakes leave behind. The rows
 * run through the public function, so parsing, padding and argument order are covered together
 * with the verbs.
 */
#include "core/base/printf.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace kes::text {
namespace {

struct Case {
  std::string_view format;
  std::vector<FormatArg> args;
  std::string_view want;
};

void Check(const std::vector<Case>& cases) {
  // EXPECT_EQ lets the remaining rows run after a failure, and the printed format tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(PrintfTest, Integers) {
  using A = FormatArg;
  // In the precision row "%08.3d" of 7 gives five spaces and "007", as a precision turns the '0'
  // flag off. In "%#08x" the 4 characters of "0xff" leave room for 4 zeros, placed after the
  // prefix: "0x0000ff". The row with the smallest int64 guards the computation of its magnitude.
  Check({
      {"%d", {A::Int(42)}, "42"},
      {"%v|%5d|%-5d|", {A::Int(-7), A::Int(42), A::Int(42)}, "-7|   42|42   |"},
      {"%05d", {A::Int(-42)}, "-0042"},
      {"%+d % d", {A::Int(5), A::Int(5)}, "+5  5"},
      {"%.3d|%8.3d|%08.3d", {A::Int(7), A::Int(7), A::Int(7)}, "007|     007|     007"},
      {"%.0d", {A::Int(0)}, ""},
      {"%x %#x %X %#08x", {A::Int(255), A::Int(255), A::Int(255), A::Int(255)}, "ff 0xff FF 0x0000ff"},
      {"%o %#o %O %b %#b", {A::Int(8), A::Int(8), A::Int(8), A::Int(5), A::Int(5)}, "10 010 0o10 101 0b101"},
      {"%c%c %q %U", {A::Int(65), A::Int(0x263A), A::Int('a'), A::Int(0x1F600)}, "A☺ 'a' U+1F600"},
      {"%d", {A::Int(std::numeric_limits<int64_t>::min())}, "-9223372036854775808"},
      {"%d %x", {A::Uint(std::numeric_limits<uint64_t>::max()), A::Uint(16)}, "18446744073709551615 10"},
  });
}

// 2.25 is exact in binary, so "%+.1f" is a true tie and rounds to the even digit, "+2.2". For
// texts, "%5s" of "é" needs 4 spaces and "%.2s" of "héllo" keeps 3 bytes, which shows that
// characters are counted.
TEST(PrintfTest, FloatsTextsBoolsNil) {
  using A = FormatArg;
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {"%v %v %v", {A::Float(1e6), A::Float(0.5), A::Float(123456)}, "1e+06 0.5 123456"},
      {"%f %.2f %e %E", {A::Float(3.14159), A::Float(3.14159), A::Float(1234.5678), A::Float(1234.5678)},
       "3.141590 3.14 1.234568e+03 1.234568E+03"},
      {"%08.3f|%-8.2f|%+.1f", {A::Float(-3.14159), A::Float(2.5), A::Float(2.25)}, "-003.142|2.50    |+2.2"},
      {"%.3g %G", {A::Float(1234.5678), A::Float(1e-7)}, "1.23e+03 1E-07"},
      {"%v %f %v %05v", {A::Float(inf), A::Float(-inf), A::Float(std::nan("")), A::Float(inf)}, "+Inf -Inf NaN  +Inf"},
      {"%s|%5s|%-4s|%.2s|%05s", {A::String("x"), A::String("é"), A::String("ab"), A::String("héllo"), A::String("a")},
       "x|    é|ab  |hé|0000a"},
      {"%q %+q %x %X %#x", {A::String("a\"b\n"), A::String("é"), A::String("hi"), A::String("hi"), A::String("hi")},
       "\"a\\\"b\\n\" \"\\u00e9\" 6869 6869 0x6869"},
      {"%v %s %x %q", {A::Bytes("hi"), A::Bytes("hi"), A::Bytes("hi"), A::Bytes("hi")}, "[104 105] hi 6869 \"hi\""},
      {"%t %v %6t", {A::Bool(true), A::Bool(false), A::Bool(true)}, "true false   true"},
      {"%v %T %T %T", {A::Nil(), A::Nil(), A::String(""), A::Int(1)}, "<nil> <nil> string int64"},
      {"%T %v %s", {A::Other("map[string]any", "map[a:1]").WithTypeName("map[string]any"), A::Other("[]any", "[1 2]"),
                    A::Other("[]any", "[1 2]")},
       "map[string]any [1 2] [1 2]"},
      {"%T", {A::Int(1).WithTypeName("int")}, "int"},
  });
}

TEST(PrintfTest, Markers) {
  using A = FormatArg;
  // "%-" runs out of format before a verb and "%99999999d" exceeds the largest width; in both the
  // argument stays unused, so an EXTRA marker follows the NOVERB one.
  Check({
      {"%d", {A::String("x")}, "%!d(string=x)"},
      {"%s", {A::Int(1)}, "%!s(int64=1)"},
      {"%t", {A::Float(1.5)}, "%!t(float64=1.5)"},
      {"%s", {A::Nil()}, "%!s(<nil>)"},
      {"%d", {A::Bytes("a")}, "%!d([]uint8=[97])"},
      {"%z", {A::Bool(true)}, "%!z(bool=true)"},
      {"%☺", {A::Int(3)}, "%!☺(int64=3)"},
      {"%s %s", {A::String("x")}, "x %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s", {A::String("a"), A::String("b"), A::Int(3), A::Nil()}, "a%!(EXTRA string=b, int64=3, <nil>)"},
      {"hash:%", {}, "hash:%!(NOVERB)"},
      {"%-", {A::Int(1)}, "%!(NOVERB)%!(EXTRA int64=1)"},
      {"%99999999d", {A::Int(1)}, "%!(NOVERB)%!(EXTRA int64=1)"},
      {"100%% %s", {A::String("x")}, "100% x"},
      {"no verbs", {}, "no verbs"},
  });
}

}  // namespace
}  // namespace kes::text

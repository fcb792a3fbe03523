// A printf-style formatter over a list of typed arguments, with the verbs, flags, width and
// precision of the system's message formats and its markers for mistakes:
//   %!d(string=x)      a verb that does not fit its argument (type name and value shown)
//   %!s(MISSING)       a verb with no argument left
//   %!(EXTRA string=x) arguments that no verb used (comma-separated "type=value" items)
//   %!(NOVERB)         a '%' at the end of the format
//
// Verbs: %% %v %T for every argument; %s %q %x %X for texts and byte strings; %d %b %o %O %x %X %c
// %q %U for integers; %e %E %f %F %g %G for floats; %t for booleans. Flags '-', '+', ' ', '0',
// '#'; a width and a precision in decimal digits ("%8.3f", "%-10s", "%.2s"). Width and precision
// of texts count characters (code points), not bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kes::text {

class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kOther };

  static FormatArg Nil() { return FormatArg(Kind::kNil, "<nil>"); }
  static FormatArg Bool(bool b);
  static FormatArg Int(int64_t i);
  static FormatArg Uint(uint64_t u);
  static FormatArg Float(double f);
  static FormatArg String(std::string_view s);
  static FormatArg Bytes(std::string_view b);
  // A value of another kind, given as its %v text; only %v and %s print it.
  static FormatArg Other(std::string_view type_name, std::string_view text);

  // The name %T and the markers print; by default "bool", "int64", "uint64", "float64", "string",
  // "[]uint8", "<nil>".
  FormatArg& WithTypeName(std::string_view name) {
    type_name_ = name;
    return *this;
  }

  Kind kind() const { return kind_; }
  std::string_view type_name() const { return type_name_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  std::string_view text() const { return s_; }

 private:
  FormatArg(Kind k, std::string_view type_name) : kind_(k), type_name_(type_name) {}
  Kind kind_;
  std::string_view type_name_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;  // kString, kBytes, kOther: borrowed for the call
};

// The format with its verbs replaced by the formatted arguments.
std::string Sprintf(std::string_view format, std::span<const FormatArg> args);
void AppendSprintf(std::string& out, std::string_view format, std::span<const FormatArg> args);

}  // namespace kes::text

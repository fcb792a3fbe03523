/*
 * Turns the language's dynamic values into the C++ types that typed getters promise, and writes
 * values as JSON or raw bytes. A typed getter reads a Value and passes it to one of the To
 * functions, which for a constant happens once, when the getter is built. The strict forms accept
 * a single kind and, for the scalar and container types of the data model, a data-model value
 * holding that type. The "like" forms convert between kinds and treat nil as an absent value
 * instead of an error. A refused kind comes back as a TypeError, while text that cannot be parsed
 * has its own handling in each conversion. Nothing here keeps state between calls.
 */
#include "collection/pkg/ktl/getters.h"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "core/base/parse_float.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/value_ops.h"

namespace kes::ktl::dyn {

using ktlcommon::ElemKind;
using ktlcommon::Kind;

Error NewTypeError(std::string msg) { return MakeError<TypeError>(std::move(msg)); }
bool IsTypeError(const Error& err) { return errors::As<TypeError>(err) != nullptr; }

GetterPtr NewLiteral(Value v) { return std::make_shared<const LiteralGetter>(std::move(v)); }

// Reads the constant with an empty context and a null transform context, which works because
// literal getters ignore both. A null getter, a non-constant and a failing read all give nullopt,
// so a caller cannot tell them apart.
std::optional<Value> GetLiteralValue(const GetterPtr& getter) {
  if (getter == nullptr || !getter->IsLiteral()) return std::nullopt;
  auto v = getter->Get(Context(), nullptr);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

namespace {

// Requires a value of kind kPValue, and names the type stored inside it; UnsupportedValueType has
// the same precondition.
std::string PTypeName(const Value& v) { return std::string(pcommon::String(v.AsPValue().Type())); }

// Builds the refusal message of the strict conversions. Data-model values are reported by the type
// they hold, since naming the wrapper would not tell the user why, say, a text attribute was
// refused as an int64.
Error Expected(std::string_view what, const Value& v) {
  if (v.IsNil()) return NewTypeError("expected " + std::string(what) + " but got nil");
  if (v.kind() == Kind::kPValue) return NewTypeError("expected " + std::string(what) + " but got " + PTypeName(v));
  return NewTypeError("expected " + std::string(what) + " but got " + ktlcommon::TypeName(v));
}

Error UnsupportedValueType(const Value& v) { return NewTypeError("unsupported value type: " + PTypeName(v)); }
Error UnsupportedType(const Value& v) { return NewTypeError("unsupported type: " + ktlcommon::TypeName(v)); }

// Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. Casting NaN or an out-of-range
// double to an integer is undefined in C++, so those inputs give INT64_MIN instead. The upper
// bound is exclusive because 2^63 is the first double past the range; INT64_MAX itself has no
// exact double.
int64_t TruncateToInt(double f) {
  if (std::isnan(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(f);
}

// Discards the parse error. ToIntLike returns this optional as a success, so text that is not a
// decimal int64 ends up looking like nil there, whereas ToFloatLike and ToBoolLike report an
// error.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  auto r = text::ParseInt<int64_t>(s, 10);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// Accepts exactly the listed spellings, so "tRUE", "yes" and "2" are errors. The error is made
// with NewError, not NewTypeError: the kind was right and only the text was wrong.
Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NewError("parsing " + text::Quote(s) + ": invalid syntax");
}

// Writes the most significant byte first, always eight bytes: 258 becomes 00 00 00 00 00 00 01 02.
void AppendBigEndian(std::string& out, uint64_t u) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

std::string HexLower(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (char c : b) {
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or above would
    // otherwise give a negative index.
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

bool AppendJSONValue(std::string& out, const Value& v);

// JSON has no form for NaN or infinity, so these return false with nothing appended, and the
// failure travels up to ToJSON.
bool AppendJSONFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  out += pcommon::detail::DoubleText(d);
  return true;
}

// Appends b as a quoted base64 string. Each group of three bytes forms 24 bits, which are cut into
// four 6-bit indexes: "Man" becomes "TWFu". Empty input gives an empty pair of quotes.
void AppendBase64String(std::string& out, std::string_view b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(b[i]) << 16) | (static_cast<unsigned char>(b[i + 1]) << 8) |
                       static_cast<unsigned char>(b[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes are left over. The missing low bits count as zero and padding fills the group
  // to four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < b.size()) {
    uint32_t n = static_cast<unsigned char>(b[i]) << 16;
    if (i + 1 < b.size()) n |= static_cast<unsigned char>(b[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < b.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// Returns false as soon as some part has no JSON form. By then out may hold the beginning of an
// object or list, so a caller must throw the text away on false.
bool AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: out += "null"; return true;
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; return true;
    case Kind::kInt:
    case Kind::kPlatformInt:
    case Kind::kUint8:
    // Durations are written as a plain count of nanoseconds, so 1.5 seconds becomes 1500000000.
    case Kind::kDuration: out += std::to_string(v.AsInt()); return true;
    case Kind::kFloat: return AppendJSONFloat(out, v.AsFloat());
    case Kind::kString: pcommon::detail::AppendJSONString(out, v.AsString(), true); return true;
    case Kind::kBytes:
      // Null bytes and empty bytes stay distinct: the first is written as null, the second as an
      // empty string.
      if (v.IsNullBytes()) {
        out += "null";
      } else {
        AppendBase64String(out, v.AsBytes());
      }
      return true;
    case Kind::kPMap: return pcommon::detail::AppendJSONObject(out, *v.AsPMap().orig(), true);
    case Kind::kPSlice: return pcommon::detail::AppendJSONArray(out, *v.AsPSlice().orig(), true);
    case Kind::kPValue: return pcommon::detail::AppendJSON(out, *v.AsPValue().orig(), true);
    case Kind::kMap: {
      if (v.AsMap() == nullptr) {
        out += "null";
        return true;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        pcommon::detail::AppendJSONString(out, k, true);
        out.push_back(':');
        if (!AppendJSONValue(out, e)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Kind::kList: {
      if (v.AsList() == nullptr) {
        out += "null";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendJSONValue(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Kind::kTime: {
      const auto t = v.AsTime();
      const auto tp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(
          std::chrono::nanoseconds(t.unix_nanos));
      out.push_back('"');
      // %E*S writes as many fractional digits as the nanoseconds need, and %Ez writes the offset
      // with a colon, taken from the zone the time carries.
      out += cctz::format("%Y-%m-%dT%H:%M:%E*S%Ez", tp, ktlcommon::ZoneOf(t));
      out.push_back('"');
      return true;
    }
    case Kind::kTypedList: {
      const auto& l = *v.AsTyped();
      out.push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out.push_back(',');
        // The element kind selects the array that holds the data: strs for texts and byte strings,
        // floats for both float widths, ints for everything else, including bools.
        switch (l.elem) {
          case ElemKind::kString: pcommon::detail::AppendJSONString(out, l.strs[i], true); break;
          case ElemKind::kBytes: AppendBase64String(out, l.strs[i]); break;
          case ElemKind::kBool: out += l.ints[i] != 0 ? "true" : "false"; break;
          case ElemKind::kFloat64:
          case ElemKind::kFloat32:
            if (!AppendJSONFloat(out, l.floats[i])) return false;
            break;
          case ElemKind::kUint64:
          // Unsigned elements are kept as signed integers, so the cast restores their value: a
          // stored -1 is printed as 18446744073709551615.
          case ElemKind::kUint: out += std::to_string(static_cast<uint64_t>(l.ints[i])); break;
          default: out += std::to_string(l.ints[i]); break;
        }
      }
      out.push_back(']');
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Kinds other than int, float and bool give an empty string, not an error, so callers must check
// the kind first. This includes a data-model value that wraps a number.
std::string ValueToBytes(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::kInt: AppendBigEndian(out, static_cast<uint64_t>(v.AsInt())); break;
    case Kind::kFloat: {
      uint64_t bits = 0;
      const double d = v.AsFloat();
      // Copies the bit pattern of the double instead of converting its value: 1.0 yields 3F F0
      // followed by six zero bytes.
      std::memcpy(&bits, &d, sizeof bits);
      AppendBigEndian(out, bits);
      break;
    }
    case Kind::kBool: out.push_back(v.AsBool() ? 1 : 0); break;
    default: break;
  }
  return out;
}

// Partly written text is dropped on failure. Data-model maps and slices get a message about the
// number that stopped them; other kinds, a bare NaN among them, get a TypeError naming their type.
Result<std::string> ToJSON(const Value& v) {
  std::string out;
  if (!AppendJSONValue(out, v)) {
    if (v.kind() == Kind::kPMap || v.kind() == Kind::kPSlice) return NewError("json: unsupported value: NaN or infinite number");
    return UnsupportedType(v);
  }
  return out;
}

// The view points into data that v refers to, so it must not be used after that data is changed or
// freed.
std::optional<std::string_view> TextOf(const Value& v) {
  if (v.kind() == Kind::kString) return v.AsString();
  if (v.kind() == Kind::kPValue && v.AsPValue().Type() == pcommon::ValueType::Str) return v.AsPValue().Str();
  return std::nullopt;
}

// Goes through TextOf so that copying a text and lending it to a visitor accept exactly the same
// values.
Result<std::string> ToString(const Value& v) {
  if (std::optional<std::string_view> text = TextOf(v)) return std::string(*text);
  return Expected("string", v);
}

// Strings are handled before the JSON fallback, which would put quotes around them. Bytes become
// lower-case hex here, but bytes nested in a map or list go through JSON and come out as base64.
Result<std::optional<std::string>> ToStringLike(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: return std::optional<std::string>();
    case Kind::kString: return std::optional<std::string>(std::string(v.AsString()));
    case Kind::kPValue: return std::optional<std::string>(v.AsPValue().AsString());
    case Kind::kBytes: return std::optional<std::string>(HexLower(v.AsBytes()));
    default: {
      auto j = ToJSON(v);
      if (!j.ok()) return j.error();
      return std::optional<std::string>(std::move(*j));
    }
  }
}

// No number is converted: floats and the other integer kinds are refused, even when their value
// would fit.
Result<int64_t> ToInt(const Value& v) {
  if (v.kind() == Kind::kInt) return v.AsInt();
  if (v.kind() == Kind::kPValue && v.AsPValue().Type() == pcommon::ValueType::Int) return v.AsPValue().Int();
  return Expected("int64", v);
}

// An empty optional means nil or, for strings, text that does not parse. Floats are truncated, so
// 3.7 gives 3, and bools give 1 or 0.
Result<std::optional<int64_t>> ToIntLike(const Value& v) {
  using R = std::optional<int64_t>;
  switch (v.kind()) {
    case Kind::kNil: return R();
    case Kind::kInt: return R(v.AsInt());
    case Kind::kBool: return R(v.AsBool() ? 1 : 0);
    case Kind::kFloat: return R(TruncateToInt(v.AsFloat()));
    case Kind::kString: return ParseDecimal(v.AsString());
    case Kind::kPValue: {
      const auto pv = v.AsPValue();
      switch (pv.Type()) {
        case pcommon::ValueType::Str: return ParseDecimal(pv.Str());
        case pcommon::ValueType::Int: return R(pv.Int());
        case pcommon::ValueType::Double: return R(TruncateToInt(pv.Double()));
        case pcommon::ValueType::Bool: return R(pv.Bool() ? 1 : 0);
        default: return UnsupportedValueType(v);
      }
    }
    default: return UnsupportedType(v);
  }
}

Result<double> ToFloat(const Value& v) {
  if (v.kind() == Kind::kFloat) return v.AsFloat();
  if (v.kind() == Kind::kPValue && v.AsPValue().Type() == pcommon::ValueType::Double) return v.AsPValue().Double();
  return Expected("float64", v);
}

// Unlike ToIntLike, text that does not parse is returned as an error. Integers beyond 2^53 may be
// rounded: 9007199254740993 becomes 9007199254740992.
Result<std::optional<double>> ToFloatLike(const Value& v) {
  using R = std::optional<double>;
  auto parse = [](std::string_view s) -> Result<R> {
    auto d = text::ParseFloat(s);
    if (!d.ok()) return d.error();
    return R(*d);
  };
  switch (v.kind()) {
    case Kind::kNil: return R();
    case Kind::kFloat: return R(v.AsFloat());
    case Kind::kInt: return R(static_cast<double>(v.AsInt()));
    case Kind::kBool: return R(v.AsBool() ? 1.0 : 0.0);
    case Kind::kString: return parse(v.AsString());
    case Kind::kPValue: {
      const auto pv = v.AsPValue();
      switch (pv.Type()) {
        case pcommon::ValueType::Str: return parse(pv.Str());
        case pcommon::ValueType::Int: return R(static_cast<double>(pv.Int()));
        case pcommon::ValueType::Double: return R(pv.Double());
        case pcommon::ValueType::Bool: return R(pv.Bool() ? 1.0 : 0.0);
        default: return UnsupportedValueType(v);
      }
    }
    default: return UnsupportedType(v);
  }
}

Result<bool> ToBool(const Value& v) {
  if (v.kind() == Kind::kBool) return v.AsBool();
  if (v.kind() == Kind::kPValue && v.AsPValue().Type() == pcommon::ValueType::Bool) return v.AsPValue().Bool();
  return Expected("bool", v);
}

// Any number other than zero is true, and so is NaN, because it compares unequal to 0.0. Text must
// be one of the spellings of ParseBoolText, so the integer 2 is true but the string "2" is an
// error.
Result<std::optional<bool>> ToBoolLike(const Value& v) {
  using R = std::optional<bool>;
  auto parse = [](std::string_view s) -> Result<R> {
    auto b = ParseBoolText(s);
    if (!b.ok()) return b.error();
    return R(*b);
  };
  switch (v.kind()) {
    case Kind::kNil: return R();
    case Kind::kBool: return R(v.AsBool());
    case Kind::kInt:
    case Kind::kPlatformInt: return R(v.AsInt() != 0);
    case Kind::kFloat: return R(v.AsFloat() != 0.0);
    case Kind::kString: return parse(v.AsString());
    case Kind::kPValue: {
      const auto pv = v.AsPValue();
      switch (pv.Type()) {
        case pcommon::ValueType::Str: return parse(pv.Str());
        case pcommon::ValueType::Int: return R(pv.Int() != 0);
        case pcommon::ValueType::Double: return R(pv.Double() != 0.0);
        case pcommon::ValueType::Bool: return R(pv.Bool());
        default: return UnsupportedValueType(v);
      }
    }
    default: return UnsupportedType(v);
  }
}

// Data-model values are refused whatever they hold, since there is no branch that looks inside
// them; ToTime does the same.
Result<std::chrono::nanoseconds> ToDuration(const Value& v) {
  if (v.kind() == Kind::kDuration) return std::chrono::nanoseconds(v.AsInt());
  if (v.IsNil()) return NewTypeError("expected duration but got nil");
  return NewTypeError("expected duration but got " + ktlcommon::TypeName(v));
}

Result<Time> ToTime(const Value& v) {
  if (v.kind() == Kind::kTime) return v.AsTime();
  if (v.IsNil()) return NewTypeError("expected time but got nil");
  return NewTypeError("expected time but got " + ktlcommon::TypeName(v));
}

// A map already in the data model is passed on as a reference to the same data. A raw map is
// converted into a new one owned by the result, so changes to it never reach the source.
Result<PMapRef> ToPMap(const Value& v) {
  switch (v.kind()) {
    case Kind::kPMap: return PMapRef{v};
    case Kind::kPValue:
      if (v.AsPValue().Type() == pcommon::ValueType::Map) return PMapRef{Value::PMap(v.AsPValue().Map())};
      break;
    case Kind::kMap: {
      auto m = pcommon::NewMap();
      // A null raw map becomes an empty map rather than an error.
      if (v.AsMap() != nullptr) {
        if (Error err = ktlcommon::FromRawMap(*v.AsMap(), m.view())) return err;
      }
      return PMapRef{Value::OwnedPMap(std::move(m))};
    }
    default: break;
  }
  return Expected("pcommon.Map", v);
}

Result<PSliceRef> ToPSlice(const Value& v) {
  switch (v.kind()) {
    case Kind::kPSlice: return PSliceRef{v};
    case Kind::kPValue:
      if (v.AsPValue().Type() == pcommon::ValueType::Slice) return PSliceRef{Value::PSlice(v.AsPValue().Slice())};
      break;
    case Kind::kList: {
      auto s = pcommon::NewSlice();
      if (v.AsList() != nullptr) {
        if (Error err = ktlcommon::FromRawList(*v.AsList(), s.view())) return err;
      }
      return PSliceRef{Value::OwnedPSlice(std::move(s))};
    }
    case Kind::kTypedList: {
      const auto& l = *v.AsTyped();
      // Lists of bytes or 8-bit integers are not taken as slices; this break leaves the outer
      // switch and ends in the TypeError at the bottom.
      if (l.elem == ElemKind::kBytes || l.elem == ElemKind::kUint8 || l.elem == ElemKind::kInt8) break;
      auto s = pcommon::NewSlice();
      s.EnsureCapacity(static_cast<int64_t>(l.size()));
      for (size_t i = 0; i < l.size(); ++i) {
        auto e = s.AppendEmpty();
        switch (l.elem) {
          case ElemKind::kString: e.SetStr(l.strs[i]); break;
          case ElemKind::kBool: e.SetBool(l.ints[i] != 0); break;
          case ElemKind::kFloat64:
          case ElemKind::kFloat32: e.SetDouble(l.floats[i]); break;
          default: e.SetInt(l.ints[i]); break;
        }
      }
      return PSliceRef{Value::OwnedPSlice(std::move(s))};
    }
    default: break;
  }
  return Expected("pcommon.Slice", v);
}

// Strings give their raw bytes, and numbers and bools the fixed-size form of ValueToBytes, so the
// integer 1 becomes eight bytes and true becomes one.
Result<ByteSliceRef> ToByteSliceLike(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: return ByteSliceRef{Value::NullBytes()};
    case Kind::kBytes: return ByteSliceRef{v};
    case Kind::kString: return ByteSliceRef{Value::Bytes(std::string(v.AsString()))};
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kBool: return ByteSliceRef{Value::Bytes(ValueToBytes(v))};
    case Kind::kPValue: {
      const auto pv = v.AsPValue();
      switch (pv.Type()) {
        case pcommon::ValueType::Bytes: {
          const std::string* b = pv.Bytes().orig();
          // An empty data-model byte string becomes null bytes, so IsNull answers true for it,
          // whereas a plain kBytes value is passed through unchanged even when empty.
          if (b == nullptr || b->empty()) return ByteSliceRef{Value::NullBytes()};
          return ByteSliceRef{Value::Bytes(*b)};
        }
        case pcommon::ValueType::Str: return ByteSliceRef{Value::Bytes(std::string(pv.Str()))};
        // The number is unwrapped into a plain Value first, because ValueToBytes would return
        // nothing for the wrapper.
        case pcommon::ValueType::Int: return ByteSliceRef{Value::Bytes(ValueToBytes(Value::Int(pv.Int())))};
        case pcommon::ValueType::Double: return ByteSliceRef{Value::Bytes(ValueToBytes(Value::Float(pv.Double())))};
        case pcommon::ValueType::Bool: return ByteSliceRef{Value::Bytes(ValueToBytes(Value::Bool(pv.Bool())))};
        default: return UnsupportedValueType(v);
      }
    }
    default: return UnsupportedType(v);
  }
}

}  // namespace kes::ktl::dyn

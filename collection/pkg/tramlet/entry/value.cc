/*
 * Implements building, numeric access, comparison, printing, JSON output and deep copying for a
 * value that holds one of many kinds. kind() says what the value is, while rep_.index() says where
 * it is stored: int64 and byte have slots of their own and the other numbers share slot 11. The
 * numeric accessors hide that difference, and the default branches of AppendValue, AppendJSON and
 * DeepCopy depend on them. Nested lists and maps are handled by recursion.
 */
#include "collection/pkg/tramlet/entry/value.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "core/base/base64.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/value_ops.h"

namespace kes::tramlet::entry {

// Widening to double is exact, and only the kind records that the value was a float32. 0.1f is
// held as about 0.10000000149, which is why AppendValue narrows it again before printing.
Value Value::Float32(float f) {
  NumberRep n{Kind::kFloat32, {}};
  n.d = static_cast<double>(f);
  return Value(Rep(std::in_place_index<11>, n));
}

Value Value::Float64(double d) {
  NumberRep n{Kind::kFloat64, {}};
  n.d = d;
  return Value(Rep(std::in_place_index<11>, n));
}

// Decides by kind and not by slot, since int64 is stored apart from the other signed kinds. Bool
// and the floats give false.
bool Value::IsSignedInteger() const {
  switch (kind()) {
    case Kind::kInt64:
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
      return true;
    default:
      return false;
  }
}

// An unsigned kind left out of this list would be printed as signed by the default branches of
// AppendValue and AppendJSON.
bool Value::IsUnsignedInteger() const {
  switch (kind()) {
    case Kind::kByte:
    case Kind::kUint:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return true;
    default:
      return false;
  }
}

// Kinds without a number, and bool too, give 0, so callers must check the kind to tell that from a
// real zero. A float is cut towards zero: 2.9 gives 2.
int64_t Value::SignedValue() const {
  if (rep_.index() == 2) return std::get<2>(rep_);
  if (rep_.index() == 4) return std::get<4>(rep_).b;
  if (rep_.index() == 11) {
    const NumberRep& n = std::get<11>(rep_);
    if (IsFloat()) return static_cast<int64_t>(n.d);
    return n.i;
  }
  return 0;
}

// SignedValue reads n.i for unsigned kinds too, so this needs i to hold the same bits as u. A
// uint64 beyond the int64 range then passes through as a negative number and the cast restores it:
// -1 becomes 18446744073709551615.
uint64_t Value::UnsignedValue() const { return static_cast<uint64_t>(SignedValue()); }

double Value::FloatValue() const {
  if (rep_.index() == 11) {
    const NumberRep& n = std::get<11>(rep_);
    if (IsFloat()) return n.d;
    // Tested before n.i is used, so that a large uint64 does not turn negative. Integers above
    // 2^53 may be rounded by the conversion.
    if (IsUnsignedInteger()) return static_cast<double>(n.u);
    return static_cast<double>(n.i);
  }
  if (rep_.index() == 2) return static_cast<double>(std::get<2>(rep_));
  if (rep_.index() == 4) return std::get<4>(rep_).b;
  return 0;
}

// Asks about shared storage, not equal contents. Only lists, maps and string maps can give true; a
// string compared with itself gives false.
bool Value::SharesNodeWith(const Value& o) const {
  if (rep_.index() != o.rep_.index()) return false;
  switch (rep_.index()) {
    case 8:
      return std::get<8>(rep_).SameNode(std::get<8>(o.rep_));
    case 9:
      return std::get<9>(rep_).SameNode(std::get<9>(o.rep_));
    case 10:
      return std::get<10>(rep_).SameNode(std::get<10>(o.rep_));
    default:
      return false;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match exactly, so an int 1 and an int64 1 differ. After this check the slot of a
  // also tells how to read b.
  if (a.kind() != b.kind()) return false;
  switch (a.rep_.index()) {
    case 8:
      return a.AsList() == b.AsList();
    case 9:
      return a.AsMap() == b.AsMap();
    case 10:
      return a.AsStringMap() == b.AsStringMap();
    case 11:
      // The usual floating-point rules apply: NaN is unequal to itself, and 0.0 equals -0.0.
      if (a.IsFloat()) return a.FloatValue() == b.FloatValue();
      return a.SignedValue() == b.SignedValue();
    case 12:
      return a.AsTime().Equal(b.AsTime());
    case 1:
      return a.AsString() == b.AsString();
    case 2:
      return a.AsInt64() == b.AsInt64();
    case 3:
      return a.AsBool() == b.AsBool();
    case 4:
      return a.AsByte() == b.AsByte();
    case 5:
      return a.AsBytes() == b.AsBytes();
    case 6:
      return a.AsIntList() == b.AsIntList();
    case 7:
      return a.AsStringList() == b.AsStringList();
    default:
      return true;  // both absent
  }
}

std::string_view TypeName(const Value& v) {
  // Indexed by Kind, in its order.
  static constexpr std::string_view kNames[] = {
      "<nil>", "string", "int64", "bool",   "uint8",  "[]uint8", "[]int",   "[]string",  "[]interface {}",
      "map[string]interface {}", "map[string]string", "int", "int8", "int16", "int32", "uint", "uint16", "uint32",
      "uint64", "float32", "float64", "time.Time"};
  // Stops the build when a kind is added without a name, as long as kTime stays last. It checks
  // only the count, so a name put in the wrong position would go unnoticed.
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Kind::kTime) + 1);
  return kNames[static_cast<size_t>(v.kind())];
}

namespace {

// In this layout notation a fraction written with nines drops its trailing zeros and disappears
// for a whole second.
std::string FormatTimeDefault(const timeutils::Time& t) {
  std::string s = timeutils::FormatLayout("2006-01-02 15:04:05.999999999 -0700 MST", t);
  return s;
}

}  // namespace

// Appends a readable form without quotes or escapes, so it cannot be parsed back: the string lists
// {"a b"} and {"a", "b"} both give [a b]. A map with a=1 and b absent gives map[a:1 b:<nil>].
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      out += "<nil>";
      return;
    case Kind::kString:
      out += v.AsString();
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kBytes: {
      out += '[';
      bool first = true;
      // Read as unsigned char so that the byte 0xFF prints as 255 and not as -1.
      for (unsigned char c : v.AsBytes()) {
        if (!first) out += ' ';
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(c));
      }
      out += ']';
      return;
    }
    case Kind::kIntList: {
      out += '[';
      for (size_t i = 0; i < v.AsIntList().size(); ++i) {
        if (i > 0) out += ' ';
        fmt::format_to(std::back_inserter(out), "{}", v.AsIntList()[i]);
      }
      out += ']';
      return;
    }
    case Kind::kStringList: {
      out += '[';
      for (size_t i = 0; i < v.AsStringList().size(); ++i) {
        if (i > 0) out += ' ';
        out += v.AsStringList()[i];
      }
      out += ']';
      return;
    }
    case Kind::kList: {
      out += '[';
      for (size_t i = 0; i < v.AsList().size(); ++i) {
        if (i > 0) out += ' ';
        AppendValue(out, v.AsList()[i]);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case Kind::kStringMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsStringMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += e;
      }
      out += ']';
      return;
    }
    case Kind::kFloat32:
      // Narrowed back to float so that the formatter sees the original precision; the stored
      // double would bring out digits the float32 never had.
      out += text::FormatFloat32G(static_cast<float>(v.FloatValue()));
      return;
    case Kind::kFloat64:
      out += text::FormatFloatG(v.FloatValue());
      return;
    case Kind::kTime:
      out += FormatTimeDefault(v.AsTime());
      return;
    default:
      if (v.IsUnsignedInteger()) {
        fmt::format_to(std::back_inserter(out), "{}", v.UnsignedValue());
      } else {
        fmt::format_to(std::back_inserter(out), "{}", v.SignedValue());
      }
      return;
  }
}

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

// AppendJSON and DeepCopy share this form, so a time and its deep copy, which is a string, give
// the same JSON.
std::string FormatRFC3339Nano(const timeutils::Time& t) {
  return timeutils::FormatLayout("2006-01-02T15:04:05.999999999Z07:00", t);
}

namespace {

void AppendJSONString(std::string& out, std::string_view s) { pcommon::detail::AppendJSONString(out, s, true); }

}  // namespace

// Returns false when a float anywhere inside has no JSON form. Text already appended is not taken
// back: a list of 1 and NaN leaves [1, in out, so the caller must discard the buffer on failure.
bool AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      out += "null";
      return true;
    case Kind::kString:
      AppendJSONString(out, v.AsString());
      return true;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return true;
    case Kind::kBytes:
      out += '"';
      // Bytes become a base64 string, so abc is written as YWJj. The base64 alphabet has no quote
      // or backslash, so no escaping is needed between the quotes.
      base64::Append(base64::Variant::kStd, out, v.AsBytes());
      out += '"';
      return true;
    case Kind::kIntList:
      out += '[';
      for (size_t i = 0; i < v.AsIntList().size(); ++i) {
        if (i > 0) out += ',';
        fmt::format_to(std::back_inserter(out), "{}", v.AsIntList()[i]);
      }
      out += ']';
      return true;
    case Kind::kStringList:
      out += '[';
      for (size_t i = 0; i < v.AsStringList().size(); ++i) {
        if (i > 0) out += ',';
        AppendJSONString(out, v.AsStringList()[i]);
      }
      out += ']';
      return true;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < v.AsList().size(); ++i) {
        if (i > 0) out += ',';
        if (!AppendJSON(out, v.AsList()[i])) return false;
      }
      out += ']';
      return true;
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        if (!AppendJSON(out, e)) return false;
      }
      out += '}';
      return true;
    }
    case Kind::kStringMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsStringMap()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        AppendJSONString(out, e);
      }
      out += '}';
      return true;
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      const double d = v.FloatValue();
      // JSON numbers cannot express NaN or infinity, and the callers in the recursion pass this
      // false straight up.
      if (!std::isfinite(d)) return false;
      out += text::FormatFloatJSON(d);
      return true;
    }
    case Kind::kTime:
      AppendJSONString(out, FormatRFC3339Nano(v.AsTime()));
      return true;
    default:
      // Integers are written with all their digits, and the unsigned branch keeps a uint64 above
      // the int64 range from printing as negative.
      if (v.IsUnsignedInteger()) {
        fmt::format_to(std::back_inserter(out), "{}", v.UnsignedValue());
      } else {
        fmt::format_to(std::back_inserter(out), "{}", v.SignedValue());
      }
      return true;
  }
}

// The copy is independent of the source but not always of the same kind: an int 5 becomes a
// float64 5 and a time becomes a string, so comparing copy and source with == can give false.
// int64 and byte keep their kinds.
Value DeepCopy(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
    case Kind::kString:
    case Kind::kInt64:
    case Kind::kBool:
    case Kind::kByte:
    case Kind::kBytes:
    case Kind::kIntList:
    case Kind::kStringList:
      return v;  // held by value: the copy is already independent
    case Kind::kStringMap:
      return Value::OfStringMap(v.AsStringMap());
    case Kind::kList: {
      List l;
      l.reserve(v.AsList().size());
      // Elements are copied one by one because copying the list alone could leave nested lists and
      // maps shared with the source.
      for (const Value& e : v.AsList()) l.push_back(DeepCopy(e));
      return Value::OfList(std::move(l));
    }
    case Kind::kMap: {
      Map m;
      // Walking a map of the same type yields pairs in that map's order, so the end is the right
      // hint for each insertion.
      for (const auto& [k, e] : v.AsMap()) m.emplace_hint(m.end(), k, DeepCopy(e));
      return Value::OfMap(std::move(m));
    }
    case Kind::kTime:
      return Value::String(FormatRFC3339Nano(v.AsTime()));
    default: {
      // The JSON round trip of the other kinds: every number comes back as a float64.
      double d = v.IsUnsignedInteger() ? static_cast<double>(v.UnsignedValue()) : v.FloatValue();
      // For 0.1f the text is 0.1, and parsing it gives the double nearest to 0.1 instead of the
      // widened 0.10000000149.
      if (v.kind() == Kind::kFloat32 && std::isfinite(d)) {
        // float32 is written in its own shortest form and read back as that decimal number.
        d = std::strtod(text::FormatFloat32G(static_cast<float>(d)).c_str(), nullptr);
      }
      // NaN and infinity become an absent value. Inside a list or map only that element is lost,
      // whereas AppendJSON gives up on the whole value.
      if (!std::isfinite(d)) return Value();
      return Value::Float64(d);
    }
  }
}

}  // namespace kes::tramlet::entry

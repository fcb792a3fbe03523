/*
 * Reads, writes, compares and prints attribute values through handles that pair a record pointer
 * with a shared state. Setters assert that the state is writable, release the old content and then
 * put the new alternative into the record's variant; accessors for maps, lists and bytes hand out
 * further handles with the same state. The detail helpers work on bare records without a state
 * check and call each other for nested maps and lists: one group writes JSON, one compares and one
 * converts to plain values. FromRaw goes the other way and ends in the setters.
 */
#include "core/pdata/pcommon/value.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/base/text.h"
#include "core/pdata/internal/json/base64.h"
#include "core/pdata/pcommon/value_ops.h"

namespace kes::pcommon {

namespace pi = pdata::internal;
using pi::AnyValue;

// A number outside the enumeration matches no case and gives an empty text.
std::string_view String(ValueType t) {
  switch (t) {
    case ValueType::Empty: return "Empty";
    case ValueType::Str: return "Str";
    case ValueType::Int: return "Int";
    case ValueType::Double: return "Double";
    case ValueType::Bool: return "Bool";
    case ValueType::Map: return "Map";
    case ValueType::Slice: return "Slice";
    case ValueType::Bytes: return "Bytes";
  }
  return "";
}

bool operator==(const RawValue& a, const RawValue& b) {
  // Different alternatives are never equal, so an int64_t 1 differs from a double 1.0. The check
  // also guarantees that std::get below finds the type it asks for.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // std::any offers no comparison of its content, so such a value is unequal even to itself.
        if constexpr (std::is_same_v<T, std::any>) {
          return false;
        } else {
          return x == std::get<T>(b.variant());
        }
      },
      a.variant());
}

namespace detail {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are invalid). s is not empty.
size_t RuneLen(std::string_view s, uint32_t* rune) {
  const auto c0 = static_cast<unsigned char>(s[0]);
  // Tests that byte i exists and lies in [lo, hi], so a sequence cut off by the end of the text
  // fails without reading past it.
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    if (i >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    *rune = (uint32_t{c0} & 0x1F) << 6 | (static_cast<unsigned char>(s[1]) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte carries the special limits: after E0 it starts at A0 to bar overlong forms,
    // and after ED it ends at 9F to bar surrogates. As an example, E2 80 A8 passes and decodes to
    // 0x2000 + 0x28 = U+2028.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    *rune = (uint32_t{c0} & 0x0F) << 12 | (static_cast<unsigned char>(s[1]) & 0x3Fu) << 6 |
            (static_cast<unsigned char>(s[2]) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 the second byte starts at 90 to bar overlong forms, and after F4 it ends at 8F to
    // stay within U+10FFFF.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    *rune = 0x10000;  // only the BMP separators below matter
    return 4;
  }
  return 0;
}

// A JSON string: \" \\ \b \f \n \r \t, other control bytes as \u00xx, invalid UTF-8 bytes as
// \ufffd, U+2028 and U+2029 as \u2028 and \u2029; "<", ">" and "&" as they are unless html_escape.
void AppendJSONStringImpl(std::string& out, std::string_view s, bool html_escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes from start up to i are accepted but not yet written. Each escape first flushes that run
  // and then moves start past the escaped input, so plain text is copied in blocks.
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html_escape && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = RuneLen(s.substr(i), &rune);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      // Skips one byte only, so a broken sequence yields one replacement per bad byte: a lone E2
      // 80 at the end gives two.
      start = ++i;
      continue;
    }
    // These two separators are valid in JSON but were long illegal inside JavaScript string
    // literals, so they are written as escapes.
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // Other valid sequences stay in the pending run and are copied unchanged.
    i += n;
  }
  flush();
  out.push_back('"');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool html_escape) { AppendJSONStringImpl(out, s, html_escape); }

namespace {

void AppendBytesText(std::string& out, std::string_view bytes) { pdata::json::AppendBase64(out, bytes); }

// The demangled name of a type, for "<Invalid value type %T>".
std::string TypeName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so the pointer must release it with free. If
  // demangling fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace

// May return null even for a record whose alternative is a map, when there is no list object
// behind it; callers treat that as an empty map.
const std::vector<pi::KeyValue>* MapEntries(const AnyValue& v) {
  const pi::KeyValueList* l = v.GetKvlistValue();
  return l != nullptr ? &l->Values : nullptr;
}

const std::vector<AnyValue>* ListElements(const AnyValue& v) {
  const pi::ArrayValue* a = v.GetArrayValue();
  return a != nullptr ? &a->Values : nullptr;
}

// Text of a double for both plain printing and JSON. The names for NaN and the infinities serve
// plain printing, since AppendJSON turns such numbers down before calling this.
std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::string s = text::FormatFloatJSON(v);
  // A two-digit negative exponent loses its leading zero: 1e-07 -> 1e-7.
  const size_t n = s.size();
  // For 1e-07, n is 5, so positions 1 to 3 hold e, - and 0, and the 0 is erased. 1e-10 has a 1 in
  // that place and 1e-100 has no e at n - 4, so both stay as they are.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// Writes the entries in key order by sorting pointers, which leaves the records untouched. On
// false, out keeps the part written so far, and the caller has to discard it.
bool AppendJSONObject(std::string& out, const std::vector<pi::KeyValue>& kvs, bool html_escape) {
  std::vector<const pi::KeyValue*> sorted;
  sorted.reserve(kvs.size());
  for (const auto& e : kvs) sorted.push_back(&e);
  // The sort must be stable: it keeps equal keys in list order, so the last of a run is the latest
  // entry. Entries a=1, b=2, a=3 give {"a":3,"b":2}.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const pi::KeyValue* a, const pi::KeyValue* b) { return a->Key < b->Key; });
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Of equal keys the later entry wins, as in the plain map.
    if (i + 1 < sorted.size() && sorted[i + 1]->Key == sorted[i]->Key) continue;
    // The comma depends on what was written, not on i, because index 0 may have been skipped as a
    // duplicate.
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, sorted[i]->Key, html_escape);
    out.push_back(':');
    if (!AppendJSON(out, sorted[i]->Value, html_escape)) return false;
  }
  out.push_back('}');
  return true;
}

// Keeps list order and stops at the first element that has no JSON form, leaving partial text in
// out.
bool AppendJSONArray(std::string& out, const std::vector<AnyValue>& vs, bool html_escape) {
  out.push_back('[');
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!AppendJSON(out, vs[i], html_escape)) return false;
  }
  out.push_back(']');
  return true;
}

// Appends one value, recursing through the object and array writers. A false result means that a
// NaN or infinity was met somewhere below, and it passes up unchanged through every level.
bool AppendJSON(std::string& out, const AnyValue& v, bool html_escape) {
  switch (v.Value.index()) {
    case AnyValue::kValueStringValue:
      AppendJSONString(out, v.GetStringValue(), html_escape);
      return true;
    case AnyValue::kValueBoolValue:
      out += v.GetBoolValue() ? "true" : "false";
      return true;
    case AnyValue::kValueIntValue:
      fmt::format_to(std::back_inserter(out), "{}", v.GetIntValue());
      return true;
    case AnyValue::kValueDoubleValue: {
      const double d = v.GetDoubleValue();
      // JSON has no notation for NaN or infinity, so the whole text is given up.
      if (!std::isfinite(d)) return false;
      out += DoubleText(d);
      return true;
    }
    case AnyValue::kValueArrayValue: {
      const auto* vs = ListElements(v);
      if (vs == nullptr) {
        out += "[]";
        return true;
      }
      return AppendJSONArray(out, *vs, html_escape);
    }
    case AnyValue::kValueKvlistValue: {
      const auto* kvs = MapEntries(v);
      if (kvs == nullptr) {
        out += "{}";
        return true;
      }
      return AppendJSONObject(out, *kvs, html_escape);
    }
    // Bytes become base64 text, whose alphabet needs no escaping, so the quotes can be added
    // directly.
    case AnyValue::kValueBytesValue:
      out.push_back('"');
      AppendBytesText(out, v.GetBytesValue());
      out.push_back('"');
      return true;
    // Covers an unset value and also a string-table index, matching what TypeOf reports as Empty.
    default:
      out += "null";
      return true;
  }
}

ValueType TypeOf(const AnyValue& v) {
  switch (v.Value.index()) {
    case AnyValue::kValueStringValue: return ValueType::Str;
    case AnyValue::kValueBoolValue: return ValueType::Bool;
    case AnyValue::kValueIntValue: return ValueType::Int;
    case AnyValue::kValueDoubleValue: return ValueType::Double;
    case AnyValue::kValueArrayValue: return ValueType::Slice;
    case AnyValue::kValueKvlistValue: return ValueType::Map;
    case AnyValue::kValueBytesValue: return ValueType::Bytes;
    default: return ValueType::Empty;  // no case, or a string-table index
  }
}

// Values of different types are never equal, so Int 1 and Double 1.0 differ. Doubles use the
// ordinary ==, under which NaN is unequal to itself and 0.0 equals -0.0.
bool ValuesEqual(const AnyValue& a, const AnyValue& b) {
  const ValueType t = TypeOf(a);
  if (t != TypeOf(b)) return false;
  switch (t) {
    case ValueType::Empty: return true;
    case ValueType::Str: return a.GetStringValue() == b.GetStringValue();
    case ValueType::Int: return a.GetIntValue() == b.GetIntValue();
    case ValueType::Double: return a.GetDoubleValue() == b.GetDoubleValue();
    case ValueType::Bool: return a.GetBoolValue() == b.GetBoolValue();
    case ValueType::Bytes: return a.GetBytesValue() == b.GetBytesValue();
    case ValueType::Map: {
      // Stands in for a missing list object, so a map without one equals a map with no entries.
      static const std::vector<pi::KeyValue> kNone;
      const auto* x = MapEntries(a);
      const auto* y = MapEntries(b);
      return MapsEqual(x ? *x : kNone, y ? *y : kNone);
    }
    case ValueType::Slice: {
      static const std::vector<AnyValue> kNone;
      const auto* x = ListElements(a);
      const auto* y = ListElements(b);
      return ListsEqual(x ? *x : kNone, y ? *y : kNone);
    }
  }
  return false;
}

// The order of entries does not matter: a=1, b=2 equals b=2, a=1. Each entry is looked up by a
// linear search, so the cost grows with the square of the size.
bool MapsEqual(const std::vector<pi::KeyValue>& a, const std::vector<pi::KeyValue>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    auto it = std::find_if(b.begin(), b.end(), [&](const pi::KeyValue& o) { return o.Key == e.Key; });
    if (it == b.end() || !ValuesEqual(e.Value, it->Value)) return false;
  }
  return true;
}

bool ListsEqual(const std::vector<AnyValue>& a, const std::vector<AnyValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ValuesEqual(a[i], b[i])) return false;
  }
  return true;
}

// Builds a plain copy that shares nothing with the record; a map or list without an object behind
// it becomes an empty container.
RawValue ValueAsRaw(const AnyValue& v) {
  switch (v.Value.index()) {
    case AnyValue::kValueStringValue: return RawValue(v.GetStringValue());
    case AnyValue::kValueBoolValue: return RawValue(v.GetBoolValue());
    case AnyValue::kValueIntValue: return RawValue(v.GetIntValue());
    case AnyValue::kValueDoubleValue: return RawValue(v.GetDoubleValue());
    case AnyValue::kValueArrayValue: {
      const auto* vs = ListElements(v);
      return RawValue(vs != nullptr ? ListAsRaw(*vs) : RawSlice());
    }
    case AnyValue::kValueKvlistValue: {
      const auto* kvs = MapEntries(v);
      return RawValue(kvs != nullptr ? MapAsRaw(*kvs) : RawMap());
    }
    case AnyValue::kValueBytesValue: {
      std::string_view b = v.GetBytesValue();
      return RawValue(RawBytes(b.begin(), b.end()));
    }
    default: return RawValue();
  }
}

RawMap MapAsRaw(const std::vector<pi::KeyValue>& kvs) {
  RawMap out;
  // A later entry overwrites an earlier one with the same key, which is the rule the JSON writer
  // follows too.
  for (const auto& e : kvs) out.insert_or_assign(e.Key, ValueAsRaw(e.Value));
  return out;
}

RawSlice ListAsRaw(const std::vector<AnyValue>& vs) {
  RawSlice out;
  out.reserve(vs.size());
  for (const auto& e : vs) out.push_back(ValueAsRaw(e));
  return out;
}

}  // namespace detail

// A handle without a record reports Empty, so callers can ask for the type before anything else.
ValueType Value::Type() const { return orig_ != nullptr ? detail::TypeOf(*orig_) : ValueType::Empty; }

// Without map entries to point at, the result is a default handle bound to no record and no state.
// The returned handle carries this value's state, so a read-only mark holds for nested data as
// well.
Map Value::Map() const {
  pi::KeyValueList* l = orig_ != nullptr ? orig_->GetKvlistValue() : nullptr;
  return l != nullptr ? pcommon::Map(&l->Values, state_) : pcommon::Map();
}

Slice Value::Slice() const {
  pi::ArrayValue* a = orig_ != nullptr ? orig_->GetArrayValue() : nullptr;
  return a != nullptr ? pcommon::Slice(&a->Values, state_) : pcommon::Slice();
}

// The index is tested first because std::get throws on the wrong alternative. The handle points
// into the variant itself, so setting this value to something else makes it dangle.
ByteSlice Value::Bytes() const {
  if (orig_ == nullptr || orig_->Value.index() != AnyValue::kValueBytesValue) return ByteSlice();
  return ByteSlice(&std::get<AnyValue::kValueBytesValue>(orig_->Value), state_);
}

// The setters share one order: assert the state, release the old content, then store the new
// alternative. Unlike the readers they do not test for null, so the handle must be bound to a
// record. Handles taken earlier from this value's map, list or bytes must not be used afterwards.
void Value::SetStr(std::string_view v) const {
  state_->AssertMutable();
  std::string s(v);  // before the release: v may view this value's own text
  pi::DeleteAnyValue(orig_, false);
  orig_->Value.emplace<AnyValue::kValueStringValue>(std::move(s));
}

void Value::SetInt(int64_t v) const {
  state_->AssertMutable();
  pi::DeleteAnyValue(orig_, false);
  orig_->Value.emplace<AnyValue::kValueIntValue>(v);
}

void Value::SetDouble(double v) const {
  state_->AssertMutable();
  pi::DeleteAnyValue(orig_, false);
  orig_->Value.emplace<AnyValue::kValueDoubleValue>(v);
}

void Value::SetBool(bool v) const {
  state_->AssertMutable();
  pi::DeleteAnyValue(orig_, false);
  orig_->Value.emplace<AnyValue::kValueBoolValue>(v);
}

ByteSlice Value::SetEmptyBytes() const {
  state_->AssertMutable();
  pi::DeleteAnyValue(orig_, false);
  return ByteSlice(&orig_->Value.emplace<AnyValue::kValueBytesValue>(), state_);
}

// Replaces even an existing map with a new, empty one. The returned handle points at the entries
// of the list object that the record now holds, so filling it fills this value.
Map Value::SetEmptyMap() const {
  state_->AssertMutable();
  pi::DeleteAnyValue(orig_, false);
  auto& l = orig_->Value.emplace<AnyValue::kValueKvlistValue>(pi::NewKeyValueList());
  return pcommon::Map(&l->Values, state_);
}

// As with the map setter, the old content goes first and the returned handle writes straight into
// the new list.
Slice Value::SetEmptySlice() const {
  state_->AssertMutable();
  pi::DeleteAnyValue(orig_, false);
  auto& a = orig_->Value.emplace<AnyValue::kValueArrayValue>(pi::NewArrayValue());
  return pcommon::Slice(&a->Values, state_);
}

void Value::MoveTo(Value dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Moving a value onto itself must stop here, or the reset below would erase it.
  if (orig_ == dest.orig_) return;
  dest.orig_->Value = std::move(orig_->Value);
  // A moved-from variant keeps its alternative, so without this reset the source would still
  // report its old type.
  orig_->Value.emplace<0>();
}

// Asserts only the target's state, so a read-only value can be copied from.
void Value::CopyTo(Value dest) const {
  dest.state_->AssertMutable();
  pi::CopyAnyValue(dest.orig_, orig_);
}

// A string comes back bare, whereas strings inside a map or list are quoted as JSON. Bytes give
// base64 without quotes.
std::string Value::AsString() const {
  switch (Type()) {
    case ValueType::Empty: return std::string();
    case ValueType::Str: return std::string(Str());
    case ValueType::Int: return fmt::format("{}", Int());
    case ValueType::Double: return detail::DoubleText(Double());
    case ValueType::Bool: return Bool() ? "true" : "false";
    case ValueType::Map:
    case ValueType::Slice: {
      std::string out;
      // One NaN or infinity anywhere inside makes the whole result empty, so a list of 1 and NaN
      // gives an empty text, while a NaN on its own prints as "NaN".
      if (!detail::AppendJSON(out, *orig_)) return std::string();
      return out;
    }
    case ValueType::Bytes: {
      std::string out;
      detail::AppendBytesText(out, orig_->GetBytesValue());
      return out;
    }
  }
  return std::string();
}

RawValue Value::AsRaw() const { return orig_ != nullptr ? detail::ValueAsRaw(*orig_) : RawValue(); }

// Picks the setter by the alternative that the plain value holds. Containers are first replaced by
// empty ones and then filled recursively, so an error from deep inside can come back with the
// convertible elements of a list already stored.
Error Value::FromRaw(const RawValue& raw) const {
  state_->AssertMutable();
  return std::visit(
      [this](const auto& x) -> Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          orig_->Value.emplace<0>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          SetStr(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          SetInt(x);
        } else if constexpr (std::is_same_v<T, double>) {
          SetDouble(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          SetBool(x);
        } else if constexpr (std::is_same_v<T, RawBytes>) {
          SetEmptyBytes().FromRaw(x);
        } else if constexpr (std::is_same_v<T, RawMap>) {
          return SetEmptyMap().FromRaw(x);
        } else if constexpr (std::is_same_v<T, RawSlice>) {
          return SetEmptySlice().FromRaw(x);
        } else {
          static_assert(std::is_same_v<T, std::any>);
          // Reports the type without touching the record. In Slice::FromRaw the record is a new
          // element, which is why a failed one ends up empty.
          return NewError("<Invalid value type " + detail::TypeName(x.type()) + ">");
        }
        return Error();
      },
      raw.variant());
}

bool Value::Equal(Value other) const {
  // Takes the place of a missing record, so an unbound handle equals an empty value and another
  // unbound handle.
  static const AnyValue kEmpty;
  return detail::ValuesEqual(orig_ != nullptr ? *orig_ : kEmpty, other.orig_ != nullptr ? *other.orig_ : kEmpty);
}

// The functions from here on return a value together with its own state. Those with content fill
// it through the ordinary setters, which pass the check because the new state is writable.
OwnedValue NewValueEmpty() { return OwnedValue(); }

OwnedValue NewValueStr(std::string_view v) {
  OwnedValue o;
  o.SetStr(v);
  return o;
}

OwnedValue NewValueInt(int64_t v) {
  OwnedValue o;
  o.SetInt(v);
  return o;
}

OwnedValue NewValueDouble(double v) {
  OwnedValue o;
  o.SetDouble(v);
  return o;
}

OwnedValue NewValueBool(bool v) {
  OwnedValue o;
  o.SetBool(v);
  return o;
}

OwnedValue NewValueSlice() {
  OwnedValue o;
  // The returned list handle is not needed here; callers reach the list through Slice() on the
  // result.
  o.SetEmptySlice();
  return o;
}

}  // namespace kes::pcommon

// Attribute values: the Value handle over one AnyValue record, its kinds, and plain values.
#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/pdata/internal/proto/proto.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/state.h"
#include "core/pdata/internal/wrappers.h"
#include "core/pdata/pcommon/primitive_slices.h"

namespace kes::pcommon {

// How deeply maps and lists may nest inside one attribute value so that every message holding it
// still decodes (a scalar nests 0 levels, a map or list one more than its deepest element). The
// decoders stop at proto::kMaxNestingDepth nested records; the deepest place of an attribute value
// is an exemplar's filtered attribute inside a queued metrics request (request, data, resource,
// scope, metric, series, data point, exemplar, key-value: the value record at depth 9), and every
// level of a map costs three records (value, key-value list, key-value), of a list two. Values
// nested deeper would make a whole export fail to decode downstream.
inline constexpr int kDeepestAttributeValueRecord = 9;
inline constexpr int kMaxValueNestingDepth = (pdata::proto::kMaxNestingDepth - 1 - kDeepestAttributeValueRecord) / 3;

class Map;
class Slice;

// The kind of a value.
enum class ValueType : int32_t {
  Empty = 0,
  Str = 1,
  Int = 2,
  Double = 3,
  Bool = 4,
  Map = 5,
  Slice = 6,
  Bytes = 7,
};

// "Empty", "Str", "Int", "Double", "Bool", "Map", "Slice", "Bytes"; the empty text otherwise.
std::string_view String(ValueType t);

class RawValue;
using RawMap = std::map<std::string, RawValue, std::less<>>;
using RawSlice = std::vector<RawValue>;
using RawBytes = std::vector<uint8_t>;

// A plain value, the result of AsRaw and the argument of FromRaw: a std::variant of
//   std::monostate (nothing), std::string (text), int64_t, double, bool, RawBytes (byte string),
//   RawMap (text keys in ascending order), RawSlice (list), and
//   std::any: a value of any other type, which FromRaw refuses with "<Invalid value type T>".
// Use it like the variant it is (std::get, std::holds_alternative, std::visit). The constructors
// take the other widths too: every integer type (signed ones sign-extended, unsigned ones
// zero-extended, uint64_t keeping its 64 bits, so values above INT64_MAX turn negative) becomes
// int64_t and float becomes double. A value of another type must be wrapped in std::any
// explicitly: RawValue(std::any(x)).
class RawValue
    : public std::variant<std::monostate, std::string, int64_t, double, bool, RawBytes, RawMap, RawSlice, std::any> {
 public:
  using Base = std::variant<std::monostate, std::string, int64_t, double, bool, RawBytes, RawMap, RawSlice, std::any>;

  RawValue() = default;
  RawValue(std::nullptr_t) {}                                            // NOLINT: implicit by design
  RawValue(std::string s) : Base(std::in_place_type<std::string>, std::move(s)) {}  // NOLINT
  RawValue(std::string_view s) : Base(std::in_place_type<std::string>, s) {}        // NOLINT
  RawValue(const char* s) : Base(std::in_place_type<std::string>, s) {}             // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, wchar_t> &&
             !std::same_as<I, char8_t> && !std::same_as<I, char16_t> && !std::same_as<I, char32_t>)
  RawValue(I i) : Base(std::in_place_type<int64_t>, static_cast<int64_t>(i)) {}  // NOLINT
  RawValue(double d) : Base(std::in_place_type<double>, d) {}                      // NOLINT
  RawValue(float f) : Base(std::in_place_type<double>, static_cast<double>(f)) {}  // NOLINT
  RawValue(bool b) : Base(std::in_place_type<bool>, b) {}                          // NOLINT
  RawValue(RawBytes b) : Base(std::in_place_type<RawBytes>, std::move(b)) {}       // NOLINT
  RawValue(RawMap m) : Base(std::in_place_type<RawMap>, std::move(m)) {}           // NOLINT
  RawValue(RawSlice s) : Base(std::in_place_type<RawSlice>, std::move(s)) {}       // NOLINT
  template <typename A>
    requires std::same_as<std::remove_cvref_t<A>, std::any>
  explicit RawValue(A&& a) : Base(std::in_place_type<std::any>, std::forward<A>(a)) {}

  const Base& variant() const { return *this; }

  // Deep equality: same alternative and equal content; doubles compare numerically (NaN differs
  // from everything), and values of other types (std::any) are never equal.
  friend bool operator==(const RawValue& a, const RawValue& b);
};

// A view of one attribute value inside some tree, or a standalone one (NewValueStr, ...).
// Getters check nothing; every change first checks that the tree is writable. A Value taken from a
// list is valid until that list changes; see Map and Slice.
class Value {
 public:
  Value() = default;
  Value(pdata::internal::AnyValue* orig, pdata::internal::State* state) : orig_(orig), state_(state) {}

  // The kind held. A string-table index (profiles only) reads as Empty.
  ValueType Type() const;

  // The held scalar, or the empty text, 0, 0.0 or false when the value holds another kind.
  std::string_view Str() const { return orig_ != nullptr ? orig_->GetStringValue() : std::string_view(); }
  int64_t Int() const { return orig_ != nullptr ? orig_->GetIntValue() : 0; }
  double Double() const { return orig_ != nullptr ? orig_->GetDoubleValue() : 0.0; }
  bool Bool() const { return orig_ != nullptr && orig_->GetBoolValue(); }

  // The held map, list or bytes, sharing this State; an unset handle (both pointers null) for any
  // other kind, which must not be used. Test Type() first.
  pcommon::Map Map() const;
  pcommon::Slice Slice() const;
  ByteSlice Bytes() const;

  // Release the previous content (its records go back to their pools when pooling is on), then
  // hold the new scalar.
  void SetStr(std::string_view v) const;
  void SetInt(int64_t v) const;
  void SetDouble(double v) const;
  void SetBool(bool v) const;

  // Release the previous content, then hold new empty bytes, map or list, and return its handle.
  ByteSlice SetEmptyBytes() const;
  pcommon::Map SetEmptyMap() const;
  pcommon::Slice SetEmptySlice() const;

  // dest takes over this content (its own is dropped) and this value becomes empty; nothing
  // happens when both are the same record. Both must be writable.
  void MoveTo(Value dest) const;
  // dest becomes a deep copy of this value; only dest must be writable.
  void CopyTo(Value dest) const;

  // The text form: the text itself, decimal integers, "true"/"false", the shortest double text
  // ("NaN", "Infinity", "-Infinity", 1e-7, 1e+21), padded base64 for bytes, and one-line JSON for
  // maps (keys sorted) and lists; a map or list holding a NaN or infinite double gives "".
  std::string AsString() const;

  // The plain value: nothing, text, int64_t, double, bool, a copy of the bytes, RawMap, RawSlice.
  RawValue AsRaw() const;

  // Sets the value from a plain value. A value of another type (std::any) leaves this value as it
  // was and returns "<Invalid value type T>"; a map or list converts every element it can and
  // returns the failures joined by "; ". Checks writability first, for every kind.
  Error FromRaw(const RawValue& raw) const;

  // Same kind and equal content: texts and bytes byte for byte, doubles numerically (NaN differs
  // from itself, 0 equals -0), maps whatever their order, lists in order.
  bool Equal(Value other) const;

  pdata::internal::AnyValue* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  pdata::internal::AnyValue* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

// A standalone value with a record and a State of its own; keep it in an `auto` variable. A plain
// Value copied out of it is a view that must not outlive it.
using OwnedValue = pdata::internal::Owned<Value, pdata::internal::AnyValue>;

OwnedValue NewValueEmpty();
OwnedValue NewValueStr(std::string_view v);
OwnedValue NewValueInt(int64_t v);
OwnedValue NewValueDouble(double v);
OwnedValue NewValueBool(bool v);
// A value holding a new empty list.
OwnedValue NewValueSlice();

}  // namespace kes::pcommon

// Map and Slice complete the handles that Value hands out.
#include "core/pdata/pcommon/map.h"    // IWYU pragma: export
#include "core/pdata/pcommon/slice.h"  // IWYU pragma: export

// Value access shared by every KTL path context: whole attribute maps, reads and writes through
// chains of keys into nested maps and lists, the conversion of a language value into an attribute
// value, the strict type check of typed setters, whole data-model list replacement and the typed
// numeric lists.
//
// Nothing here holds state. The transform context is only used to evaluate expression keys; the
// functions take it untyped (ktl::Handle(record)), so they are compiled once for every context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/internal/ktlcommon/value.h"
#include "collection/pkg/ktl/paths.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/ids.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/primitive_slices.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"

namespace kes::ctxutil {

using ktlcommon::Value;
using TCtx = ktl::dyn::TCtx;
using Keys = std::span<const ktl::dyn::KeyPtr>;

// The most elements a keyed write creates when it pads an empty value into a list: the index may
// come from telemetry. A write with a larger index fails and changes nothing.
inline constexpr int64_t kMaxPaddedListLen = 10000;

// ---------------------------------------------------------------------------------------------
// Values of data-model types (identifiers, records, lists) inside the language's dynamic value.
//
// A type T becomes a value kind by a specialisation of ObjectType<T> in the one package that owns
// the type's paths (identifiers here, the span status in ctxspan, data points in ctxdatapoint):
//   template <> struct ObjectType<pcommon::TraceID> {
//     static constexpr std::string_view kName = "pcommon.TraceID";   // %T
//     static std::string Format(const pcommon::TraceID& id);         // %v (optional)
//   };
// NewObject(t) wraps a T; ExpectType<T> and ObjectAs<T> take it out again.
template <class T>
struct ObjectType;

template <class T>
concept HasObjectType = requires { ObjectType<T>::kName; };

// The usual specialisation, a name only:
//   template <> struct ObjectType<pmetric::ExemplarSlice> : NamedObject<"pmetric.ExemplarSlice"> {};
template <size_t N>
struct ObjectName {
  constexpr ObjectName(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};
template <ObjectName Name>
struct NamedObject {
  static constexpr std::string_view kName{Name.text, sizeof(Name.text) - 1};
};

template <class T>
class TypedObject final : public ktlcommon::Object {
 public:
  explicit TypedObject(T v) : value_(std::move(v)) {}
  std::string_view TypeName() const override { return ObjectType<T>::kName; }
  std::string Format() const override {
    if constexpr (requires(const T& t) { ObjectType<T>::Format(t); }) {
      return ObjectType<T>::Format(value_);
    } else {
      return std::string(ObjectType<T>::kName);
    }
  }
  bool Equal(const ktlcommon::Object& other) const override {
    if constexpr (std::equality_comparable<T>) {
      const auto* o = dynamic_cast<const TypedObject<T>*>(&other);
      return o != nullptr && o->value_ == value_;
    } else {
      return &other == this;
    }
  }
  const T& value() const { return value_; }

 private:
  T value_;
};

template <HasObjectType T>
Value NewObject(T v) {
  return Value::Obj(std::make_shared<const TypedObject<T>>(std::move(v)));
}

// The T held by an object value, or null.
template <HasObjectType T>
const T* ObjectAs(const Value& v) {
  if (v.kind() != ktlcommon::Kind::kObject) return nullptr;
  const auto* o = dynamic_cast<const TypedObject<T>*>(v.AsObject());
  return o != nullptr ? &o->value() : nullptr;
}

template <>
struct ObjectType<pcommon::TraceID> {
  static constexpr std::string_view kName = "pcommon.TraceID";
  static std::string Format(const pcommon::TraceID& id) { return id.Hex(); }
};
template <>
struct ObjectType<pcommon::SpanID> {
  static constexpr std::string_view kName = "pcommon.SpanID";
  static std::string Format(const pcommon::SpanID& id) { return id.Hex(); }
};
template <>
struct ObjectType<pdata::internal::ProfileID> {
  static constexpr std::string_view kName = "pprofile.ProfileID";
  static std::string Format(const pdata::internal::ProfileID& id) { return id.Hex(); }
};

// A byte list as ExpectType<Bytes> hands it out (a view into the checked value).
struct Bytes {
  std::string_view data;
};

// ---------------------------------------------------------------------------------------------
// ExpectType: the strict check of every typed setter. No value fails with "setting a value to nil
// is not supported"; a value of exactly type T is returned; anything else fails with
// "expects <T> but got <type of the value>" (%T names). No conversion: an int is not a double and
// a Map is not a plain map. Supported T: std::string and std::string_view ("string", the view
// pointing into the value), int64_t, double, bool, Bytes ("[]uint8"), ktlcommon::Time
// ("time.Time") and every type with an ObjectType.
namespace internal {
template <class T>
struct ScalarType;
template <>
struct ScalarType<std::string> {
  static constexpr std::string_view kName = "string";
  static constexpr ktlcommon::Kind kKind = ktlcommon::Kind::kString;
  static std::string From(const Value& v) { return std::string(v.AsString()); }
};
template <>
struct ScalarType<std::string_view> {
  static constexpr std::string_view kName = "string";
  static constexpr ktlcommon::Kind kKind = ktlcommon::Kind::kString;
  static std::string_view From(const Value& v) { return v.AsString(); }
};
template <>
struct ScalarType<int64_t> {
  static constexpr std::string_view kName = "int64";
  static constexpr ktlcommon::Kind kKind = ktlcommon::Kind::kInt;
  static int64_t From(const Value& v) { return v.AsInt(); }
};
template <>
struct ScalarType<double> {
  static constexpr std::string_view kName = "float64";
  static constexpr ktlcommon::Kind kKind = ktlcommon::Kind::kFloat;
  static double From(const Value& v) { return v.AsFloat(); }
};
template <>
struct ScalarType<bool> {
  static constexpr std::string_view kName = "bool";
  static constexpr ktlcommon::Kind kKind = ktlcommon::Kind::kBool;
  static bool From(const Value& v) { return v.AsBool(); }
};
template <>
struct ScalarType<Bytes> {
  static constexpr std::string_view kName = "[]uint8";
  static constexpr ktlcommon::Kind kKind = ktlcommon::Kind::kBytes;
  static Bytes From(const Value& v) { return Bytes{v.AsBytes()}; }
};
template <>
struct ScalarType<ktlcommon::Time> {
  static constexpr std::string_view kName = "time.Time";
  static constexpr ktlcommon::Kind kKind = ktlcommon::Kind::kTime;
  static ktlcommon::Time From(const Value& v) { return v.AsTime(); }
};

Error ErrNilNotSupported();
Error ExpectsError(std::string_view expected, const Value& got);
}  // namespace internal

template <class T>
Result<T> ExpectType(const Value& v) {
  if (v.IsNil()) return internal::ErrNilNotSupported();
  if constexpr (HasObjectType<T>) {
    if (const T* t = ObjectAs<T>(v)) return *t;
    return internal::ExpectsError(ObjectType<T>::kName, v);
  } else {
    using S = internal::ScalarType<T>;
    if (v.kind() == S::kKind) return S::From(v);
    return internal::ExpectsError(S::kName, v);
  }
}

// The %T name of T as ExpectType prints it.
template <class T>
constexpr std::string_view TypeNameOf() {
  if constexpr (HasObjectType<T>) {
    return ObjectType<T>::kName;
  } else {
    return internal::ScalarType<T>::kName;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole maps and single values.

// Replaces the target's entries: no value empties it, a Map is copied in, a plain map converted
// (the conversion's error is returned; failing entries stay empty); anything else fails with
// "unsupported type provided for setting a pcommon.Map: <type>" and changes nothing.
Error SetMap(pcommon::Map target, const Value& v);

// A map for a value: a new empty map for no value, a Map itself (a live view), a new map
// converted from a plain map; anything else fails with "failed to convert type <type> into
// pcommon.Map". The result keeps a new map alive.
Result<Value> GetMap(const Value& v);

// Replaces the target's content by the value's conversion (texts, booleans, integers, doubles,
// byte lists, typed and plain lists, Slices, Maps, plain maps, no value). Another kind fails with
// "unsupported type <type> for set operation; current value type is <ValueType>" and changes
// nothing; a plain list converts every item it can and returns the last item's failure.
Error SetValue(pcommon::Value target, const Value& v);

// ---------------------------------------------------------------------------------------------
// Keys.

// The text of a key and what keeps it alive (a computed key's value).
struct KeyText {
  std::string_view text;
  Value keep;
};

// The key's expression evaluated as exactly an int64 or a text: "invalid key type" for a key
// without an expression, the getter's error unchanged, "could not resolve key for map/slice,
// expecting '<int64|string>' but got '<type>'" for a value of another type.
Result<int64_t> FetchIntFromExpression(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key);
Result<KeyText> FetchStringFromExpression(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key);

// A map key: the literal string, else the expression's text ("unable to resolve a string index
// in map: <cause>").
Result<KeyText> GetMapKeyName(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key);

// A list index: the literal integer, else the expression's int ("unable to resolve an integer
// index in slice: <cause>").
Result<int64_t> GetIntIndex(const Context& ctx, TCtx tctx, const ktl::dyn::Key& key);

// The first key as a list index within [0, length): else "index <n> out of bounds".
Result<int64_t> GetSliceIndexFromKeys(const Context& ctx, TCtx tctx, int64_t length, Keys keys);

// ---------------------------------------------------------------------------------------------
// Reading and writing through keys.

// The value under the keys (nil when a map has no entry on the way): "cannot get map value
// without keys"; the first key's failure as "cannot get map value: <cause>"; nested failures
// "index <n> out of bounds", "type <ValueType> does not support string indexing".
Result<Value> GetMapValue(const Context& ctx, TCtx tctx, pcommon::Map m, Keys keys);
// The same for a list ("cannot get slice value without key", "index <n> out of bounds").
Result<Value> GetSliceValue(const Context& ctx, TCtx tctx, pcommon::Slice s, Keys keys);
// Walks the keys from a value (none: the value itself) and converts what it reaches.
Result<Value> GetIndexableValue(const Context& ctx, TCtx tctx, pcommon::Value v, Keys keys);

// Writes the value under the keys, creating missing map entries (the first key's entry before
// the rest is resolved) and padding an empty value into a map or a list; lists are never
// extended. What earlier steps created stays when a later one fails.
Error SetMapValue(const Context& ctx, TCtx tctx, pcommon::Map m, Keys keys, const Value& v);
Error SetSliceValue(const Context& ctx, TCtx tctx, pcommon::Slice s, Keys keys, const Value& v);
Error SetIndexableValue(const Context& ctx, TCtx tctx, pcommon::Value target, const Value& v, Keys keys);

// ---------------------------------------------------------------------------------------------
// Whole data-model lists.

// Replaces dest by a deep copy of the given list T (held as an object value), or empties it for no
// value (make_empty gives a new empty list, which is copied over dest); another type fails as
// ExpectType does and changes nothing. Copying a list onto itself changes nothing.
template <HasObjectType T, class MakeEmpty>
Error SetPSliceValue(T dest, MakeEmpty make_empty, const Value& v) {
  if (v.IsNil()) {
    auto empty = make_empty();
    T(empty).CopyTo(dest);
    return Error();
  }
  auto list = ExpectType<T>(v);
  if (!list.ok()) return list.error();
  list->CopyTo(dest);
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Typed numeric lists (bucket counts, explicit bounds, attribute indices). The whole new content
// is built first and stored in one step: a failure changes nothing.

// For T = uint64_t (UInt64Slice) and int32_t (Int32Slice): accepts no value (empties), the same
// list type held as an object (copied), a typed list of int64 or of T, a plain list of ints and a
// Slice of Int values; every int is stored as T's low bits.
template <class S>
concept CommonTypedSlice = requires(const S& s) {
  typename S::Element;
  s.AsRaw();
  s.Len();
};

namespace internal {
// The new content of an integer list of elem_name ("uint64", "int32"), or the failure.
Result<std::vector<int64_t>> IntSliceContent(const Value& v, std::string_view elem_name);
Result<std::vector<double>> FloatSliceContent(const Value& v);
}  // namespace internal

template <class T>
constexpr std::string_view ElemName() {
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, double>) return "float64";
}

template <CommonTypedSlice S>
Error SetCommonIntSliceValues(S dest, const Value& v) {
  using T = typename S::Element;
  static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, int32_t>);
  if constexpr (HasObjectType<S>) {
    if (const S* src = ObjectAs<S>(v)) {
      const std::vector<T> raw = src->AsRaw();
      dest.FromRaw(raw);
      return Error();
    }
  }
  auto content = internal::IntSliceContent(v, ElemName<T>());
  if (!content.ok()) return content.error();
  std::vector<T> out;
  out.reserve(content->size());
  for (int64_t i : *content) out.push_back(static_cast<T>(i));
  dest.FromRaw(out);
  return Error();
}

// For T = double (Float64Slice): no value, the same list type as an object, a typed list of
// float64, a plain list of doubles and a Slice of Double values; integers are not converted.
template <CommonTypedSlice S>
Error SetCommonTypedSliceValues(S dest, const Value& v) {
  static_assert(std::is_same_v<typename S::Element, double>);
  if constexpr (HasObjectType<S>) {
    if (const S* src = ObjectAs<S>(v)) {
      const std::vector<double> raw = src->AsRaw();
      dest.FromRaw(raw);
      return Error();
    }
  }
  auto content = internal::FloatSliceContent(v);
  if (!content.ok()) return content.error();
  dest.FromRaw(*content);
  return Error();
}

// The elements widened to int64 with their sign, as a new typed list value.
template <CommonTypedSlice S>
Value GetCommonIntSliceValues(S s) {
  auto l = std::make_shared<ktlcommon::TypedList>();
  l->elem = ktlcommon::ElemKind::kInt64;
  l->ints.reserve(static_cast<size_t>(s.Len()));
  for (int64_t i = 0; i < s.Len(); ++i) l->ints.push_back(static_cast<int64_t>(s.At(i)));
  return Value::Typed(std::move(l));
}

}  // namespace kes::ctxutil

// The contracts through which configuration types take part in decoding, encoding and validation,
// and the type traits the three walks share.
#pragma once

#include <chrono>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/base/error.h"
#include "core/confmap/value.h"

namespace kes::confmap {

class Conf;
class ScalarValue;

// Options of one field in a Visit key list: v("keepalive", keepalive, kOmitEmpty).
enum FieldOption : unsigned {
  kNoFieldOptions = 0,
  // Leave the field out of an encoded configuration while it holds its zero value.
  kOmitEmpty = 1,
};

namespace internal {

// A visitor with the shape every Visit method is written against; used to detect records.
struct ProbeVisitor {
  template <class F>
  void operator()(std::string_view, F&, unsigned = 0) {}
  template <class F>
  void Squash(std::string_view, F&) {}
  template <class F>
  void Remain(std::string_view, F&) {}
};

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};

template <class T>
struct IsDurationT : std::false_type {};
template <class R, class P>
struct IsDurationT<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsStdMapT : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMapT<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsStdVectorT : std::false_type {};
template <class E, class A>
struct IsStdVectorT<std::vector<E, A>> : std::true_type {};

template <class T>
struct StripOptionalT {
  using type = T;
};
template <class T>
struct StripOptionalT<std::optional<T>> : StripOptionalT<T> {};

std::string Demangle(const char* mangled);

}  // namespace internal

// A configuration record: lists its keys once in a Visit method,
//   template <class V> void Visit(V& v) { v("endpoint", endpoint); v.Squash("clientconfig", client); }
template <class T>
concept Record = std::is_class_v<T> && requires(T& t, internal::ProbeVisitor& v) { t.Visit(v); };

// Decodes itself from the tree of a map (or a null tree): Error Unmarshal(Conf&).
template <class T>
concept Unmarshaler = requires(T& t, Conf& c) {
  { t.Unmarshal(c) } -> std::same_as<Error>;
};
// Decodes itself from a single value that is not a non-null map, or declines with
// ErrScalarNotApplicable(): Error UnmarshalScalar(const ScalarValue&).
template <class T>
concept ScalarUnmarshaler = requires(T& t, const ScalarValue& s) {
  { t.UnmarshalScalar(s) } -> std::same_as<Error>;
};
// Writes itself into a tree: Error Marshal(Conf&) const.
template <class T>
concept Marshaler = requires(const T& t, Conf& c) {
  { t.Marshal(c) } -> std::same_as<Error>;
};
// Writes itself as a scalar value, or declines with ErrScalarNotApplicable():
// Error MarshalScalar(ScalarValue&) const.
template <class T>
concept ScalarMarshaler = requires(const T& t, ScalarValue& s) {
  { t.MarshalScalar(s) } -> std::same_as<Error>;
};
// Parses itself from text: Error UnmarshalText(std::string_view).
template <class T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
};
// Has a text form: std::string MarshalText() const.
template <class T>
concept TextMarshaler = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
};
// Checks itself: Error Validate() const.
template <class T>
concept Validator = requires(const T& t) {
  { t.Validate() } -> std::same_as<Error>;
};
// Tells whether it holds its zero value (for kOmitEmpty): bool IsZero() const.
template <class T>
concept HasIsZero = requires(const T& t) {
  { t.IsZero() } -> std::same_as<bool>;
};
// A text type of its own (a named string): declares static constexpr bool kTextKind = true, gives
// its underlying text with RawText() and parses with UnmarshalText. Such fields take the source
// text of a whole-value reference, and are written as MarshalText() when they have it, else as
// RawText().
template <class T>
concept CustomTextKind = requires(const T& t) {
  requires T::kTextKind;
  { t.RawText() } -> std::convertible_to<std::string_view>;
} && TextUnmarshaler<T>;
template <class T>
concept TextKind = std::same_as<T, std::string> || CustomTextKind<T>;

template <class T>
inline constexpr bool kIsOptional = internal::IsOptionalT<T>::value;
template <class T>
inline constexpr bool kIsDuration = internal::IsDurationT<T>::value;
template <class T>
inline constexpr bool kIsMap = internal::IsStdMapT<T>::value;
// std::vector<E> or a type derived from it (such as a list type with methods of its own).
template <class T>
concept ListType = requires { typename T::value_type; } &&
                   std::derived_from<T, std::vector<typename T::value_type>>;
template <class T>
using StripOptional = typename internal::StripOptionalT<T>::type;

// The name of T as messages print it: string, bool, int32, uint64, float64, duration, *T, []T,
// map[K]V, and the C++ name (without "kes::") for other types.
template <class T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (kIsDuration<T>) {
    return "duration";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "any";
  } else if constexpr (kIsOptional<T>) {
    return "*" + TypeNameOf<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[" + TypeNameOf<typename T::key_type>() + "]" + TypeNameOf<typename T::mapped_type>();
  } else if constexpr (internal::IsStdVectorT<T>::value) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else {
    return internal::Demangle(typeid(T).name());
  }
}

}  // namespace kes::confmap

// Typed API records list their JSON fields once, in a Visit method (as configuration records
// do); FromJSON and ToJSON walk that list. Fields: strings, booleans, integers, floating point,
// string maps, vectors, optionals and nested records. Unknown JSON fields are ignored (the API
// grows); a field of the wrong JSON type is an error naming its path. Empty values are left out
// of ToJSON's output.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/result.h"

namespace kes::k8sclient::api {

namespace internal {

// These traits pick the branch in Decode and Encode at compile time; a type that matches none of
// them is treated as a record and needs a Visit method.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// The comparator is left open so that maps with std::less<> match too. A map whose key is not
// std::string is taken for a record and does not compile.
template <class V, class C>
struct IsMap<std::map<std::string, V, C>> : std::true_type {};

template <class T>
Error Decode(const nlohmann::json& j, T& out, const std::string& path);

class Decoder {
 public:
  Decoder(const nlohmann::json& j, std::string path) : j_(j), path_(std::move(path)) {}
  template <class T>
  void operator()(const char* key, T& field) {
    // The first error stays: later fields are skipped, so the error reported is the first in Visit
    // order, not in JSON order.
    if (err_) return;
    auto it = j_.find(key);
    // A missing or null field keeps the value it had, so an optional stays unset. Null array
    // elements and map values do not pass here and fail in Decode as a wrong type.
    if (it == j_.end() || it->is_null()) return;
    err_ = Decode(*it, field, path_.empty() ? key : path_ + "." + key);
  }
  Error err_;

 private:
  const nlohmann::json& j_;
  std::string path_;
};

template <class T>
Error Decode(const nlohmann::json& j, T& out, const std::string& path) {
  auto wrong = [&](const char* want) { return Errorf("{}: expected {}, got {}", path, want, j.type_name()); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return wrong("string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    // This branch must come before the integral one: bool is an integral type too and would be
    // read as an integer there.
    if (!j.is_boolean()) return wrong("boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // A number written with a fraction or exponent, such as 1.0, is parsed as floating point and
    // is refused here.
    if (!j.is_number_integer()) return wrong("integer");
    out = j.get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return wrong("number");
    out = j.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    // Decoded into a plain value first, so that a wrong type leaves the optional as it was.
    if (Error e = Decode(j, v, path)) return e;
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return wrong("array");
    out.clear();
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (Error e = Decode(j[i], v, path + "[" + std::to_string(i) + "]")) return e;
      out.push_back(std::move(v));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return wrong("object");
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (Error e = Decode(*it, v, path + "." + it.key())) return e;
      out.emplace(it.key(), std::move(v));
    }
  } else {
    if (!j.is_object()) return wrong("object");
    Decoder d(j, path);
    out.Visit(d);
    return d.err_;
  }
  return Error();
}

template <class T>
nlohmann::json Encode(const T& v);

class Encoder {
 public:
  template <class T>
  void operator()(const char* key, const T& field) {
    nlohmann::json e = Encode(field);
    // Tests the encoded value, so a record whose fields were all left out encodes as {} and is
    // dropped with its key. Array elements and map values do not pass here, so [""] keeps its
    // empty string.
    if (e.is_null() || (e.is_string() && e.get_ref<const std::string&>().empty()) || (e.is_object() && e.empty()) ||
        (e.is_array() && e.empty())) {
      return;
    }
    // Tests the C++ type: a plain int32_t of 0 or a false bool is dropped, while an optional
    // holding 0 is not arithmetic and is written.
    if constexpr (std::is_arithmetic_v<T>) {
      if (field == T{}) return;
    }
    out_[key] = std::move(e);
  }
  nlohmann::json out_ = nlohmann::json::object();
};

template <class T>
nlohmann::json Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : nlohmann::json();
  } else if constexpr (IsVector<T>::value) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& x : v) a.push_back(Encode(x));
    return a;
  } else if constexpr (IsMap<T>::value) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, x] : v) o[k] = Encode(x);
    return o;
  } else {
    Encoder e;
    const_cast<T&>(v).Visit(e);  // Visit only reads through an Encoder
    return std::move(e.out_);
  }
}

}  // namespace internal

template <class T>
Result<T> FromJSON(const nlohmann::json& j) {
  // Starts from a value-initialized record, since Decode leaves absent fields alone; on an error
  // the half-filled record is discarded.
  T out{};
  if (Error e = internal::Decode(j, out, "")) return e;
  return out;
}

template <class T>
nlohmann::json ToJSON(const T& v) {
  return internal::Encode(v);
}

}  // namespace kes::k8sclient::api

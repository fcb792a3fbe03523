// Attributes of the collector's own telemetry: typed values, key-value pairs and sets ordered by
// key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kes::telemetry::attribute {

enum class Type : uint8_t {
  kInvalid,
  kBool,
  kInt64,
  kFloat64,
  kString,
  kBoolSlice,
  kInt64Slice,
  kFloat64Slice,
  kStringSlice,
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<bool>,
                               std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

  Value() = default;
  explicit Value(Storage v) : v_(std::move(v)) {}

  attribute::Type Type() const { return static_cast<attribute::Type>(v_.index()); }
  bool AsBool() const { return Get<bool>(); }
  int64_t AsInt64() const { return Get<int64_t>(); }
  double AsFloat64() const { return Get<double>(); }
  std::string AsString() const { return Get<std::string>(); }
  std::vector<bool> AsBoolSlice() const { return Get<std::vector<bool>>(); }
  std::vector<int64_t> AsInt64Slice() const { return Get<std::vector<int64_t>>(); }
  std::vector<double> AsFloat64Slice() const { return Get<std::vector<double>>(); }
  std::vector<std::string> AsStringSlice() const { return Get<std::vector<std::string>>(); }
  const Storage& storage() const { return v_; }

  // The value as text: "true", "12", "1.5", the text itself, or a JSON-like list for slices.
  std::string Emit() const;

  friend bool operator==(const Value&, const Value&) = default;
  friend bool operator<(const Value& a, const Value& b) { return a.v_ < b.v_; }

 private:
  template <class T>
  T Get() const {
    const T* p = std::get_if<T>(&v_);
    return p ? *p : T{};
  }
  Storage v_;
};

struct KeyValue {
  std::string Key;
  attribute::Value Value;

  // A non-empty key with a typed value.
  bool Valid() const { return !Key.empty() && Value.Type() != Type::kInvalid; }
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

KeyValue Bool(std::string key, bool v);
KeyValue Int(std::string key, int v);
KeyValue Int64(std::string key, int64_t v);
KeyValue Float64(std::string key, double v);
KeyValue String(std::string key, std::string v);
KeyValue BoolSlice(std::string key, std::vector<bool> v);
KeyValue Int64Slice(std::string key, std::vector<int64_t> v);
KeyValue Float64Slice(std::string key, std::vector<double> v);
KeyValue StringSlice(std::string key, std::vector<std::string> v);

// An immutable set of attributes ordered by key, one entry per key (the last one given wins).
class Set {
 public:
  Set() = default;

  size_t Len() const { return kvs_.size(); }
  const std::vector<KeyValue>& ToSlice() const { return kvs_; }
  auto begin() const { return kvs_.begin(); }
  auto end() const { return kvs_.end(); }
  std::optional<attribute::Value> Value(std::string_view key) const;
  bool HasValue(std::string_view key) const { return Value(key).has_value(); }
  // "k1=v1,k2=v2" in key order.
  std::string Encoded() const;

  friend bool operator==(const Set&, const Set&) = default;
  friend bool operator<(const Set& a, const Set& b);

 private:
  friend Set NewSet(std::vector<KeyValue> kvs);
  std::vector<KeyValue> kvs_;
};

// Sorts by key (stable) and keeps the last value of each key; invalid pairs are dropped.
Set NewSet(std::vector<KeyValue> kvs);
const Set& EmptySet();

}  // namespace kes::telemetry::attribute

// Typed fields of structured log entries and the encoder contract they are written through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace kes::log {

// A generic value in its natural form: null, bool, integers, float, text, lists and ordered maps.
// It carries what has no field kind of its own (byte strings, nested lists and maps).
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}                          // NOLINT: implicit by design
  Value(bool v) : v_(v) {}                          // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}     // NOLINT
  Value(int64_t v) : v_(v) {}                       // NOLINT
  Value(uint64_t v) : v_(v) {}                      // NOLINT
  Value(double v) : v_(v) {}                        // NOLINT
  Value(std::string v) : v_(std::move(v)) {}        // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {} // NOLINT
  Value(const char* v) : v_(std::string(v)) {}      // NOLINT
  Value(List v) : v_(std::move(v)) {}               // NOLINT
  Value(Map v) : v_(std::move(v)) {}                // NOLINT

  const Storage& storage() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

class ObjectEncoder;
class ArrayEncoder;

// A value that writes itself as a set of fields (an object).
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual Error MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// A value that writes itself as a list.
class ArrayMarshaler {
 public:
  virtual ~ArrayMarshaler() = default;
  virtual Error MarshalLogArray(ArrayEncoder& enc) const = 0;
};

// Where fields are written: an entry's top level, or a nested object.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddBool(std::string_view key, bool v) = 0;
  virtual void AddInt64(std::string_view key, int64_t v) = 0;
  virtual void AddUint64(std::string_view key, uint64_t v) = 0;
  virtual void AddFloat64(std::string_view key, double v) = 0;
  virtual void AddString(std::string_view key, std::string_view v) = 0;
  // Bytes written as text (JSON: invalid UTF-8 replaced as for texts). The bytes are read during
  // the call only; an encoder that keeps them copies them.
  virtual void AddByteString(std::string_view key, std::string_view v) = 0;
  virtual void AddDuration(std::string_view key, std::chrono::nanoseconds v) = 0;
  virtual void AddValue(std::string_view key, const Value& v) = 0;
  virtual Error AddArray(std::string_view key, const ArrayMarshaler& v) = 0;
  virtual Error AddObject(std::string_view key, const ObjectMarshaler& v) = 0;
};

// The elements of a list.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual void AppendBool(bool v) = 0;
  virtual void AppendInt64(int64_t v) = 0;
  virtual void AppendUint64(uint64_t v) = 0;
  virtual void AppendFloat64(double v) = 0;
  virtual void AppendString(std::string_view v) = 0;
  // Bytes written as text, as ObjectEncoder::AddByteString.
  virtual void AppendByteString(std::string_view v) = 0;
  virtual void AppendValue(const Value& v) = 0;
  virtual Error AppendObject(const ObjectMarshaler& v) = 0;
  // A nested list, written by v at once; returns v's error.
  virtual Error AppendArray(const ArrayMarshaler& v) = 0;
};

enum class FieldType : uint8_t {
  kSkip,      // writes nothing
  kBool,
  kInt64,
  kUint64,
  kFloat64,
  kString,
  kDuration,
  kError,     // an error's text under the key
  kArray,     // a list of booleans, integers, floats or texts (held as a list Value)
  kAny,       // a generic Value in its natural form
  kObject,    // an ObjectMarshaler nested under the key
  kInline,    // an ObjectMarshaler whose fields are written at the level of the entry
};

// One named, typed field of a log entry. Cheap to copy: objects are shared.
class Field {
 public:
  using Payload = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               std::chrono::nanoseconds, Error, Value, std::shared_ptr<const ObjectMarshaler>>;

  Field() = default;
  Field(std::string key, FieldType type, Payload payload)
      : key_(std::move(key)), type_(type), payload_(std::move(payload)) {}

  const std::string& Key() const { return key_; }
  FieldType Type() const { return type_; }
  const Payload& payload() const { return payload_; }

  // Writes the field into enc; an object that fails to marshal is written as "<key>Error".
  void AddTo(ObjectEncoder& enc) const;

 private:
  std::string key_;
  FieldType type_ = FieldType::kSkip;
  Payload payload_;
};

Field Skip();
Field Bool(std::string key, bool v);
Field Int(std::string key, int v);
Field Int32(std::string key, int32_t v);
Field Int64(std::string key, int64_t v);
Field Uint64(std::string key, uint64_t v);
Field Float64(std::string key, double v);
Field String(std::string key, std::string v);
Field Duration(std::string key, std::chrono::nanoseconds v);
// The error's text under "error"; an empty error gives a field that writes nothing.
Field Err(const Error& err);
Field NamedError(std::string key, const Error& err);
Field Bools(std::string key, const std::vector<bool>& v);
Field Int64s(std::string key, const std::vector<int64_t>& v);
Field Float64s(std::string key, const std::vector<double>& v);
Field Strings(std::string key, const std::vector<std::string>& v);
// The generic field: the value in its natural form.
Field Any(std::string key, Value v);
Field Object(std::string key, std::shared_ptr<const ObjectMarshaler> v);
// Fields of v written at the top level of the entry, beside the entry's own fields.
Field Inline(std::shared_ptr<const ObjectMarshaler> v);

// An encoder that collects fields into an ordered map Value (used by tests and by cores that
// need the fields as data).
class MapObjectEncoder final : public ObjectEncoder {
 public:
  void AddBool(std::string_view key, bool v) override { Put(key, v); }
  void AddInt64(std::string_view key, int64_t v) override { Put(key, v); }
  void AddUint64(std::string_view key, uint64_t v) override { Put(key, v); }
  void AddFloat64(std::string_view key, double v) override { Put(key, v); }
  void AddString(std::string_view key, std::string_view v) override { Put(key, v); }
  void AddByteString(std::string_view key, std::string_view v) override { Put(key, v); }
  void AddDuration(std::string_view key, std::chrono::nanoseconds v) override;
  void AddValue(std::string_view key, const Value& v) override { Put(key, v); }
  Error AddArray(std::string_view key, const ArrayMarshaler& v) override;
  Error AddObject(std::string_view key, const ObjectMarshaler& v) override;

  // The fields in the order they were added (a repeated key keeps its first place, last value).
  const Value::Map& Fields() const { return fields_; }
  Value::Map TakeFields() { return std::move(fields_); }

 private:
  void Put(std::string_view key, Value v);
  Value::Map fields_;
};

// The fields as an ordered map, as MapObjectEncoder collects them.
Value::Map FieldsToMap(const std::vector<Field>& fields);

}  // namespace kes::log

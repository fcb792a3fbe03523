// The dynamic value of the transformation language: what getters yield, setters take, functions
// pass around and the comparator compares.
//
// Scalars are held inline. Strings, byte strings, maps and lists read from telemetry are borrowed
// views: they stay valid while the telemetry they came from is not changed, that is for the rest
// of one evaluation at most. Owned payloads (built by literals and functions) are shared, immutable
// and kept alive by every copy of the value. A value that must outlive a change of the telemetry it
// was read from (every setter's argument) is first made independent with Own().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pdata/pcommon/value.h"

namespace cctz {
class time_zone;
}

namespace kes::ktlcommon {

class Value;

// The kinds a value can have. kPlatformInt is the platform-width integer ("int"), which is not the
// 64-bit integer kind; kUint8 is one byte taken out of a byte string by an index.
enum class Kind : uint8_t {
  kNil,
  kBool,
  kInt,
  kFloat,
  kString,
  kBytes,
  kPMap,
  kPSlice,
  kPValue,
  kMap,
  kList,
  kTime,
  kDuration,
  kPlatformInt,
  kUint8,
  kTypedList,
  kLambda,
  kObject,
};

// Element kinds of the typed lists that functions return.
enum class ElemKind : uint8_t {
  kString,
  kBool,
  kInt64,
  kFloat64,
  kFloat32,
  kInt8,
  kInt16,
  kInt32,
  kInt,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUint,
  kBytes,
};

// A list of one element kind. Integers of every width and booleans are kept in ints (unsigned
// 64-bit values as their bit pattern), both float widths in floats (a 32-bit value widened
// exactly), strings and byte strings in strs.
struct TypedList {
  ElemKind elem = ElemKind::kString;
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string> strs;

  size_t size() const;
};

// A value of a kind the language does not know by itself (identifiers, data-model records):
// it names its type, and compares equal only to an object of the same type.
class Object {
 public:
  virtual ~Object() = default;
  // The type name printed for %T ("pcommon.TraceID").
  virtual std::string_view TypeName() const = 0;
  // The text printed for %v.
  virtual std::string Format() const = 0;
  // Equality with an object of the same TypeName.
  virtual bool Equal(const Object& other) const = 0;
};

using PlainMap = std::map<std::string, Value, std::less<>>;
using PlainList = std::vector<Value>;

// An instant with its time zone. The zone is an interned handle (InternZone); null means UTC.
struct Time {
  int64_t unix_nanos = 0;
  const cctz::time_zone* zone = nullptr;
};
// The process-wide handle of a zone, equal zones giving the same handle. Zones are few and live
// for the rest of the process.
const cctz::time_zone* InternZone(const cctz::time_zone& zone);
const cctz::time_zone& ZoneOf(const Time& t);

class Value {
 public:
  Value() = default;  // nil

  static Value Nil() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value PlatformInt(int64_t i);
  static Value Uint8(uint8_t u);
  static Value Duration(int64_t nanos);
  static Value TimeOf(Time t);
  // A borrowed text: the bytes must outlive every use of the value.
  static Value StrView(std::string_view s);
  // An owned text.
  static Value Str(std::string s);
  // An owned text of n bytes that fill(char*) writes, in storage allocated once with what keeps it
  // alive (Str allocates twice for texts longer than a string's inline buffer).
  template <class Fill>
  static Value StrFilled(size_t n, Fill fill);
  // A null byte string (no storage) and byte strings, borrowed or owned.
  static Value NullBytes();
  static Value BytesView(std::string_view b);
  static Value Bytes(std::string b);
  // Views of data-model maps, lists and values (borrowed).
  static Value PMap(pcommon::Map m);
  static Value PSlice(pcommon::Slice s);
  static Value PValue(pcommon::Value v);
  // Owned data-model containers.
  static Value OwnedPMap(pcommon::OwnedMap m);
  static Value OwnedPSlice(pcommon::OwnedSlice s);
  // Plain containers; a null pointer is a null container.
  static Value Map(std::shared_ptr<const PlainMap> m);
  static Value List(std::shared_ptr<const PlainList> l);
  static Value Typed(std::shared_ptr<const TypedList> l);
  // A lambda expression (held by the statement that parsed it, or shared through keep).
  static Value Lambda(const void* lambda, std::shared_ptr<const void> keep = nullptr);
  static Value Obj(std::shared_ptr<const Object> o);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }

  bool AsBool() const { return s_.b; }
  int64_t AsInt() const { return s_.i; }  // kInt, kPlatformInt, kDuration, kUint8
  double AsFloat() const { return s_.f; }
  std::string_view AsString() const { return std::string_view(static_cast<const char*>(p0_), n_); }  // kString
  std::string_view AsBytes() const { return AsString(); }                                       // kBytes
  bool IsNullBytes() const { return kind_ == Kind::kBytes && null_; }
  pcommon::Map AsPMap() const;
  pcommon::Slice AsPSlice() const;
  pcommon::Value AsPValue() const;
  const PlainMap* AsMap() const { return static_cast<const PlainMap*>(p0_); }    // null: null map
  const PlainList* AsList() const { return static_cast<const PlainList*>(p0_); }  // null: null list
  const TypedList* AsTyped() const { return static_cast<const TypedList*>(p0_); }
  const void* AsLambda() const { return p0_; }
  const Object* AsObject() const { return static_cast<const Object*>(p0_); }
  Time AsTime() const { return Time{s_.i, static_cast<const cctz::time_zone*>(p0_)}; }

  // Whether the value's payload is independent of telemetry: kept alive by the value itself, or a
  // literal's, kept by the statement that parsed it (Borrow).
  bool Owned() const { return own_ != nullptr || p0_ == nullptr || literal_; }
  // The same value with no borrowed part: borrowed texts and byte strings are copied, data-model
  // views deep-copied into containers of their own, plain containers owned element by element.
  Value Own() const;
  // The same data without keeping it alive (for literals, whose statement keeps them); counts as
  // Owned, so a setter takes it as it is.
  Value Borrow() const;
  // Makes an owned data-model container read-only, so that a write through it stops the process.
  void MarkReadOnly() const;

 private:
  Kind kind_ = Kind::kNil;
  bool null_ = false;
  bool literal_ = false;  // Borrow()
  union {
    bool b;
    int64_t i;
    double f;
  } s_{.i = 0};
  const void* p0_ = nullptr;  // text or bytes, orig of a data-model view, container, object, zone
  const void* p1_ = nullptr;  // state of a data-model view
  size_t n_ = 0;              // length of a text or byte string
  std::shared_ptr<const void> own_;
};

inline Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.s_.b = b;
  return v;
}

inline Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.s_.i = i;
  return v;
}

inline Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.s_.f = f;
  return v;
}

inline Value Value::PlatformInt(int64_t i) {
  Value v = Int(i);
  v.kind_ = Kind::kPlatformInt;
  return v;
}

inline Value Value::Uint8(uint8_t u) {
  Value v = Int(u);
  v.kind_ = Kind::kUint8;
  return v;
}

inline Value Value::Duration(int64_t nanos) {
  Value v = Int(nanos);
  v.kind_ = Kind::kDuration;
  return v;
}

template <class Fill>
Value Value::StrFilled(size_t n, Fill fill) {
  if (n == 0) return StrView(std::string_view());
  std::shared_ptr<char[]> own = std::make_shared_for_overwrite<char[]>(n);
  fill(own.get());
  Value v = StrView(std::string_view(own.get(), n));
  v.own_ = std::move(own);
  return v;
}

inline Value Value::Borrow() const {
  Value v;
  v.kind_ = kind_;
  v.null_ = null_;
  v.literal_ = true;
  v.s_ = s_;
  v.p0_ = p0_;
  v.p1_ = p1_;
  v.n_ = n_;
  return v;
}

inline Value Value::StrView(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  v.p0_ = s.data();
  v.n_ = s.size();
  return v;
}

inline Value Value::NullBytes() {
  Value v;
  v.kind_ = Kind::kBytes;
  v.null_ = true;
  return v;
}

inline Value Value::BytesView(std::string_view b) {
  Value v = StrView(b);
  v.kind_ = Kind::kBytes;
  return v;
}

// %T: the name of the value's kind: "<nil>", "bool", "int64", "float64", "string", "[]uint8",
// "pcommon.Map", "pcommon.Slice", "pcommon.Value", "map[string]any", "[]any", "time.Time",
// "time.Duration", "int", "uint8", "[]string", "[]int64", ... and an object's own name.
std::string TypeName(const Value& v);
std::string_view ElemTypeName(ElemKind k);  // "string", "bool", "int64", ... "[]uint8"
// %v: the value in its default text form (integers in decimal, texts as they are, "<nil>",
// floats in the shortest form, "map[a:1 b:x]", "[1 2]").
std::string FormatValue(const Value& v);

}  // namespace kes::ktlcommon

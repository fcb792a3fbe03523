// The generic values of log entries: texts, numbers, byte strings, lists, maps and points in time.
//
// Maps and lists of values are shared copy-on-write nodes: copying a value shares the node, and the
// first change through a value whose node is shared with anyone else (another entry, an operator's
// configuration) detaches a private copy first. So a value shared between entries (a merge, a
// configured value added to every entry) never shows a change made through another holder, and a
// shared node is only ever read by the threads that hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "collection/internal/coreinternal/timeutils/time_layout.h"

namespace kes::tramlet::entry {

// A reference-counted node shared by copies until one of them changes it.
template <class T>
class Cow {
 public:
  Cow() : n_(new Node()) {}
  explicit Cow(T data) : n_(new Node(std::move(data))) {}
  Cow(const Cow& o) : n_(o.n_) { n_->refs.fetch_add(1, std::memory_order_relaxed); }
  Cow(Cow&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Cow& operator=(const Cow& o) {
    if (o.n_ != n_) {
      o.n_->refs.fetch_add(1, std::memory_order_relaxed);
      Release();
      n_ = o.n_;
    }
    return *this;
  }
  Cow& operator=(Cow&& o) noexcept {
    if (this != &o) {
      Release();
      n_ = std::exchange(o.n_, nullptr);
    }
    return *this;
  }
  ~Cow() { Release(); }

  const T& get() const { return n_->data; }
  // The node for changing: a private copy when anyone else holds this one.
  T& Mut() {
    if (n_->refs.load(std::memory_order_acquire) != 1) {
      Node* c = new Node(n_->data);
      Release();
      n_ = c;
    }
    return n_->data;
  }
  friend bool operator==(const Cow& a, const Cow& b) { return a.n_ == b.n_ || a.get() == b.get(); }
  // Whether two values share one node (tests).
  bool SameNode(const Cow& o) const { return n_ == o.n_; }

 private:
  struct Node {
    Node() = default;
    explicit Node(T d) : data(std::move(d)) {}
    std::atomic<int32_t> refs{1};
    T data;
  };
  void Release() {
    if (n_ != nullptr && n_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n_;
    n_ = nullptr;
  }
  Node* n_;
};

class Value;
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;
using StringMap = std::map<std::string, std::string, std::less<>>;
using IntList = std::vector<int64_t>;
using StringList = std::vector<std::string>;

// A byte string (distinct from text).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// The kinds a value can have. The first eleven are the ones the field paths, Read and Copy treat
// each in their own way; the rest are the "other" kinds (numbers of other widths, floating-point
// numbers, points in time).
enum class Kind : uint8_t {
  kNil,         // absent
  kString,      // text
  kInt64,       // signed 64-bit integer
  kBool,        // boolean
  kByte,        // single byte
  kBytes,       // byte string
  kIntList,     // list of signed integers
  kStringList,  // list of texts
  kList,        // list of values
  kMap,         // map from text to value (the only nested map of field paths)
  kStringMap,   // map from text to text (a leaf value)
  kInt,         // word-width signed integer
  kInt8,
  kInt16,
  kInt32,
  kUint,        // word-width unsigned integer
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kTime,        // point in time with its zone
};

class Value {
 public:
  Value() = default;  // absent
  static Value String(std::string s) { return Value(Rep(std::in_place_index<1>, std::move(s))); }
  static Value Int64(int64_t i) { return Value(Rep(std::in_place_index<2>, i)); }
  static Value Bool(bool b) { return Value(Rep(std::in_place_index<3>, b)); }
  static Value Byte(uint8_t b) { return Value(Rep(std::in_place_index<4>, ByteRep{b})); }
  static Value OfBytes(std::string b) { return Value(Rep(std::in_place_index<5>, Bytes{std::move(b)})); }
  static Value OfIntList(IntList l) { return Value(Rep(std::in_place_index<6>, std::move(l))); }
  static Value OfStringList(StringList l) { return Value(Rep(std::in_place_index<7>, std::move(l))); }
  static Value OfList(List l) { return Value(Rep(std::in_place_index<8>, Cow<List>(std::move(l)))); }
  static Value OfMap(Map m) { return Value(Rep(std::in_place_index<9>, Cow<Map>(std::move(m)))); }
  static Value OfStringMap(StringMap m) { return Value(Rep(std::in_place_index<10>, Cow<StringMap>(std::move(m)))); }
  static Value Int(int64_t i) { return Number(Kind::kInt, i); }
  static Value Int8(int8_t i) { return Number(Kind::kInt8, i); }
  static Value Int16(int16_t i) { return Number(Kind::kInt16, i); }
  static Value Int32(int32_t i) { return Number(Kind::kInt32, i); }
  static Value Uint(uint64_t u) { return UNumber(Kind::kUint, u); }
  static Value Uint16(uint16_t u) { return UNumber(Kind::kUint16, u); }
  static Value Uint32(uint32_t u) { return UNumber(Kind::kUint32, u); }
  static Value Uint64(uint64_t u) { return UNumber(Kind::kUint64, u); }
  static Value Float32(float f);
  static Value Float64(double d);
  static Value OfTime(timeutils::Time t) { return Value(Rep(std::in_place_index<12>, std::move(t))); }

  Kind kind() const {
    const size_t i = rep_.index();
    if (i == 11) return std::get<11>(rep_).kind;
    if (i == 12) return Kind::kTime;
    return static_cast<Kind>(i);
  }
  bool IsNil() const { return rep_.index() == 0; }
  bool IsString() const { return rep_.index() == 1; }
  bool IsMap() const { return rep_.index() == 9; }

  // Accessors; each must only be called for its kind.
  const std::string& AsString() const { return std::get<1>(rep_); }
  int64_t AsInt64() const { return std::get<2>(rep_); }
  bool AsBool() const { return std::get<3>(rep_); }
  uint8_t AsByte() const { return std::get<4>(rep_).b; }
  const std::string& AsBytes() const { return std::get<5>(rep_).data; }
  const IntList& AsIntList() const { return std::get<6>(rep_); }
  const StringList& AsStringList() const { return std::get<7>(rep_); }
  const List& AsList() const { return std::get<8>(rep_).get(); }
  const Map& AsMap() const { return std::get<9>(rep_).get(); }
  const StringMap& AsStringMap() const { return std::get<10>(rep_).get(); }
  const timeutils::Time& AsTime() const { return std::get<12>(rep_); }
  // The changeable node of a map or list value: detached first when it is shared.
  Map& MutMap() { return std::get<9>(rep_).Mut(); }
  List& MutList() { return std::get<8>(rep_).Mut(); }

  // A signed integer of any width (kInt64, kInt, kInt8..kInt32): its value.
  bool IsSignedInteger() const;
  // An unsigned integer of any width, the single byte included.
  bool IsUnsignedInteger() const;
  bool IsFloat() const { return kind() == Kind::kFloat32 || kind() == Kind::kFloat64; }
  // Numbers: signed and unsigned integers (bits as stored) and floating-point numbers.
  int64_t SignedValue() const;
  uint64_t UnsignedValue() const;
  double FloatValue() const;

  // Whether two map or list values share one node (tests).
  bool SharesNodeWith(const Value& o) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct ByteRep {
    uint8_t b;
    friend bool operator==(ByteRep, ByteRep) = default;
  };
  struct NumberRep {
    Kind kind;
    union {
      int64_t i;
      uint64_t u;
      double d;
    };
  };
  using Rep = std::variant<std::monostate, std::string, int64_t, bool, ByteRep, Bytes, IntList, StringList, Cow<List>,
                           Cow<Map>, Cow<StringMap>, NumberRep, timeutils::Time>;
  explicit Value(Rep r) : rep_(std::move(r)) {}
  static Value Number(Kind k, int64_t i) {
    NumberRep n{k, {}};
    n.i = i;
    return Value(Rep(std::in_place_index<11>, n));
  }
  static Value UNumber(Kind k, uint64_t u) {
    NumberRep n{k, {}};
    n.u = u;
    return Value(Rep(std::in_place_index<11>, n));
  }
  Rep rep_;
};

// The name of the value's type as messages print it ("%T"): "<nil>", "string", "int64", "bool",
// "uint8", "[]uint8", "[]int", "[]string", "[]interface {}", "map[string]interface {}",
// "map[string]string", "int", "int8", "int16", "int32", "uint", "uint16", "uint32", "uint64",
// "float32", "float64", "time.Time". This one table serves every message of the library.
std::string_view TypeName(const Value& v);

// The value's default text form ("%v"): "<nil>", texts as they are, numbers in decimal (floats in
// the shortest form that reads back), byte strings and lists as "[e1 e2]", maps as
// "map[k1:v1 k2:v2]" with keys in ascending byte order, points in time as
// "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FormatValue(const Value& v);
void AppendValue(std::string& out, const Value& v);

// The value as JSON (maps with keys in ascending byte order, byte strings as base64, points in
// time as RFC 3339 text). False when the value has no JSON form (a NaN or infinite number).
bool AppendJSON(std::string& out, const Value& v);

// A point in time as RFC 3339 text with up to nine fraction digits (trailing zeros dropped) and
// the zone as "Z" or an offset.
std::string FormatRFC3339Nano(const timeutils::Time& t);

// A copy that shares nothing changeable with v: lists and maps copied to any depth; a value of an
// "other" kind comes back as the JSON reader's kinds would give it (numbers as float64, points in
// time as their RFC 3339 text; a number without a JSON form as the absent value).
Value DeepCopy(const Value& v);

}  // namespace kes::tramlet::entry

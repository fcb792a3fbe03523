// Values held in a configuration tree: null, booleans, integers, floating-point numbers, text,
// durations, lists, maps with ordered text keys, and the expanded-value record that a whole-value
// reference leaves behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kes::confmap {

class Value;
struct ExpandedValue;

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Duration = std::chrono::nanoseconds;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kDuration, kList, kMap, kExpanded };

  Value() = default;
  Value(std::nullptr_t) {}                                // NOLINT: implicit by design
  Value(bool b) : v_(b) {}                                // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}             // NOLINT
  Value(double d) : v_(d) {}                              // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}          // NOLINT
  Value(std::string s) : v_(std::move(s)) {}              // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}       // NOLINT
  Value(const char* s) : v_(std::string(s)) {}            // NOLINT
  Value(Duration d) : v_(d) {}                            // NOLINT
  Value(List l) : v_(std::move(l)) {}                     // NOLINT
  Value(Map m) : v_(std::move(m)) {}                      // NOLINT
  Value(ExpandedValue e);                                 // NOLINT
  // Out of line: keeps the compiler from tracing the variant through every move.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsDuration() const { return kind() == Kind::kDuration; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsExpanded() const { return kind() == Kind::kExpanded; }

  // Accessors; calling one for another kind is a programming error.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  Duration AsDuration() const { return std::get<Duration>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }
  const ExpandedValue& AsExpanded() const { return *std::get<std::shared_ptr<const ExpandedValue>>(v_); }

  // Deep equality: same kind and same value, through lists, maps and expanded values. NaN is
  // never equal to anything.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Duration, List, Map,
               std::shared_ptr<const ExpandedValue>>
      v_;
};

// The record a whole-value reference leaves in the tree: the typed value and its source text.
// Text fields decode from Original, every other field from Value.
struct ExpandedValue {
  Value value;
  std::string original;
};

// The value in its default printed form: <nil>, true, 8080, 1.5, text as it is, 5s, [a b],
// map[a:1 b:2] (keys in order), {value original} for an expanded value.
std::string FormatValue(const Value& v);
// The name of the value's type as error messages print it: <nil>, bool, int, float64, string,
// duration, []any, map[string]any, confmap.ExpandedValue.
std::string_view TypeName(const Value& v);
// The name of the value's kind: invalid (null), bool, int, float64, string, int64 (duration),
// slice, map, struct.
std::string_view KindName(const Value& v);
// Printing for tests (FormatValue, with text quoted).
void PrintTo(const Value& v, std::ostream* os);

// A copy with every expanded value replaced by its typed value, at any depth.
Value Sanitize(const Value& v);

}  // namespace kes::confmap

// Values of the expression language: nil, booleans, 64-bit integers, 64-bit floats, texts, and
// the lists, maps and functions that an environment supplies. Lists, maps and functions are
// immutable and shared, so copying a value never copies them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace kes::exprlang {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
// A function an environment offers to expressions, called with the evaluated arguments.
using Function = std::function<Result<Value>(std::span<const Value> args)>;

class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kFloat, kString, kList, kMap, kFunction };

  Value() = default;  // nil
  static Value Nil() { return Value(); }
  static Value Bool(bool b) { return Value(Rep(std::in_place_index<1>, b)); }
  static Value Int(int64_t i) { return Value(Rep(std::in_place_index<2>, i)); }
  static Value Float(double f) { return Value(Rep(std::in_place_index<3>, f)); }
  static Value String(std::string s) { return Value(Rep(std::in_place_index<4>, std::move(s))); }
  static Value OfList(List l) { return Value(Rep(std::in_place_index<5>, std::make_shared<const List>(std::move(l)))); }
  static Value OfList(std::shared_ptr<const List> l);
  static Value OfMap(Map m) { return Value(Rep(std::in_place_index<6>, std::make_shared<const Map>(std::move(m)))); }
  static Value OfMap(std::shared_ptr<const Map> m);
  static Value OfFunction(Function f) {
    return Value(Rep(std::in_place_index<7>, std::make_shared<const Function>(std::move(f))));
  }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool IsNil() const { return kind() == Kind::kNil; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kInt || kind() == Kind::kFloat; }
  bool IsString() const { return kind() == Kind::kString; }

  // Accessors; each must only be called for its kind.
  bool AsBool() const { return std::get<1>(rep_); }
  int64_t AsInt() const { return std::get<2>(rep_); }
  double AsFloat() const { return std::get<3>(rep_); }
  const std::string& AsString() const { return std::get<4>(rep_); }
  const List& AsList() const { return *std::get<5>(rep_); }
  const Map& AsMap() const { return *std::get<6>(rep_); }
  const Function& AsFunction() const { return *std::get<7>(rep_); }
  // An integer or a float as a float.
  double AsNumber() const { return kind() == Kind::kInt ? static_cast<double>(AsInt()) : AsFloat(); }

  // Equality as the language's == sees it: an integer equals a float of the same number; texts,
  // booleans and nil compare by value; lists and maps element by element; functions by identity.
  // Values of other differing kinds are unequal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Rep = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
                           std::shared_ptr<const Map>, std::shared_ptr<const Function>>;
  explicit Value(Rep r) : rep_(std::move(r)) {}
  Rep rep_;
};

// The name of the value's type, as errors and %T print it: "nil", "bool", "int64", "float64",
// "string", "list", "map" or "func".
std::string_view TypeName(const Value& v);
std::string_view TypeName(Value::Kind k);

// The value's default text form (%v): nil "<nil>", booleans "true"/"false", integers in decimal,
// floats in the shortest form that reads back ("1.5", "1e+21", "NaN", "+Inf"), texts as they are,
// lists "[a b]", maps "map[k:v ...]" with keys in ascending order, functions "func".
std::string FormatValue(const Value& v);
void AppendValue(std::string& out, const Value& v);

}  // namespace kes::exprlang

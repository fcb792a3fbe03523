/*
 * Builds, compares and prints the values that expressions work on. The variant index doubles as
 * the kind, so code checks the kind first and then reads the matching alternative; comparison and
 * printing recurse through lists and maps down to plain values.
 */
#include "collection/pkg/exprlang/value.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace kes::exprlang {

Value Value::OfList(std::shared_ptr<const List> l) {
  // A null pointer becomes an empty list, because AsList dereferences without a check.
  if (l == nullptr) l = std::make_shared<const List>();
  return Value(Rep(std::in_place_index<5>, std::move(l)));
}

Value Value::OfMap(std::shared_ptr<const Map> m) {
  if (m == nullptr) m = std::make_shared<const Map>();
  return Value(Rep(std::in_place_index<6>, std::move(m)));
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.IsNumber() && b.IsNumber()) {
    // Integers are compared as integers because doubles would merge large neighbours:
    // 9007199254740993 and 9007199254740992 convert to the same double. A mixed pair such as 1 and
    // 1.0 compares as doubles, and NaN equals nothing, itself included.
    if (a.kind() == K::kInt && b.kind() == K::kInt) return a.AsInt() == b.AsInt();
    return a.AsNumber() == b.AsNumber();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kNil: return true;
    case K::kBool: return a.AsBool() == b.AsBool();
    case K::kString: return a.AsString() == b.AsString();
    case K::kList: return a.AsList() == b.AsList();
    case K::kMap: return a.AsMap() == b.AsMap();
    // This compares the shared pointers, so copies of one value are equal, but two values built
    // separately from the same callable are not.
    case K::kFunction: return std::get<7>(a.rep_) == std::get<7>(b.rep_);
    default: return false;
  }
}

std::string_view TypeName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNil: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kFloat: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kFunction: return "func";
  }
  return "unknown";
}

std::string_view TypeName(const Value& v) { return TypeName(v.kind()); }

// Appends to out without clearing it, which lets nested values write into one buffer. Strings are
// neither quoted nor escaped, so a list of "a b" and a list of "a" and "b" both print as [a b].
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: out += "<nil>"; return;
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::kInt: fmt::format_to(std::back_inserter(out), "{}", v.AsInt()); return;
    case Value::Kind::kFloat: out += text::FormatFloatG(v.AsFloat()); return;
    case Value::Kind::kString: out += v.AsString(); return;
    case Value::Kind::kList: {
      out.push_back('[');
      const char* sep = "";
      for (const auto& e : v.AsList()) {
        out += sep;
        sep = " ";
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      const char* sep = "";
      // The ascending key order comes from iterating a std::map, so equal maps print their keys in
      // the same order.
      for (const auto& [k, e] : v.AsMap()) {
        out += sep;
        sep = " ";
        out += k;
        out.push_back(':');
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kFunction: out += "func"; return;
  }
}

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace kes::exprlang

/*
 * Implements the operations on configuration values that depend on their kind: comparison,
 * printing, naming and the removal of expanded values. Each one switches on kind(), which is the
 * index of the active variant alternative, and then uses the accessor for that kind. Comparison,
 * printing and Sanitize recurse through lists, maps and expanded values, so their cost and stack
 * depth follow the size and nesting of the tree.
 */
#include "core/confmap/value.h"

#include <cmath>
#include <ostream>

#include "core/base/text.h"

namespace kes::confmap {

// The record contains a Value itself, so it is held through a pointer. Copies of this Value share
// the one record, which is const and so cannot change under another holder.
Value::Value(ExpandedValue e) : v_(std::make_shared<const ExpandedValue>(std::move(e))) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

bool operator==(const Value& a, const Value& b) {
  // Kinds must match before the accessors run, since std::get throws on another alternative. It
  // also means that integer 1 and float 1.0 are unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kDuration:
      return a.AsDuration() == b.AsDuration();
    case Value::Kind::kList:
      return a.AsList() == b.AsList();
    case Value::Kind::kMap:
      return a.AsMap() == b.AsMap();
    case Value::Kind::kExpanded:
      // The source text counts too: 16 written as "16" differs from 16 written as "0x10".
      return a.AsExpanded().value == b.AsExpanded().value && a.AsExpanded().original == b.AsExpanded().original;
  }
  return false;
}

namespace {

// Appends to one shared buffer, so nested values need no temporary strings. Text is added without
// quotes or escapes, which makes the form ambiguous: the list holding "a b" and the list holding
// "a" and "b" both print as [a b].
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case Value::Kind::kFloat:
      out += text::FormatFloatG(v.AsFloat());
      return;
    case Value::Kind::kString:
      out += v.AsString();
      return;
    case Value::Kind::kDuration:
      out += text::FormatDuration(v.AsDuration());
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kExpanded:
      // A value of 16 whose source text was "0x10" prints as {16 0x10}.
      out += '{';
      AppendValue(out, v.AsExpanded().value);
      out += ' ';
      out += v.AsExpanded().original;
      out += '}';
      return;
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

void PrintTo(const Value& v, std::ostream* os) {
  // Only text at the top level is quoted; strings inside a list or map print bare.
  if (v.IsString()) {
    *os << text::Quote(v.AsString());
  } else {
    *os << FormatValue(v);
  }
}

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kDuration:
      return "duration";
    case Value::Kind::kList:
      return "[]any";
    case Value::Kind::kMap:
      return "map[string]any";
    case Value::Kind::kExpanded:
      return "confmap.ExpandedValue";
  }
  return "";
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "invalid";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    // A duration reports the integer kind that underlies it, unlike TypeName, which says
    // "duration".
    case Value::Kind::kDuration:
      return "int64";
    case Value::Kind::kList:
      return "slice";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kExpanded:
      return "struct";
  }
  return "";
}

Value Sanitize(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList: {
      List out;
      out.reserve(v.AsList().size());
      for (const auto& e : v.AsList()) out.push_back(Sanitize(e));
      return out;
    }
    case Value::Kind::kMap: {
      Map out;
      // The source map is already in key order, so each new entry belongs at the end and the hint
      // spares a search.
      for (const auto& [k, e] : v.AsMap()) out.emplace_hint(out.end(), k, Sanitize(e));
      return out;
    }
    case Value::Kind::kExpanded:
      // The typed value may hold further expanded values, hence the recursion. The source text is
      // dropped.
      return Sanitize(v.AsExpanded().value);
    default:
      return v;
  }
}

}  // namespace kes::confmap

/*
 * Turns YAML text into a configuration value. ParseYAML loads the text with yaml-cpp, then a
 * Converter walks the node tree, building lists and maps and resolving each scalar by its tag or,
 * when untagged and plain, by its spelling. ResolvePlainScalar does the latter, trying null, bool,
 * integer and float before falling back to text. Parse and conversion errors come back as error
 * results with a line number where one is known.
 */
#include "core/confmap/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/base/text.h"

namespace kes::confmap {
namespace {

// Counts visits, not distinct nodes: an aliased node is converted again at each use, so a short
// document with nested aliases can expand enormously.
constexpr size_t kMaxNodes = 200'000;
// Deeper than any configuration needs; an alias that refers to a node
// enclosing it makes a cycle, which this bound also stops.
constexpr size_t kMaxDepth = 128;

bool IsDigits(std::string_view s, bool (*ok)(char)) {
  // An empty run is not a number; this is what turns away a lone sign.
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Oct(char c) { return c >= '0' && c <= '7'; }
bool Hex(char c) { return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && Dec(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && Dec(s[i])) ++i, ++frac_digits;
  }
  // Digits are needed on at least one side of the dot: "5." and ".5" pass, "." and "-" do not.
  if (int_digits == 0 && !(dot && frac_digits > 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && Dec(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" stay text.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Parses an integer in the given base; out-of-range values become doubles.
Value ParseInteger(std::string_view digits, bool negative, int base) {
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && p == digits.data() + digits.size()) {
    if (!negative && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
    // The negative range reaches one further than the positive: 9223372036854775808 fits only with
    // a minus sign. Negating while still unsigned avoids signed overflow for that value.
    if (negative && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return static_cast<int64_t>(0 - u);
    }
  }
  // Out of range: the nearest double.
  double d = 0;
  for (char c : digits) {
    // Callers have already checked the digits. 'F' is 70, below 'a', so it takes the last branch:
    // 70 - 65 + 10 = 15.
    int v = Dec(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    d = d * base + v;
  }
  return negative ? -d : d;
}

std::optional<Value> ResolveInt(std::string_view s) {
  // The prefixes are lowercase and take no sign, so "-0x10" is not an integer. A bare leading zero
  // means nothing special: "010" is decimal 10.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && IsDigits(s.substr(2), Hex)) return ParseInteger(s.substr(2), false, 16);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && IsDigits(s.substr(2), Oct)) return ParseInteger(s.substr(2), false, 8);
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (IsDigits(d, Dec)) return ParseInteger(d, neg, 10);
  return std::nullopt;
}

std::optional<Value> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // The check comes first because strtod also accepts forms such as "inf" and hexadecimal floats.
  // The copy supplies the terminating null that strtod needs.
  if (IsFloatText(s)) {
    std::string tmp(s);
    return std::strtod(tmp.c_str(), nullptr);
  }
  return std::nullopt;
}

std::optional<Value> ResolveBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  return std::nullopt;
}

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Walks one document, with both limits counted across the whole walk, so each document needs a
// fresh instance. Convert enforces the limits and ConvertNode does the work, calling back into
// Convert for children.
class Converter {
 public:
  Result<Value> Convert(const YAML::Node& n) {
    if (++count_ > kMaxNodes) return NewError("yaml: document expands to too many values");
    if (depth_ >= kMaxDepth) return Errorf("yaml: line {}: document nests too deeply", n.Mark().line + 1);
    ++depth_;
    Result<Value> out = ConvertNode(n);
    --depth_;
    return out;
  }

 private:
  Result<Value> ConvertNode(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // An explicit string tag on an empty node asks for empty text, not null.
        if (n.Tag() == "tag:yaml.org,2002:str") return Value(std::string());
        return Value();
      case YAML::NodeType::Scalar:
        return Scalar(n);
      case YAML::NodeType::Sequence: {
        List out;
        out.reserve(n.size());
        for (const auto& e : n) {
          auto v = Convert(e);
          if (!v.ok()) return v.error();
          out.push_back(std::move(*v));
        }
        return Value(std::move(out));
      }
      case YAML::NodeType::Map: {
        Map out;
        for (const auto& kv : n) {
          std::string key;
          // Keys are resolved like values and then turned back into text, so the key 0x10 becomes
          // "16" and a list key [a, b] becomes "[a b]". Keys spelled differently can therefore
          // collide: 0x10 and 16 in one mapping are reported as a duplicate.
          if (kv.first.IsScalar() || kv.first.IsNull()) {
            auto k = Convert(kv.first);
            if (!k.ok()) return k.error();
            key = k->IsString() ? k->AsString() : FormatValue(*k);
          } else {
            auto k = Convert(kv.first);
            if (!k.ok()) return k.error();
            key = FormatValue(*k);
          }
          auto v = Convert(kv.second);
          if (!v.ok()) return v.error();
          auto [it, inserted] = out.emplace(std::move(key), std::move(*v));
          if (!inserted) {
            // The message takes the key from the existing entry, because the local one may have
            // been moved from.
            return Errorf("yaml: line {}: mapping key {} already defined", kv.first.Mark().line + 1,
                          text::Quote(it->first));
          }
        }
        return Value(std::move(out));
      }
    }
    return Value();
  }

  Result<Value> Scalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    const std::string& tag = n.Tag();
    // yaml-cpp tags an untagged plain scalar "?" and an untagged quoted or block scalar "!". Thus
    // 8080 becomes an integer while "8080" in quotes stays text.
    if (tag == "?") return ResolvePlainScalar(s);
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
    auto bad = [&](std::string_view t) {
      return Errorf("yaml: line {}: cannot decode {} as a {}", n.Mark().line + 1, text::Quote(s), t);
    };
    if (tag == "tag:yaml.org,2002:int") {
      if (auto v = ResolveInt(s)) return *v;
      return bad("!!int");
    }
    if (tag == "tag:yaml.org,2002:float") {
      // Integer spellings are valid floats here, so 3 becomes 3.0 and 0x10 becomes 16.0. An
      // integer too large for 64 bits is already a double and passes through.
      if (auto v = ResolveInt(s)) return v->IsInt() ? Value(static_cast<double>(v->AsInt())) : *v;
      if (auto v = ResolveFloat(s)) return *v;
      return bad("!!float");
    }
    if (tag == "tag:yaml.org,2002:bool") {
      if (auto v = ResolveBool(s)) return *v;
      return bad("!!bool");
    }
    if (tag == "tag:yaml.org,2002:null") {
      if (IsNullText(s)) return Value();
      return bad("!!null");
    }
    // Other tags have no effect on the value, which is resolved by its spelling.
    return ResolvePlainScalar(s);
  }

  size_t count_ = 0;
  size_t depth_ = 0;
};

}  // namespace

Value ResolvePlainScalar(std::string_view s) {
  if (IsNullText(s)) return Value();
  if (auto v = ResolveBool(s)) return *v;
  // Integers must be tried before floats, since the float pattern also matches "12" and would turn
  // it into a double.
  if (auto v = ResolveInt(s)) return *v;
  if (auto v = ResolveFloat(s)) return *v;
  return Value(s);
}

Result<Value> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Marks count lines from zero, hence the added one. This handler must precede the
    // std::exception one, which would also catch YAML exceptions and lose the line.
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  try {
    Converter c;
    return c.Convert(root);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

}  // namespace kes::confmap

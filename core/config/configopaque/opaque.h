// Configuration text that holds a secret (tokens, client secrets, PEM contents, header values).
// It decodes like any text, but every way of printing or encoding it gives "[REDACTED]"; only an
// encoder told WithUnredacted() writes the real text.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::configopaque {

inline constexpr std::string_view kMaskedString = "[REDACTED]";

class String {
 public:
  static constexpr bool kTextKind = true;

  String() = default;
  String(std::string s) : s_(std::move(s)) {}  // NOLINT: implicit like the text it holds
  String(const char* s) : s_(s) {}             // NOLINT

  // "[REDACTED]" (the printed form).
  std::string ToString() const { return std::string(kMaskedString); }
  // "\"[REDACTED]\"" (the quoted programmer form).
  std::string GoString() const { return "\"" + std::string(kMaskedString) + "\""; }
  std::string MarshalText() const { return std::string(kMaskedString); }
  std::string MarshalBinary() const { return std::string(kMaskedString); }
  Error UnmarshalText(std::string_view t) {
    s_ = std::string(t);
    return Error();
  }
  // The secret itself, for the code that uses it.
  const std::string& RawText() const { return s_; }
  const std::string& value() const { return s_; }
  bool empty() const { return s_.empty(); }

  friend bool operator==(const String& a, const String& b) = default;
  friend std::ostream& operator<<(std::ostream& os, const String&) { return os << kMaskedString; }

 private:
  std::string s_;
};

// One request header: name and secret value.
struct Pair {
  std::string Name;
  String Value;
  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("value", Value);
  }
  friend bool operator==(const Pair& a, const Pair& b) = default;
};

// A list of name/value pairs, written in the configuration either as a map from name to value
// (decoded sorted by name) or as a list of {name, value} records (order and repeats kept;
// Validate rejects repeated names).
class MapList : public std::vector<Pair> {
 public:
  using std::vector<Pair>::vector;

  // Decoding from a map (a list decodes by the ordinary rules).
  Error Unmarshal(confmap::Conf& conf);
  // Fails with "duplicate keys in map-style list: [a b]" when a name occurs more than once.
  Error Validate() const;
  // The value of the first pair named name (exact, case-sensitive), if any.
  std::optional<String> Get(std::string_view name) const;
  // Sets the value of the first pair named name, or appends a new pair.
  void Set(std::string_view name, String value);
  // Calls visitor with each name and value in order, until it returns false.
  template <class F>
  void Iter(F&& visitor) const {
    for (const auto& p : *this) {
      if (!visitor(std::string_view(p.Name), p.Value)) return;
    }
  }
};

}  // namespace kes::configopaque

template <>
struct fmt::formatter<kes::configopaque::String> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kes::configopaque::String&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kes::configopaque::kMaskedString, ctx);
  }
};

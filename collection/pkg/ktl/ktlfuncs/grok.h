// A grok engine: named patterns that expand into RE2 expressions, with typed captures.
//
// A grok expression is RE2 syntax with references "%{NAME}", "%{NAME:FIELD}" and
// "%{NAME:FIELD:TYPE}" (NAME and TYPE word characters, FIELD word characters, '.' and '+').
// References expand recursively, from the added definitions first and the built-in library second
// (nested at most kMaxExpansionRounds deep, a reference to a definition inside its own expansion
// refused, and an expansion of at most kMaxExpandedSize bytes).
// "%{NAME:FIELD}" captures under FIELD (dots kept); "%{NAME}" captures under NAME, or not at all
// when only named captures are wanted. TYPE "int"/"long" gives an integer, "float"/"double" a
// double, "bool"/"boolean" a bool, "string" or none the text.
//
// The built-in library is written here for RE2 (no look-around): the base patterns (numbers,
// words, hosts, IP addresses, paths, URIs, dates and times, syslog and log-level words) and the
// HTTP server access-log patterns, which capture under ECS field names ("source.address",
// "http.request.method", "url.original", "http.response.status_code", ...).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/common/regex/regex.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/map.h"

namespace kes::ktl::ktlfuncs::grok {

inline constexpr int kMaxExpansionRounds = 1000;
inline constexpr size_t kMaxExpandedSize = 1 << 20;

using Definitions = std::map<std::string, std::string, std::less<>>;

// The built-in library, parsed once per process.
const Definitions& BuiltinPatterns();

// A compiled grok expression; immutable, shared by any number of threads.
class Matcher {
 public:
  // Whether the expression has at least one named capture.
  bool HasNamedGroups() const { return named_ > 0; }
  // Puts the typed non-empty captures of the first match into dest; no match leaves dest as it
  // is. A capture that does not convert to its type fails ("strconv.Atoi: parsing "x": invalid
  // syntax", "invalid type for <field>: type not specified").
  Error Match(std::string_view text, pcommon::Map dest) const;
  const std::string& expanded() const { return expanded_; }

  // How a group is captured.
  enum class Type { kString, kInt, kFloat, kBool, kInvalid };
  struct Capture {
    std::string field;  // empty: not captured
    Type type = Type::kString;
  };

 private:
  friend class Engine;
  regex::Regexp re_;
  std::string expanded_;
  std::vector<Capture> captures_;  // by group number (0 unused)
  int named_ = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

class Engine {
 public:
  // An engine with the whole built-in library.
  Engine() : builtins_(&BuiltinPatterns()) {}

  // Adds or replaces a definition; a name holding ':' is refused.
  Error AddPattern(std::string_view name, std::string_view definition);
  // Expands and compiles the expression. Fails with "pattern definition "X" unknown: pattern not
  // found", the expansion limits, or the regular-expression compiler's error.
  Result<MatcherPtr> Compile(std::string_view expression, bool named_captures_only) const;

 private:
  const Definitions* builtins_;
  Definitions added_;
};

}  // namespace kes::ktl::ktlfuncs::grok

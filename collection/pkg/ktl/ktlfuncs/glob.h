// Glob patterns matched against a whole text, on Unicode characters:
//   *  and **      any sequence of characters, also none (no separator is special)
//   ?              exactly one character
//   [abc] [a-z]    one character of the list, or of the one range
//   [!abc] [!a-z]  one character not in the list or range
//   {p1,p2,...}    any one of the sub-patterns, which may use every form (nesting included)
//   \c             the character c itself
// Every other character matches itself (CompileSeparated makes one character special). A glob
// compiles to an RE2 program, so matching takes time linear in the text; a compiled glob is immutable and may be shared by any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collection/internal/common/lru/lru.h"
#include "collection/internal/common/regex/regex.h"
#include "core/base/result.h"

namespace kes::ktl::ktlfuncs {

class Glob {
 public:
  // Fails for an unclosed class or group, an empty class, a reversed range or a trailing '\'.
  static Result<std::shared_ptr<const Glob>> Compile(std::string_view pattern);
  // As Compile, with a separator character: a single '*' and '?' (and a negated class) never match
  // it, '**' does (dotted names: "http.*" matches "http.method", not "http.request.method").
  static Result<std::shared_ptr<const Glob>> CompileSeparated(std::string_view pattern, char separator);
  // The RE2 pattern the glob compiles to (anchored by FullMatch); separator as for CompileSeparated.
  static Result<std::string> ToRegexp(std::string_view pattern, std::optional<char> separator = std::nullopt);

  bool Match(std::string_view text) const;

 private:
  static Result<std::shared_ptr<const Glob>> FromRegexp(Result<std::string> rx);
  explicit Glob(regex::Regexp re) : re_(std::move(re)) {}
  regex::Regexp re_;
};
using GlobPtr = std::shared_ptr<const Glob>;
using GlobCache = lru::Cache<std::string, GlobPtr>;

}  // namespace kes::ktl::ktlfuncs

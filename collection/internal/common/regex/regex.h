// Regular expressions for the collection: RE2 with leftmost-first matching on UTF-8 text, the Perl
// extensions, and named groups written either (?P<name>...) or (?<name>...) (the second form is
// rewritten to the first, which every RE2 release reads).
//
// Compiled expressions are immutable and shared; any number of threads may match with one.
// CompileCache keeps the expressions of patterns computed at run time, bounded per call site.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "collection/internal/common/lru/lru.h"
#include "core/base/result.h"

namespace kes::regex {

using Regexp = std::shared_ptr<const RE2>;

// Whether c may stand in a group name: an ASCII letter or digit, or '_'.
inline bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The pattern with every group opener "(?<name>" outside character classes, escapes and \Q...\E
// spans written "(?P<name>". Look-behind openers "(?<=" and "(?<!" are left as they are.
std::string NormalizeGroupSyntax(std::string_view pattern);

// The options every Compile uses: UTF-8, leftmost-first, case-sensitive, no logging.
RE2::Options DefaultOptions();

// Compiles the pattern (after NormalizeGroupSyntax). Fails with "error parsing regexp: " followed
// by the engine's description of the fault and the offending text.
Result<Regexp> Compile(std::string_view pattern);
Result<Regexp> Compile(std::string_view pattern, const RE2::Options& options);

// A bounded cache of compiled expressions by pattern text, for one call site that compiles
// patterns given at run time. Failures are not cached. Safe for concurrent use.
class CompileCache {
 public:
  static constexpr size_t kDefaultCapacity = 128;
  explicit CompileCache(size_t capacity = kDefaultCapacity) : cache_(capacity) {}
  Result<Regexp> Get(std::string_view pattern) {
    return cache_.GetOrCreate(pattern, [&] { return Compile(pattern); });
  }
  size_t Len() const { return cache_.Len(); }

 private:
  lru::Cache<std::string, Regexp> cache_;
};

}  // namespace kes::regex

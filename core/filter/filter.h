// Name filters: configuration entries that match a value literally (strict) or by a regular
// expression (regexp, RE2 syntax, unanchored), combined into one filter.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/error.h"

namespace kes::filter {

struct Config {
  std::string Strict;
  // Note the key "regexp" while the messages speak of "regex".
  std::string Regex;

  template <class V>
  void Visit(V& v) {
    v("strict", Strict);
    v("regexp", Regex);
  }

  // Exactly one of the two is set, and the expression compiles.
  Error Validate() const;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // Whether the text equals a strict entry or an expression finds a match in it.
  virtual bool MatchesText(std::string_view text) const = 0;

  // Any value: only a text can match.
  template <class T>
  bool Matches(const T& value) const {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return MatchesText(std::string_view(value));
    } else {
      return false;
    }
  }
};

// Entries are expected to have passed Validate; an expression that does not compile here stops
// the process.
std::shared_ptr<Filter> CreateFilter(const std::vector<Config>& entries);

}  // namespace kes::filter

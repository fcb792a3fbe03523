// Whitespace trimming of tokens: space, tab, line feed and carriage return, nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace kes::tramlet::trim {

// Takes a range and returns a range within it; nothing is copied. An absent range stays absent.
using TrimFunc = std::function<std::optional<std::string_view>(std::optional<std::string_view>)>;

std::optional<std::string_view> Nop(std::optional<std::string_view> data);
std::optional<std::string_view> Leading(std::optional<std::string_view> data);
std::optional<std::string_view> Trailing(std::optional<std::string_view> data);
std::optional<std::string_view> Whitespace(std::optional<std::string_view> data);

struct Config {
  bool PreserveLeading = false;
  bool PreserveTrailing = false;

  template <class V>
  void Visit(V& v) {
    v("preserve_leading_whitespaces", PreserveLeading, 1u);
    v("preserve_trailing_whitespaces", PreserveTrailing, 1u);
  }
  TrimFunc Func() const;
};

}  // namespace kes::tramlet::trim

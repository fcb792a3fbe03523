/*
 * Cuts whitespace from the ends of a token by narrowing its view, and picks the cutting function
 * from the two preserve flags.
 */
#include "collection/pkg/tramlet/trim/trim.h"

namespace kes::tramlet::trim {

namespace {

constexpr std::string_view kSpace = " \t\n\r";

}  // namespace

std::optional<std::string_view> Nop(std::optional<std::string_view> data) { return data; }

std::optional<std::string_view> Leading(std::optional<std::string_view> data) {
  if (!data) return data;
  const size_t i = data->find_first_not_of(kSpace);
  // For an all-blank token the empty view sits at the end of the data, so it stays present and
  // within the range.
  return i == std::string_view::npos ? data->substr(data->size()) : data->substr(i);
}

std::optional<std::string_view> Trailing(std::optional<std::string_view> data) {
  if (!data) return data;
  const size_t i = data->find_last_not_of(kSpace);
  // The index is that of the last byte kept, hence the + 1: "ab " gives i = 1 and keeps 2 bytes.
  return i == std::string_view::npos ? data->substr(0, 0) : data->substr(0, i + 1);
}

std::optional<std::string_view> Whitespace(std::optional<std::string_view> data) { return Leading(Trailing(data)); }

TrimFunc Config::Func() const {
  if (PreserveLeading && PreserveTrailing) return Nop;
  if (PreserveLeading) return Trailing;
  if (PreserveTrailing) return Leading;
  return Whitespace;
}

}  // namespace kes::tramlet::trim

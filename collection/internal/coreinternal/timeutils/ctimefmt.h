// Strptime-style time formats (%Y-%m-%d %H:%M:%S) translated to native layouts.
//
// Validate checks a format, ToNative turns it into one native layout, Format writes a time with
// it and Parse reads a value with it, trying several element spellings per directive so that
// values with or without zero padding and with space padding are accepted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "collection/internal/coreinternal/timeutils/time_layout.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::timeutils::ctimefmt {

Error Validate(std::string_view format);
Result<std::string> ToNative(std::string_view format);
Result<std::string> Format(std::string_view format, const Time& t);

// The caller's native parse: a layout in, a time or a failure out (the value, location and any
// locale are bound by the caller).
using ParseFunc = std::function<Result<Time>(const std::string& layout)>;

struct ParseResult {
  Time time;
  std::string layout;  // the last native layout tried; on success the one that parsed
  Error err;
};

// Searches the native layouts of format with parse. A ParseError in the result carries the
// strptime format as its layout.
ParseResult Parse(std::string_view format, const ParseFunc& parse);

// The layout mismatch of the locale facility: the value and the layout element that found no
// name of the locale.
class LayoutMismatchError final : public ErrorNode {
 public:
  LayoutMismatchError(std::string value, std::string layout_elem)
      : Value(std::move(value)), LayoutElem(std::move(layout_elem)) {}
  std::string Message() const override;

  std::string Value;
  std::string LayoutElem;
};

}  // namespace kes::timeutils::ctimefmt

// The locale facility: month names, weekday names and day periods of a BCP 47 language tag, and
// the translation of a value's names into the English ones that native layouts read.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::timeutils {

// Whether the locale facility knows the tag: "unsupported locale '<tag>', value must be a
// supported BCP 47 language tag" when it does not; "invalid locale '<tag>': <reason>" when the
// tag cannot be read.
Error ValidateLocale(std::string_view locale);

// Replaces, in layout order, one name of the locale for each name element of the layout
// ("January", "Jan", "Monday", "Mon", "PM", "pm") by the English name. A name element without a
// matching name in the value fails with a ctimefmt::LayoutMismatchError naming the element.
Result<std::string> TranslateLocalizedNames(std::string_view layout, std::string_view value, std::string_view locale);

}  // namespace kes::timeutils

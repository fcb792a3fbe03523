// Validation of the reference URL of a feature gate.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace kes::featuregate {

// Checks that text parses as a URL, absolute or relative, with the acceptance rules of a standard
// URL parser: no control characters; every "%" starts a two-digit hexadecimal escape; a scheme,
// when present, starts with a letter followed by letters, digits, "+", "-" or "."; a text starting
// with ":" has no scheme; without a scheme the first path segment has no ":"; an authority
// ("//host") has a host of letters, digits, escapes, non-ASCII bytes or the characters
// "-._~!$&'()*+,;=", or a bracketed IPv6 literal, and an optional numeric port. Path, query and
// fragment are otherwise free. Returns the reason when the text is refused.
Error ValidateURL(std::string_view text);

}  // namespace kes::featuregate

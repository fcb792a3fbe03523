// The fixed errors of the sampling model. Each is one value, compared by identity
// (errors::Is), also inside the joined error of a tracestate parse.
#pragma once

#include "core/base/error.h"

namespace kes::sampling {

// "invalid tracestate size": a header over 1024 bytes or 32 members, an `ot` value over 256 bytes,
// or a member key over its length limits.
const Error& ErrTracestateLimit();
// "invalid syntax": the header or the `ot` value breaks its grammar.
const Error& ErrTracestateSyntax();
// "r-value must have 14 hex digits"
const Error& ErrRValueDigits();
// "t-value exceeds 14 hex digits"
const Error& ErrTValueDigits();
// "t-value is empty"
const Error& ErrTValueMissing();
// "sampling probability out of the range [1/MaxAdjustedCount, 1]"
const Error& ErrProbabilityOutOfRange();
// "cannot raise existing sampling probability"
const Error& ErrCannotRaiseProbability();

}  // namespace kes::sampling

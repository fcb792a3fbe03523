// YAML text to configuration values, with one fixed scalar schema (see ParseYAML).
#pragma once

#include <string_view>

#include "core/base/result.h"
#include "core/confmap/value.h"

namespace kes::confmap {

// Parses the first YAML document of text into a value. An empty document (or one holding only
// comments) gives null.
//
// Scalar schema (YAML 1.2 core schema): a plain (unquoted, untagged) scalar is
//   - null for empty text, ~, null, Null, NULL;
//   - a boolean for true, True, TRUE, false, False, FALSE;
//   - an integer for [-+]?[0-9]+ (decimal, also with leading zeros), 0o[0-7]+ and
//     0x[0-9a-fA-F]+; an integer outside the 64-bit signed range becomes a floating-point number;
//   - a floating-point number for [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, and
//     [-+]?.inf / .nan in the spellings .inf .Inf .INF .nan .NaN .NAN;
//   - text otherwise.
// Quoted scalars are always text. The explicit tags !!str, !!int, !!float, !!bool and !!null force
// the type (an invalid value for the tag is an error); other tags are ignored. Map keys are text:
// a key that is not text takes its printed form (FormatValue). A key given twice in one map is an
// error. "<<" is an ordinary key. Aliases are copied where they are used; a document whose
// aliases expand to more than 200000 values is refused.
Result<Value> ParseYAML(std::string_view text);

// The value of one plain scalar under the schema above (empty text gives null).
Value ResolvePlainScalar(std::string_view s);

}  // namespace kes::confmap

// String converters: Concat, Split, Substring, ConvertCase, ToLowerCase, ToUpperCase,
// ToSnakeCase, ToCamelCase, Trim, TrimPrefix, TrimSuffix, HasPrefix, HasSuffix and Format. They
// read their arguments in the order written, return the first getter error unchanged, and count
// positions in bytes of the UTF-8 text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// Concat([vals...], delimiter): the texts of the values (nil as "<nil>") joined by the delimiter.
dyn::FactoryPtr NewConcatFactory();
// Split(target, delimiter): a list of the pieces, empty ones kept; an empty delimiter cuts after
// every character.
dyn::FactoryPtr NewSplitFactory();
// Substring(target, start, length, utf8_safe?): length bytes from start; with utf8_safe the bounds
// move onto character boundaries.
dyn::FactoryPtr NewSubstringFactory();
// ConvertCase(target, to_case): "lower", "upper", "snake" or "camel", checked when parsed.
dyn::FactoryPtr NewConvertCaseFactory();
dyn::FactoryPtr NewToLowerCaseFactory();
dyn::FactoryPtr NewToUpperCaseFactory();
dyn::FactoryPtr NewToSnakeCaseFactory();
dyn::FactoryPtr NewToCamelCaseFactory();
// Trim(target, replacement?): the characters of replacement (one space by default) taken off
// both ends.
dyn::FactoryPtr NewTrimFactory();
dyn::FactoryPtr NewTrimPrefixFactory();
dyn::FactoryPtr NewTrimSuffixFactory();
dyn::FactoryPtr NewHasPrefixFactory();
dyn::FactoryPtr NewHasSuffixFactory();
// Format(format, [vals...]): the format rendered by kes::text::Sprintf with the values; a verb
// that does not fit is written as a marker, never an error.
dyn::FactoryPtr NewFormatFactory();

// The case rules, as the converters apply them to a text.
std::string ToLowerText(std::string_view s);  // Unicode simple case mapping; bad bytes as U+FFFD
std::string ToUpperText(std::string_view s);
std::string ToSnakeText(std::string_view s);
std::string ToCamelText(std::string_view s);
// Format's rendering of collected values (for the fuzz target).
std::string FormatValues(std::string_view format, std::span<const dyn::Value> values);

// Concat, ConvertCase, HasPrefix, HasSuffix, Split, Format, Substring, Trim, TrimPrefix,
// TrimSuffix, ToCamelCase, ToLowerCase, ToSnakeCase, ToUpperCase, in the order of the standard
// converter list.
std::vector<dyn::FactoryPtr> StringConverters();

}  // namespace kes::ktl::ktlfuncs

// Converters that turn text into structured values and a map back into text: ParseJSON,
// ParseKeyValue, ParseCSV, ParseInt and ToKeyValueString.
//
// The expression bodies are also callable on their own (fuzz targets, benchmarks); each returns a
// new value that the caller owns, or an error and nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"

namespace kes::ktl::ktlfuncs {

dyn::FactoryPtr NewParseJSONFactory();
dyn::FactoryPtr NewParseKeyValueFactory();
dyn::FactoryPtr NewParseCSVFactory();
dyn::FactoryPtr NewParseIntFactory();
dyn::FactoryPtr NewToKeyValueStringFactory();

// The five converters above.
std::vector<dyn::FactoryPtr> TextParsingConverters();

inline dyn::Param RequiredParam(std::string name, dyn::ParamKind kind) {
  return dyn::Param{std::move(name), kind, false};
}
inline dyn::Param OptionalParam(std::string name, dyn::ParamKind kind) {
  return dyn::Param{std::move(name), kind, true};
}

// A parsed result that nests maps and lists deeper than pcommon::kMaxValueNestingDepth: the data
// model's decoders would refuse every message holding it.
Error ValueNestingTooDeep();

// A JSON object as a new Map, an array as a new Slice. Numbers become doubles, except integer
// literals beyond +-2^53 that fit a signed 64-bit integer, which stay integers.
Result<dyn::Value> ParseJSONText(std::string_view text);

// The pairs of a text as a new Map of strings.
Result<dyn::Value> ParseKeyValueText(std::string_view text, std::string_view delimiter,
                                     std::string_view pair_delimiter);

// A text integer in base 0 (prefix 0x, 0o, 0b or a leading 0 chooses; underscores between digits)
// or 2 to 36.
Result<int64_t> ParseIntText(std::string_view text, int64_t base);

// The CSV reading modes: quoted CSV with strict or lazy quotes, or a plain split at every delimiter.
enum class CSVMode { kStrict, kLazyQuotes, kIgnoreQuotes };
// The fields of one row; the delimiter is one character (a UTF-8 sequence).
Result<std::vector<std::string>> ReadCSVFields(std::string_view row, std::string_view delimiter, CSVMode mode);

}  // namespace kes::ktl::ktlfuncs

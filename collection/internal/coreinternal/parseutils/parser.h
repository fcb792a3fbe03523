// Parsing steps shared by the log parser operators and the transformation language's converters:
// CSV rows, header mapping, quote-aware splitting, key-value pairs and URIs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/value.h"

namespace kes::parseutils {

// Reads a CSV row (RFC 4180, variable number of fields, blank lines skipped) whose unquoted fields
// may continue over line breaks: the first field of every further record is joined to the last
// field so far with a line feed. lazy_quotes accepts quotes inside unquoted fields and lone quotes
// inside quoted ones. Failures: "no csv lines found"; "read csv line: parse error on line L,
// column C: ..." for a quoting fault.
Result<std::vector<std::string>> ReadCSVRow(std::string_view row, char delimiter, bool lazy_quotes);

// Header -> field (texts); "wrong number of fields: expected <headers>, found <fields>".
Result<pcommon::RawMap> MapCSVHeaders(const std::vector<std::string>& headers, const std::vector<std::string>& fields);

// Splits on delimiter (any non-empty text) outside single or double quotes; empty values are
// dropped, quotes removed, a backslash keeps the next character literal (and stays itself).
// "never reached the end of a quoted value" when a quote is left open.
Result<std::vector<std::string>> SplitString(std::string_view input, std::string_view delimiter);

// The map of every item that split at its first delimiter (key and value trimmed; later items
// win) and the failures of the others joined by "; ".
struct KeyValuePairs {
  pcommon::RawMap Map;
  Error Err;
};
KeyValuePairs ParseKeyValuePairs(const std::vector<std::string>& pairs, std::string_view delimiter);

// A URI's parts as attributes: semantic-convention keys (url.original, url.domain, url.scheme,
// url.path, url.port, url.fragment, url.user_info, url.username, url.password, url.query,
// url.extension) or, with semconv false, the short keys scheme, user, host, port, path, query. A
// value starting with "?" is a bare query: {query: {key: [values]}} or nothing.
Result<pcommon::RawMap> ParseURI(std::string_view value, bool semconv);

}  // namespace kes::parseutils

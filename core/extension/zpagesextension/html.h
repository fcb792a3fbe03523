// Escaping for the extension's own pages: element text and attribute values (HTML), query values
// in link addresses (percent-encoding) and JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace kes::zpagesextension::internal {

// &, <, >, " and ' as character references.
std::string EscapeHTML(std::string_view s);
// Every byte outside A-Z a-z 0-9 - _ . ~ as %XX (a blank as "+").
std::string QueryEscape(std::string_view s);
// A JSON string literal with quotes; <, > and & as \u escapes, invalid UTF-8 bytes as U+FFFD.
std::string JSONQuote(std::string_view s);

}  // namespace kes::zpagesextension::internal

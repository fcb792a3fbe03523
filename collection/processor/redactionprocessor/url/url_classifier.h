// The URL-path classifier: replaces the path segments that are likely to vary per request (ids,
// hashes, dates, e-mail addresses, long tokens) by "*", so that URLs and span names keep a bounded
// number of forms.
//
// The path is the text from the first "/" (after "scheme://host" when the text starts with a
// scheme) up to the first blank, "?" or "#"; what comes before and after it stays. A segment
// becomes "*" when it holds a digit (except short version segments such as v1 or v2.1), is 32
// bytes or longer, or holds a byte other than a letter, "_", "-", "." or "~". A text without a
// path is returned unchanged; the empty text stays empty. Classifying twice changes nothing more.
//
// Stateless: safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace kes::redactionprocessor::url {

std::string ClassifyURL(std::string_view text);

}  // namespace kes::redactionprocessor::url

// Percent-encoding as AWS signs and sends it, and the form bodies of the Query protocol.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kes::aws {

// Every byte but the unreserved ones (A-Z a-z 0-9 - _ . ~) as %XX in upper-case hex; a slash stays
// when keep_slash is set.
std::string URIEncode(std::string_view s, bool keep_slash = false);

// "k1=v1&k2=v2" with names and values URI-encoded, in the order given.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kes::aws

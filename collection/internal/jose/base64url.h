// The base64url alphabet without padding (RFC 4648 section 5), as JOSE uses it, and a comparison
// of secrets whose time does not depend on their content.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::jose {

std::string Base64URLEncode(std::string_view data);

// Decodes unpadded base64url. Padding, white space and bytes outside the alphabet fail with
// "illegal base64 data at input byte <offset>".
Result<std::string> Base64URLDecode(std::string_view text);

// Whether a and b hold the same bytes. Texts of different length differ at once; otherwise the
// time taken does not depend on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kes::jose

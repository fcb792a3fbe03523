// Unicode lower-casing of metadata keys.
#pragma once

#include <string>
#include <string_view>

namespace kes::client {

// Whether ToLower(s) differs from s.
bool HasUpper(std::string_view s);

// s with every upper-case letter mapped to lower case. Covered: ASCII, Latin-1, Latin Extended-A,
// the regular pairs of Latin Extended-B and Latin Extended Additional, Greek (without its
// extended block), Cyrillic with its supplement, Armenian and the full-width Latin letters; other
// code points, and bytes that are not valid UTF-8, are kept as they are. Header-like keys are
// ASCII in practice, so the limits only matter for exotic keys; NewMetadata and Get use the same
// mapping, so lookups stay consistent.
std::string ToLower(std::string_view s);

}  // namespace kes::client

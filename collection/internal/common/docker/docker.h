// Container image references: repository, tag and digest of a reference, and the canonical form
// of a digested one.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/log/logger.h"

namespace kes::docker {

struct ImageRef {
  std::string Repository;  // as written, registry host included
  std::string Tag;         // "latest" when the reference has none
  std::string SHA256;      // the digest's hex part, empty without a well-formed digest
  std::string Algorithm;   // the digest's algorithm ("sha256"), empty without one
};

// Splits an image reference. Syntax failures keep the reference checker's wording ("invalid
// reference format", "invalid reference format: repository name must be lowercase", ...).
Result<ImageRef> ParseImageName(std::string_view image);

// The full text (registry, repository, optional tag and digest) of a reference that carries both
// a name and a digest, short names expanded to the default registry; "not canonical image
// reference" otherwise.
Result<std::string> CanonicalImageRef(std::string_view image);

// One debug entry with the failure's text as message and the field image.
void LogParseError(const Error& err, std::string_view image, const log::Logger& logger);

}  // namespace kes::docker

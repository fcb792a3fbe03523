// Semantic versions (Semantic Versioning 2.0.0) read leniently: an optional leading "v", a major
// number, then optionally ".minor" and ".patch" (a missing part counts as 0), an optional
// pre-release after "-" and optional build metadata after "+"; at most 256 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::transformprocessor::traces {

// The longest version text that is read.
inline constexpr size_t kMaxSemVerLength = 256;

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string prerelease;  // without its "-"; empty when absent
  std::string build;       // without its "+"; empty when absent

  // "major.minor.patch", then "-prerelease" and "+build" when present.
  std::string String() const;
};

// Fails with "invalid semantic version" or "version string is too long (max 256 bytes)".
Result<SemVer> ParseSemVer(std::string_view text);

// Negative, zero or positive as a sorts before, with or after b: major, minor and patch in turn,
// then a version with a pre-release before the same version without one, pre-releases by their
// dot-separated identifiers; build metadata is ignored.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace kes::transformprocessor::traces

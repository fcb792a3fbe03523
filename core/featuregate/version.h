// Semantic versions of feature gates: the release that introduced a gate and the one that removes it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kes::featuregate {

// A semantic version: numeric segments (at least three, missing ones are 0), an optional
// pre-release part and optional build metadata.
//
// Accepted text: an optional leading "v", one or more decimal segments separated by ".", then
// optionally "-" and a pre-release of dot-separated identifiers, then optionally "+" and build
// metadata of dot-separated identifiers; identifiers are non-empty and made of ASCII letters,
// digits and "-". Examples: "v0.133.0", "1.2", "1.2.3-rc.1+build.5".
class Version {
 public:
  static Result<Version> Parse(std::string_view text);

  // The canonical text without "v": segments joined by "." (at least three), then "-<pre-release>"
  // and "+<build>" when present.
  std::string String() const;

  // Semantic-version precedence: segments numerically (missing ones as 0), then a version without
  // pre-release above one with it, then pre-release identifiers one by one (numeric ones
  // numerically and below alphanumeric ones, which compare in byte order; a shorter list that is a
  // prefix of the other is lower). Build metadata does not take part.
  std::strong_ordering Compare(const Version& other) const;

  const std::vector<uint64_t>& segments() const { return segments_; }
  const std::string& prerelease() const { return prerelease_; }
  const std::string& metadata() const { return metadata_; }

 private:
  std::vector<uint64_t> segments_;
  std::string prerelease_;
  std::string metadata_;
};

}  // namespace kes::featuregate

// The legacy string filter set: the one primitive behind every include/exclude comparison of
// names, severities, attribute values and library names. A set answers whether a text matches,
// either by exact membership ("strict") or by regular expressions ("regexp").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/filter/filterset/regexp/regexp.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::filter::filterset {

// How a filter set compares: "strict" or "regexp", exactly as written (letter case matters).
using MatchType = std::string;

inline constexpr std::string_view kRegexp = "regexp";
inline constexpr std::string_view kStrict = "strict";
// The key that names the match type in a section.
inline constexpr std::string_view kMatchTypeFieldName = "match_type";

// Embedded in every match section: its keys stand directly in the section.
struct Config {
  filterset::MatchType MatchType;
  // Only read by the regexp kind; absent means no cache.
  std::optional<regexp::Config> RegexpConfig;

  template <class V>
  void Visit(V& v) {
    v("match_type", MatchType);
    v("regexp", RegexpConfig);
  }
};

// Answers whether a text matches. Built once and shared by every thread.
class FilterSet {
 public:
  virtual ~FilterSet() = default;
  virtual bool Matches(std::string_view text) const = 0;
};

using FilterSetPtr = std::shared_ptr<const FilterSet>;

// A set of the kind config.MatchType from the texts filters; an unknown kind fails with
// NewUnrecognizedMatchTypeError, a regexp build with the engine's or the cache's error.
[[nodiscard]] Result<FilterSetPtr> CreateFilterSet(const std::vector<std::string>& filters, const Config& config);

// "unrecognized match_type: '<type>', valid types are: [regexp strict]".
Error NewUnrecognizedMatchTypeError(std::string_view match_type);

}  // namespace kes::filter::filterset

// The span processor's configuration: the legacy include/exclude selection (keys "include" and
// "exclude" at the top level), the renaming rules ("name") and the status to set ("status").
// Everything is accepted by Validate; the checks run when the processor is created.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collection/internal/filter/filterconfig/filterconfig.h"

namespace kes::spanprocessor {

// Rules that take parts of the span name out into attributes.
struct ToAttributes {
  // Regular expressions with named groups; the text each group matches becomes an attribute named
  // after the group, and the name keeps "{<group>}" in its place.
  std::vector<std::string> Rules;
  // Stop after the first rule that matches.
  bool BreakAfterMatch = false;
  // Write the attributes but leave the name as it was.
  bool KeepOriginalName = false;

  template <class V>
  void Visit(V& v) {
    v("rules", Rules);
    v("break_after_match", BreakAfterMatch);
    v("keep_original_name", KeepOriginalName);
  }
};

// The renaming rules.
struct Name {
  // Attribute keys whose values, in this order, make up the new name.
  std::vector<std::string> FromAttributes;
  // Put between two values of FromAttributes.
  std::string Separator;
  std::optional<spanprocessor::ToAttributes> ToAttributes;

  template <class V>
  void Visit(V& v) {
    v("from_attributes", FromAttributes);
    v("separator", Separator);
    v("to_attributes", ToAttributes);
  }
};

// The status every selected span gets.
struct Status {
  // "Ok", "Error" or "Unset".
  std::string Code;
  // The status message; only with "Error".
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("code", Code);
    v("description", Description);
  }
};

inline constexpr std::string_view kStatusCodeOk = "Ok";
inline constexpr std::string_view kStatusCodeError = "Error";
inline constexpr std::string_view kStatusCodeUnset = "Unset";

struct Config {
  filter::filterconfig::MatchConfig MatchConfig;
  spanprocessor::Name Name;
  std::optional<spanprocessor::Status> Status;

  template <class V>
  void Visit(V& v) {
    v.Squash("matchconfig", MatchConfig);
    v("name", Name);
    v("status", Status);
  }
};

}  // namespace kes::spanprocessor

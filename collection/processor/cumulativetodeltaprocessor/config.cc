/*
 * Checks the include and exclude sections before a processor is made. Names and match type must
 * come together in each section, and metric kinds are compared in lower case; the first failure is
 * returned and ends the check.
 */
#include "collection/processor/cumulativetodeltaprocessor/config.h"

#include <algorithm>
#include <cctype>

namespace kes::cumulativetodeltaprocessor {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs a value in unsigned char's range; a negative char would be undefined
  // behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Error ValidateTypes(const std::vector<std::string>& types, std::string_view section) {
  for (const auto& t : types) {
    // Only the comparison uses the lowered copy: Summary is rejected as summary but reported as
    // Summary.
    const std::string l = Lower(t);
    if (l != "sum" && l != "histogram" && l != "exponentialhistogram") {
      return Errorf("found invalid metric type in {}.metric_types: {}. Valid values are {}", section, t,
                    "[exponentialhistogram histogram sum]");
    }
  }
  return {};
}

}  // namespace

Error Config::Validate() const {
  if ((!Include.Metrics.empty() && Include.Config.MatchType.empty()) ||
      (!Exclude.Metrics.empty() && Exclude.Config.MatchType.empty())) {
    return NewError("match_type must be set if metrics are supplied");
  }
  if ((!Include.Config.MatchType.empty() && Include.Metrics.empty()) ||
      (!Exclude.Config.MatchType.empty() && Exclude.Metrics.empty())) {
    return NewError("metrics must be supplied if match_type is set");
  }
  if (Error err = ValidateTypes(Exclude.MetricTypes, "exclude")) return err;
  return ValidateTypes(Include.MetricTypes, "include");
}

}  // namespace kes::cumulativetodeltaprocessor

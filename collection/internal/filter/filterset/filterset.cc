/*
 * Turns a list of texts and a match type into one matcher behind the FilterSet interface.
 * CreateFilterSet compares the type with the two known names, lets the regexp or strict builder
 * make the concrete set, and wraps it in SetOf, which forwards Matches to it.
 */
#include "collection/internal/filter/filterset/filterset.h"

#include "collection/internal/filter/filterset/strict/strict.h"

namespace kes::filter::filterset {

namespace {

// Either kind behind the common interface.
template <class Set>
class SetOf final : public FilterSet {
 public:
  explicit SetOf(std::shared_ptr<const Set> set) : set_(std::move(set)) {}
  bool Matches(std::string_view text) const override { return set_->Matches(text); }

 private:
  std::shared_ptr<const Set> set_;
};

}  // namespace

Result<FilterSetPtr> CreateFilterSet(const std::vector<std::string>& filters, const Config& config) {
  if (config.MatchType == kRegexp) {
    Result<std::shared_ptr<const regexp::FilterSet>> fs = regexp::NewFilterSet(filters, config.RegexpConfig);
    if (!fs.ok()) return fs.error();
    return FilterSetPtr(std::make_shared<SetOf<regexp::FilterSet>>(std::move(*fs)));
  }
  // Building a strict set has no error path, and RegexpConfig is not looked at, so a negative
  // cache size passes unnoticed here.
  if (config.MatchType == kStrict) {
    return FilterSetPtr(std::make_shared<SetOf<strict::FilterSet>>(strict::NewFilterSet(filters)));
  }
  return NewUnrecognizedMatchTypeError(config.MatchType);
}

Error NewUnrecognizedMatchTypeError(std::string_view match_type) {
  return Errorf("unrecognized {}: '{}', valid types are: [{} {}]", kMatchTypeFieldName, match_type, kRegexp, kStrict);
}

}  // namespace kes::filter::filterset

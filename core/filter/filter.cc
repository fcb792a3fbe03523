/*
 * Checks filter entries and combines them into one matcher. Validate looks at a single entry;
 * CreateFilter spreads the entries over a set of literals and a list of compiled expressions.
 * MatchesText asks the set first and then tries the expressions in order until one matches.
 */
#include "core/filter/filter.h"

#include <re2/re2.h>

#include <set>

#include "core/base/fatal.h"

namespace kes::filter {

namespace {

class CombinedFilter final : public Filter {
 public:
  bool MatchesText(std::string_view text) const override {
    if (stricts_.find(text) != stricts_.end()) return true;
    for (const auto& re : regexes_) {
      if (RE2::PartialMatch(text, *re)) return true;
    }
    return false;
  }

  // std::less<> lets find take the string_view without building a std::string.
  std::set<std::string, std::less<>> stricts_;
  std::vector<std::unique_ptr<RE2>> regexes_;
};

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

Error Config::Validate() const {
  if (Strict.empty() && Regex.empty()) return NewError("must specify either strict or regex");
  if (!Strict.empty() && !Regex.empty()) return NewError("strict and regex cannot be used together");
  if (!Regex.empty()) {
    // Compiled only to learn whether it is valid; CreateFilter compiles it again.
    RE2 re(Regex, QuietOptions());
    if (!re.ok()) return NewError(re.error());
  }
  return Error();
}

std::shared_ptr<Filter> CreateFilter(const std::vector<Config>& entries) {
  auto f = std::make_shared<CombinedFilter>();
  for (const auto& e : entries) {
    // An empty field adds nothing, so without entries the filter matches nothing.
    if (!e.Strict.empty()) f->stricts_.insert(e.Strict);
    if (!e.Regex.empty()) {
      auto re = std::make_unique<RE2>(e.Regex, QuietOptions());
      if (!re->ok()) Fatal("filter: invalid regular expression " + e.Regex + ": " + re->error());
      f->regexes_.push_back(std::move(re));
    }
  }
  return f;
}

}  // namespace kes::filter

/*
 * Turns a user-agent string into name and version fields by trying regular expressions in table
 * order. The private constructor compiles both rule tables into client_ and os_, and Default()
 * hands out the one shared instance, which is const from then on. ParseClient and ParseOS pass one
 * of these lists to Apply together with pointers to their result's fields, and Apply writes
 * through those pointers.
 */
#include "collection/pkg/ktl/ktlfuncs/user_agent.h"

#include "collection/internal/common/regex/regex.h"

namespace kes::ktl::ktlfuncs::useragent {
namespace {

// The whole match plus groups 1 to 9, the highest that a one-digit reference can name.
constexpr int kMaxGroups = 10;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The replacement with $1..$9 replaced by the groups (absent groups give nothing).
std::string Substitute(std::string_view repl, const re2::StringPiece* groups, int ngroups) {
  std::string out;
  for (size_t i = 0; i < repl.size(); ++i) {
    // One digit is read: "$12" is group 1 followed by a literal 2, while "$0" and a "$" at the end
    // are copied as they stand.
    if (repl[i] == '$' && i + 1 < repl.size() && repl[i + 1] >= '1' && repl[i + 1] <= '9') {
      int g = repl[i + 1] - '0';
      if (g < ngroups && groups[g].data() != nullptr) out.append(groups[g].data(), groups[g].size());
      ++i;
    } else {
      out += repl[i];
    }
  }
  return std::string(Trim(out));
}

}  // namespace

std::string JoinVersion(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    // The dot depends on position, not on what was written before: ("1", "", "3") gives "1.3" and
    // ("", "2") gives ".2".
    if (!first && !p.empty()) out += '.';
    out += p;
    first = false;
  }
  return out;
}

Parser::Parser() {
  RE2::Options opts = regex::DefaultOptions();
  auto add = [&](std::vector<Rule>& rules, const char* re, std::initializer_list<const char*> repl) {
    auto compiled = std::make_unique<RE2>(re, opts);
    // A refused rule is dropped without stopping the others, which keep their relative order and
    // so their priority.
    if (!compiled->ok()) {
      refused_.push_back(std::string(re) + ": " + compiled->error());
      return;
    }
    Rule r{std::move(compiled), {}};
    size_t k = 0;
    for (const char* x : repl) r.replacements[k++] = x;
    rules.push_back(std::move(r));
  };
  client_.reserve(kClientRuleCount);
  for (size_t i = 0; i < kClientRuleCount; ++i) {
    const auto& c = kClientRules[i];
    // Clients have four fields, so the fifth slot is padded with null and ParseClient's count of 4
    // keeps Apply from reading it.
    add(client_, c.regex, {c.family_replacement, c.v1_replacement, c.v2_replacement, c.v3_replacement, nullptr});
  }
  os_.reserve(kOSRuleCount);
  for (size_t i = 0; i < kOSRuleCount; ++i) {
    const auto& o = kOSRules[i];
    add(os_, o.regex,
        {o.os_replacement, o.os_v1_replacement, o.os_v2_replacement, o.os_v3_replacement, o.os_v4_replacement});
  }
}

const Parser& Parser::Default() {
  // Never deleted, so the reference stays valid even while other static objects are being
  // destroyed.
  static const Parser* p = new Parser();
  return *p;
}

bool Parser::Apply(const std::vector<Rule>& rules, std::string_view ua, size_t nfields, std::string* fields[]) {
  re2::StringPiece groups[kMaxGroups];
  for (const auto& r : rules) {
    // n bounds every read of groups. A rule with 2 capturing groups gives n = 3, so the third
    // field (g = 3) is cleared unless it has a replacement.
    int n = std::min(kMaxGroups, 1 + r.re->NumberOfCapturingGroups());
    if (!r.re->Match(ua, 0, ua.size(), RE2::UNANCHORED, groups, n)) continue;
    for (size_t f = 0; f < nfields; ++f) {
      const int g = static_cast<int>(f) + 1;
      if (r.replacements[f] != nullptr) {
        *fields[f] = Substitute(r.replacements[f], groups, n);
      } else if (g < n && groups[g].data() != nullptr) {
        *fields[f] = std::string(Trim(std::string_view(groups[g].data(), groups[g].size())));
      } else {
        fields[f]->clear();
      }
    }
    return true;
  }
  return false;
}

Client Parser::ParseClient(std::string_view ua) const {
  Client c;
  std::string* fields[] = {&c.family, &c.major, &c.minor, &c.patch};
  if (!Apply(client_, ua, 4, fields)) return Client();
  // A rule can match and still leave the family empty, for example when its group took no part in
  // the match.
  if (c.family.empty()) c.family = "Other";
  return c;
}

OS Parser::ParseOS(std::string_view ua) const {
  OS o;
  std::string* fields[] = {&o.family, &o.major, &o.minor, &o.patch, &o.patch_minor};
  if (!Apply(os_, ua, 5, fields)) return OS();
  if (o.family.empty()) o.family = "Other";
  return o;
}

}  // namespace kes::ktl::ktlfuncs::useragent

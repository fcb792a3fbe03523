// The user-agent parser: the client and operating-system rules of uap-core's regexes.yaml, turned
// into the tables below at build time (tools/uapgen/uapgen.py), compiled once per process.
//
// The first rule whose expression matches (unanchored) decides. A field with a replacement takes
// the replacement with "$1" to "$9" replaced by the groups' texts, else the group of its position
// (client: family, major, minor, patch are groups 1 to 4; operating system: family, major, minor,
// patch, patch minor groups 1 to 5); surrounding white space is trimmed. No matching rule gives
// the family "Other" and empty versions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace kes::ktl::ktlfuncs::useragent {

struct ClientRule {
  const char* regex;
  const char* family_replacement;  // null when absent, as the other replacements
  const char* v1_replacement;
  const char* v2_replacement;
  const char* v3_replacement;
};
struct OSRule {
  const char* regex;
  const char* os_replacement;
  const char* os_v1_replacement;
  const char* os_v2_replacement;
  const char* os_v3_replacement;
  const char* os_v4_replacement;
};
// Generated.
extern const ClientRule kClientRules[];
extern const size_t kClientRuleCount;
extern const OSRule kOSRules[];
extern const size_t kOSRuleCount;

struct Client {
  std::string family = "Other";
  std::string major, minor, patch;
};
struct OS {
  std::string family = "Other";
  std::string major, minor, patch, patch_minor;
};

// The parts joined by "." after the first, each only when not empty ("1.2", "1", "").
std::string JoinVersion(std::initializer_list<std::string_view> parts);

class Parser {
 public:
  // The process's parser, compiled on first use and never changed.
  static const Parser& Default();

  Client ParseClient(std::string_view ua) const;
  OS ParseOS(std::string_view ua) const;

  // Rules whose expression the engine refused (left out).
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  Parser();
  struct Rule {
    std::unique_ptr<RE2> re;
    const char* replacements[5];
  };
  // The fields of the first matching rule; false when none matches.
  static bool Apply(const std::vector<Rule>& rules, std::string_view ua, size_t nfields, std::string* fields[]);

  std::vector<Rule> client_;
  std::vector<Rule> os_;
  std::vector<std::string> refused_;
};

}  // namespace kes::ktl::ktlfuncs::useragent

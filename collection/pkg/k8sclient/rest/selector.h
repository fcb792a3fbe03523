// Label and field selectors of the Kubernetes API: parsing, matching and their text forms.
//
// Label selectors: requirements joined by ",": "k", "!k", "k=v", "k==v", "k!=v", "k in (a,b)",
// "k notin (a,b)", "k>1", "k<1". Field selectors: "k=v", "k==v", "k!=v" joined by ","; in a
// field value the characters "\", "," and "=" are escaped with a backslash. An empty selector
// selects everything and its text is empty.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kes::k8sclient {

using Set = std::map<std::string, std::string, std::less<>>;

class LabelSelector {
 public:
  enum class Op { kExists, kDoesNotExist, kEquals, kNotEquals, kIn, kNotIn, kGreaterThan, kLessThan };
  struct Requirement {
    std::string key;
    Op op = Op::kExists;
    std::vector<std::string> values;  // sorted for kIn and kNotIn
  };

  LabelSelector() = default;
  static Result<LabelSelector> Parse(std::string_view text);
  // Selects the objects whose labels equal every entry of set.
  static LabelSelector FromSet(const Set& set);

  bool Matches(const Set& labels) const;
  bool Empty() const { return reqs_.empty(); }
  // The canonical text ("a=b,c in (d,e)"); Parse(String()) gives the same selector.
  std::string String() const;
  const std::vector<Requirement>& Requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

class FieldSelector {
 public:
  struct Term {
    std::string field;
    bool equals = true;
    std::string value;  // unescaped
  };

  FieldSelector() = default;
  static Result<FieldSelector> Parse(std::string_view text);
  // The one-term selector "field=value", the value escaped.
  static FieldSelector OneTermEqual(std::string field, std::string value);

  // fields: the object's field values by path ("metadata.name"); a missing field counts as "".
  bool Matches(const Set& fields) const;
  bool Empty() const { return terms_.empty(); }
  std::string String() const;
  const std::vector<Term>& Terms() const { return terms_; }

 private:
  std::vector<Term> terms_;
};

// Escapes "\", "," and "=" in a field-selector value.
std::string EscapeFieldValue(std::string_view value);
// The reverse; a backslash before any other character, or at the end, is an error.
Result<std::string> UnescapeFieldValue(std::string_view value);

}  // namespace kes::k8sclient

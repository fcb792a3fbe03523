/*
 * Label and field selector texts are parsed into lists of conditions, matched against maps of
 * strings and written back in a canonical form. Label texts go through a small lexer that skips
 * spaces, while field texts are split by hand because their values may hold escaped punctuation.
 * Both parsers sort their conditions by key or field, so equivalent texts in a different order
 * print alike. Matching joins the conditions with AND, which makes an empty selector match
 * everything.
 */
#include "collection/pkg/k8sclient/rest/selector.h"

#include <algorithm>
#include <cctype>

#include "core/base/text.h"

namespace kes::k8sclient {

namespace {

// The cast matters because std::isalnum is undefined for negative char values.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A label value: empty, or at most 63 of [A-Za-z0-9-_.] starting and ending alphanumeric.
bool ValidLabelValue(std::string_view v) {
  // Also keeps front() and back() below from being called on an empty view.
  if (v.empty()) return true;
  if (v.size() > 63 || !IsAlnum(v.front()) || !IsAlnum(v.back())) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A label key: an optional DNS-subdomain prefix and "/", then a name as a non-empty value.
bool ValidLabelKey(std::string_view k) {
  std::string_view name = k;
  if (size_t slash = k.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = k.substr(0, slash);
    // Only the first slash splits the key; a second one stays in the name, where ValidLabelValue
    // refuses it.
    name = k.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 253) return false;
    for (char c : prefix) {
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
            c == '.')) {
        return false;
      }
    }
  }
  // An empty value is valid but an empty name is not, so "a/" needs its own test.
  return !name.empty() && ValidLabelValue(name);
}

// A cursor over the selector text. The reading methods skip leading spaces first, and pos_ never
// passes the end, which keeps substr(pos_) from throwing. Word returns views into the text, so the
// text must outlive them.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size();
  }
  char Peek() {
    SkipSpace();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool Consume(std::string_view tok) {
    SkipSpace();
    if (s_.substr(pos_).substr(0, tok.size()) != tok) return false;
    pos_ += tok.size();
    return true;
  }
  // A run of characters that are not spaces nor one of the selector's punctuation.
  std::string_view Word() {
    // The result may be empty, and the caller decides whether that is allowed: "a=" has a valid
    // empty value, while "=b" fails as an empty key. "/" does not end a word, so a prefixed key is
    // read whole.
    SkipSpace();
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '=' || c == '!' || c == '(' || c == ')' ||
          c == '<' || c == '>') {
        break;
      }
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }
  // A keyword ("in", "notin") followed by a space or "(".
  bool Keyword(std::string_view kw) {
    SkipSpace();
    if (s_.substr(pos_).substr(0, kw.size()) != kw) return false;
    size_t after = pos_ + kw.size();
    // Without this test "a inside" would be read as the operator "in" followed by "side". The end
    // of the text also ends the keyword; Parse then reports the missing "(".
    if (after < s_.size() && !std::isspace(static_cast<unsigned char>(s_[after])) && s_[after] != '(') return false;
    pos_ = after;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Error BadSelector(std::string_view text, std::string_view why) {
  return Errorf("unable to parse requirement: {}: {}", why, text::Quote(text));
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector sel;
  Lexer lx(text);
  if (lx.AtEnd()) return sel;
  while (true) {
    Requirement r;
    if (lx.Consume("!")) {
      r.op = Op::kDoesNotExist;
      r.key = std::string(lx.Word());
      if (!ValidLabelKey(r.key)) return BadSelector(text, "invalid label key");
    } else {
      r.key = std::string(lx.Word());
      if (!ValidLabelKey(r.key)) return BadSelector(text, "invalid label key");
      // A bare key is recognised by what follows it. The comma is only peeked at, since the end of
      // the loop consumes it.
      if (lx.AtEnd() || lx.Peek() == ',') {
        r.op = Op::kExists;
      } else if (lx.Consume("==") || lx.Consume("=")) {
        r.op = Op::kEquals;
      } else if (lx.Consume("!=")) {
        r.op = Op::kNotEquals;
      } else if (lx.Consume(">")) {
        r.op = Op::kGreaterThan;
      } else if (lx.Consume("<")) {
        r.op = Op::kLessThan;
      } else if (lx.Keyword("notin")) {
        r.op = Op::kNotIn;
      } else if (lx.Keyword("in")) {
        r.op = Op::kIn;
      } else {
        return BadSelector(text, "expected an operator");
      }
      if (r.op == Op::kIn || r.op == Op::kNotIn) {
        if (!lx.Consume("(")) return BadSelector(text, "expected '('");
        while (true) {
          // An empty word is a valid value, so "a in ()" yields one empty value and not an empty
          // list.
          std::string_view v = lx.Word();
          if (!ValidLabelValue(v)) return BadSelector(text, "invalid label value");
          r.values.emplace_back(v);
          if (lx.Consume(")")) break;
          if (!lx.Consume(",")) return BadSelector(text, "expected ',' or ')'");
        }
        // Matches uses binary_search, which needs this order. Sorting and removing duplicates also
        // makes "(b,a,b)" print as "(a,b)".
        std::sort(r.values.begin(), r.values.end());
        r.values.erase(std::unique(r.values.begin(), r.values.end()), r.values.end());
      } else if (r.op != Op::kExists) {
        std::string_view v = lx.Word();
        if (r.op == Op::kGreaterThan || r.op == Op::kLessThan) {
          // The number is only checked here; the text is stored and Matches parses it again.
          if (!text::ParseInt<int64_t>(v, 10).ok()) return BadSelector(text, "expected an integer");
        } else if (!ValidLabelValue(v)) {
          return BadSelector(text, "invalid label value");
        }
        r.values.emplace_back(v);
      }
    }
    sel.reqs_.push_back(std::move(r));
    if (lx.AtEnd()) break;
    // After a comma another requirement must follow, so "a," fails on the next round with an empty
    // key.
    if (!lx.Consume(",")) return BadSelector(text, "expected ','");
  }
  // Stable, so that requirements on the same key, such as "a>1,a<5", keep their written order.
  std::stable_sort(sel.reqs_.begin(), sel.reqs_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
  return sel;
}

LabelSelector LabelSelector::FromSet(const Set& set) {
  LabelSelector sel;
  // The map iterates in key order, so the requirements come out sorted as they do from Parse.
  for (const auto& [k, v] : set) sel.reqs_.push_back({k, Op::kEquals, {v}});
  return sel;
}

// Stops at the first requirement that fails. A missing label satisfies kDoesNotExist, kNotEquals
// and kNotIn and fails the other operators.
bool LabelSelector::Matches(const Set& labels) const {
  for (const Requirement& r : reqs_) {
    auto it = labels.find(r.key);
    const bool has = it != labels.end();
    switch (r.op) {
      case Op::kExists:
        if (!has) return false;
        break;
      case Op::kDoesNotExist:
        if (has) return false;
        break;
      case Op::kEquals:
        // values[0] exists because Parse and FromSet store exactly one value for this operator.
        // "a=" needs the label to be present with an empty value.
        if (!has || it->second != r.values[0]) return false;
        break;
      case Op::kNotEquals:
        if (has && it->second == r.values[0]) return false;
        break;
      case Op::kIn:
        if (!has || !std::binary_search(r.values.begin(), r.values.end(), it->second)) return false;
        break;
      case Op::kNotIn:
        if (has && std::binary_search(r.values.begin(), r.values.end(), it->second)) return false;
        break;
      case Op::kGreaterThan:
      case Op::kLessThan: {
        if (!has) return false;
        auto have = text::ParseInt<int64_t>(it->second, 10);
        auto want = text::ParseInt<int64_t>(r.values[0], 10);
        // A label that is not an integer is no match rather than an error: "gen<3" does not select
        // gen=x.
        if (!have.ok() || !want.ok()) return false;
        if (r.op == Op::kGreaterThan ? !(*have > *want) : !(*have < *want)) return false;
        break;
      }
    }
  }
  return true;
}

std::string LabelSelector::String() const {
  std::string out;
  for (const Requirement& r : reqs_) {
    if (!out.empty()) out += ',';
    switch (r.op) {
      case Op::kExists:
        out += r.key;
        break;
      case Op::kDoesNotExist:
        out += '!' + r.key;
        break;
      case Op::kEquals:
        out += r.key + '=' + r.values[0];
        break;
      case Op::kNotEquals:
        out += r.key + "!=" + r.values[0];
        break;
      case Op::kGreaterThan:
        out += r.key + '>' + r.values[0];
        break;
      case Op::kLessThan:
        out += r.key + '<' + r.values[0];
        break;
      case Op::kIn:
      case Op::kNotIn: {
        // The spaces are needed: without them Word would read "tierin" as one key.
        out += r.key + (r.op == Op::kIn ? " in (" : " notin (");
        for (size_t i = 0; i < r.values.size(); ++i) out += (i ? "," : "") + r.values[i];
        out += ')';
        break;
      }
    }
  }
  return out;
}

std::string EscapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> UnescapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      // The length test comes first, so a trailing backslash is refused without reading past the
      // end.
      if (i + 1 >= value.size() || (value[i + 1] != '\\' && value[i + 1] != ',' && value[i + 1] != '=')) {
        return Errorf("invalid field selector: invalid escape sequence in {}", text::Quote(value));
      }
      // Advancing i here steps over the escaped character, which would otherwise be refused as
      // unescaped on the next round.
      out += value[++i];
    } else if (c == ',' || c == '=') {
      return Errorf("invalid field selector: unescaped {} in {}", c, text::Quote(value));
    } else {
      out += c;
    }
  }
  return out;
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector sel;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Split at the first unescaped ",".
    size_t end = 0;
    while (end < rest.size() && rest[end] != ',') end += rest[end] == '\\' ? 2 : 1;
    // The scan steps over a backslash and its follower together, so a trailing backslash
    // overshoots: for "a=b\" end reaches 5 on a text of 4.
    end = std::min(end, rest.size());
    std::string_view term = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    if (term.empty()) {
      // A lone "," counts as an empty selector, while an empty term beside others, as in
      // "a=b,,c=d", is an error.
      if (rest.empty() && sel.terms_.empty()) break;
      return Errorf("invalid selector: {}", text::Quote(text));
    }
    size_t op = term.find_first_of("!=");
    if (op == std::string_view::npos || op == 0) return Errorf("invalid selector: {}", text::Quote(text));
    Term t;
    t.field = std::string(term.substr(0, op));
    std::string_view value;
    if (term.substr(op, 2) == "!=") {
      t.equals = false;
      value = term.substr(op + 2);
    } else if (term.substr(op, 2) == "==") {
      value = term.substr(op + 2);
    } else if (term[op] == '=') {
      value = term.substr(op + 1);
    } else {
      return Errorf("invalid selector: {}", text::Quote(text));
    }
    // Unescaping waits until the term is cut out, because the backslashes mark which commas do not
    // separate terms.
    auto v = UnescapeFieldValue(value);
    if (!v.ok()) return v.error();
    t.value = std::move(*v);
    sel.terms_.push_back(std::move(t));
  }
  std::stable_sort(sel.terms_.begin(), sel.terms_.end(), [](const Term& a, const Term& b) { return a.field < b.field; });
  return sel;
}

FieldSelector FieldSelector::OneTermEqual(std::string field, std::string value) {
  FieldSelector sel;
  // The value is stored as given and String() escapes it, so callers pass it unescaped.
  sel.terms_.push_back({std::move(field), true, std::move(value)});
  return sel;
}

bool FieldSelector::Matches(const Set& fields) const {
  for (const Term& t : terms_) {
    auto it = fields.find(t.field);
    std::string_view have = it == fields.end() ? std::string_view() : std::string_view(it->second);
    // The term fails when equality differs from what it asks. For "status.phase!=Failed" and a
    // missing field, "" == "Failed" is false and equals is false, so the term holds.
    if ((have == t.value) != t.equals) return false;
  }
  return true;
}

std::string FieldSelector::String() const {
  std::string out;
  for (const Term& t : terms_) {
    if (!out.empty()) out += ',';
    out += t.field + (t.equals ? "=" : "!=") + EscapeFieldValue(t.value);
  }
  return out;
}

}  // namespace kes::k8sclient

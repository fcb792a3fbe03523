/*
 * Translates glob patterns into RE2 syntax in one left-to-right pass and matches whole texts
 * against the compiled program. Both compile entry points pass the result of ToRegexp, error
 * included, to FromRegexp, which builds the shared object. The rune decoder serves both ends: it
 * cuts patterns into characters, and it finds the bytes of an invalid text that must be replaced
 * before matching.
 */
#include "collection/pkg/ktl/ktlfuncs/glob.h"

#include <cstdint>
#include <optional>

#include "core/base/text.h"

namespace kes::ktl::ktlfuncs {
namespace {

// The length of the UTF-8 sequence at s[i] and its code point (an invalid byte counts alone).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A lead byte whose sequence would run past the end counts alone, which keeps the reads below
  // inside s.
  if (n == 1 || i + n > s.size()) {
    *cp = b;
    return 1;
  }
  // The mask keeps the lead byte's payload bits. For 0xC3 0xA9, n is 2 and the mask 0x1F, so v
  // starts as 3 and ends as (3 << 6) | 0x29 = 0xE9.
  uint32_t v = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      *cp = b;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

void AppendLiteral(std::string& out, std::string_view ch) { out += RE2::QuoteMeta(ch); }

// One class member as RE2 class syntax.
void AppendMember(std::string& out, std::string_view ch) {
  unsigned char c = static_cast<unsigned char>(ch[0]);
  // Punctuation is escaped so that ']', '^' or '-' cannot act as class syntax. Letters and digits
  // stay bare, because a backslash would give some of them a meaning, as in \d.
  if (c < 0x80 && !std::isalnum(c)) {
    if (c == 0) {
      out += "\\x00";
      return;
    }
    out += '\\';
  }
  out += ch;
}

struct Member {
  std::string_view text;
  uint32_t cp;
  bool escaped;
};

}  // namespace

Result<std::string> Glob::ToRegexp(std::string_view p, std::optional<char> separator) {
  // What a single '*' or '?' matches: any character, or any but the separator.
  std::string any = "(?s:.)";
  std::string sep_member;
  if (separator) {
    AppendMember(sep_member, std::string_view(&*separator, 1));
    any = "[^" + sep_member + "]";
  }
  std::string out;
  out.reserve(p.size() * 2);
  int depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    uint32_t cp;
    char c = p[i];
    if (c == '*') {
      const size_t from = i;
      while (i < p.size() && p[i] == '*') ++i;
      // A run of stars becomes one item. With separator '.', "a*" gives "a[^\.]*" and "a**" gives
      // "a(?s:.*)".
      out += separator && i - from == 1 ? any + "*" : "(?s:.*)";
      continue;
    }
    if (c == '?') {
      out += any;
      ++i;
      continue;
    }
    if (c == '{') {
      ++depth;
      out += "(?:";
      ++i;
      continue;
    }
    // Outside a group, '}' and ',' fall through to the literal case at the end of the loop.
    if (c == '}' && depth > 0) {
      --depth;
      out += ")";
      ++i;
      continue;
    }
    if (c == ',' && depth > 0) {
      out += "|";
      ++i;
      continue;
    }
    if (c == '\\') {
      if (++i >= p.size()) return NewError("unexpected end of pattern after escape character '\\'");
      size_t w = DecodeRune(p, i, &cp);
      AppendLiteral(out, p.substr(i, w));
      i += w;
      continue;
    }
    if (c == '[') {
      ++i;
      bool negate = i < p.size() && p[i] == '!';
      if (negate) ++i;
      std::vector<Member> members;
      bool closed = false;
      while (i < p.size()) {
        if (p[i] == ']') {
          closed = true;
          ++i;
          break;
        }
        bool escaped = p[i] == '\\';
        // An escaped ']' joins the members instead of closing the class. A backslash at the very
        // end leaves closed false and so reports the unclosed class.
        if (escaped && ++i >= p.size()) break;
        size_t w = DecodeRune(p, i, &cp);
        members.push_back({p.substr(i, w), cp, escaped});
        i += w;
      }
      if (!closed) return NewError("unexpected end of pattern in character class");
      if (members.empty()) return NewError("empty character class");
      out += negate ? "[^" : "[";
      // Only three members with a bare '-' in the middle form a range. "[a-zA-Z]" has six members
      // and so lists a, z, A, Z and '-' itself.
      if (members.size() == 3 && members[1].text == "-" && !members[1].escaped) {
        if (members[0].cp > members[2].cp) {
          return NewError("invalid character class range: " + std::string(members[0].text) + "-" +
                          std::string(members[2].text));
        }
        AppendMember(out, members[0].text);
        out += '-';
        AppendMember(out, members[2].text);
      } else {
        for (const auto& m : members) AppendMember(out, m.text);
      }
      // Without this a negated class would accept the separator; sep_member is empty when there is
      // none.
      if (negate) out += sep_member;
      out += ']';
      continue;
    }
    size_t w = DecodeRune(p, i, &cp);
    AppendLiteral(out, p.substr(i, w));
    i += w;
  }
  if (depth > 0) return NewError("unclosed alternative group: missing '}'");
  return out;
}

Result<std::shared_ptr<const Glob>> Glob::Compile(std::string_view pattern) { return FromRegexp(ToRegexp(pattern)); }

Result<std::shared_ptr<const Glob>> Glob::CompileSeparated(std::string_view pattern, char separator) {
  return FromRegexp(ToRegexp(pattern, separator));
}

Result<std::shared_ptr<const Glob>> Glob::FromRegexp(Result<std::string> rx) {
  if (!rx.ok()) return rx.error();
  auto re = regex::Compile(*rx);
  if (!re.ok()) return re.error();
  return std::shared_ptr<const Glob>(new Glob(std::move(*re)));
}

bool Glob::Match(std::string_view text) const {
  if (text::ValidUTF8(text)) return RE2::FullMatch(text, *re_);
  // Each byte that starts no valid sequence is one character, U+FFFD, as a UTF-8 decoder reads it.
  std::string decoded;
  decoded.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t w = DecodeRune(text, i, &cp);
    // Width 1 with the high bit set means that no sequence was decoded here, so the byte is
    // replaced.
    if (w == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      decoded += "\xEF\xBF\xBD";
    } else {
      decoded.append(text.substr(i, w));
    }
    i += w;
  }
  return RE2::FullMatch(decoded, *re_);
}

}  // namespace kes::ktl::ktlfuncs

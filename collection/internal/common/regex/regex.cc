/*
 * Turns pattern text into a shared, immutable RE2 object or an error. Compile first runs
 * NormalizeGroupSyntax, which copies the pattern left to right and alters only group openers,
 * using SkipClass to step over character classes. Malformed input passes through the rewrite
 * unchanged, leaving RE2 to report it.
 */
#include "collection/internal/common/regex/regex.h"

namespace kes::regex {
namespace {

// The end of the character class that opens at p[i] == '[' (the index after its closing ']'), or
// p.size() when it is not closed.
size_t SkipClass(std::string_view p, size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a member
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      // May step past the end when the backslash is last; the loop then stops and p.size() is
      // returned.
      i += 2;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t end = p.find(":]", i + 2);
      // In "[[:alpha:]x]" this jumps from 1 to 10, so the inner ']' doesn't close the class.
      // Without a ":]" the '[' is an ordinary member.
      i = end == std::string_view::npos ? i + 1 : end + 2;
    } else if (c == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return p.size();
}

}  // namespace

std::string NormalizeGroupSyntax(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        size_t end = p.find("\\E", i + 2);
        // An unclosed \Q quotes everything to the end.
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      out.append(p.substr(i, std::min<size_t>(2, p.size() - i)));
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t end = SkipClass(p, i);
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && IsWordByte(p[i + 3])) {
      out.append("(?P<");
      // Skips only "(?<"; the loop copies the name next, so "(?<a>x)" grows by one byte.
      i += 3;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

RE2::Options DefaultOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);
  o.set_log_errors(false);
  o.set_case_sensitive(true);
  return o;
}

Result<Regexp> Compile(std::string_view pattern) { return Compile(pattern, DefaultOptions()); }

Result<Regexp> Compile(std::string_view pattern, const RE2::Options& options) {
  std::string normal = NormalizeGroupSyntax(pattern);
  auto re = std::make_shared<const RE2>(normal, options);
  // RE2 reports a bad pattern through ok(), not an exception. Its messages quote the rewritten
  // text.
  if (!re->ok()) {
    std::string arg = re->error_arg();
    std::string msg = "error parsing regexp: " + re->error();
    // RE2 already names the offending text in most of its messages.
    if (!arg.empty() && msg.find(arg) == std::string::npos) msg += ": `" + arg + "`";
    return NewError(std::move(msg));
  }
  return Regexp(std::move(re));
}

}  // namespace kes::regex

/*
 * Works in two stages: ClassifyURL first fixes the byte range of the path, then copies the text
 * while judging each segment in that range on its own. The text before and after the range is
 * copied as it is.
 */
#include "collection/processor/redactionprocessor/url/url_classifier.h"

namespace kes::redactionprocessor::url {

namespace {

constexpr size_t kMaxWordLength = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool EndsPath(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '?' || c == '#'; }

// v1, V2, v2.1, v10.0.3
bool IsVersion(std::string_view s) {
  if (s.size() < 2 || s.size() > 12 || (s[0] != 'v' && s[0] != 'V') || !IsDigit(s[1])) return false;
  bool last_dot = false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (last_dot) return false;
      last_dot = true;
    } else if (IsDigit(s[i])) {
      last_dot = false;
    } else {
      return false;
    }
  }
  return !last_dot;
}

bool IsHighCardinality(std::string_view seg) {
  if (seg.size() >= kMaxWordLength) return true;
  // Must precede the digit check, which would turn "v1" into "*".
  if (IsVersion(seg)) return false;
  for (char c : seg) {
    if (IsDigit(c)) return true;
    // "*" itself fails this test and becomes "*" again, which keeps a second pass stable.
    if (!IsLetter(c) && c != '_' && c != '-' && c != '.' && c != '~') return true;
  }
  return false;
}

}  // namespace

std::string ClassifyURL(std::string_view text) {
  size_t path = 0;
  const size_t scheme = text.find("://");
  const size_t first_slash = text.find('/');
  if (scheme != std::string_view::npos && first_slash != std::string_view::npos && scheme < first_slash) {
    path = text.find('/', scheme + 3);
  } else {
    path = first_slash;
  }
  if (path == std::string_view::npos) return std::string(text);
  size_t end = path;
  while (end < text.size() && !EndsPath(text[end])) ++end;

  std::string out(text.substr(0, path));
  // A replaced segment shrinks to one byte and others keep their length, so the result never
  // outgrows the input.
  out.reserve(text.size());
  size_t i = path;
  while (i < end) {
    if (text[i] == '/') {
      out.push_back('/');
      ++i;
      continue;
    }
    size_t j = i;
    while (j < end && text[j] != '/') ++j;
    const std::string_view seg = text.substr(i, j - i);
    if (IsHighCardinality(seg)) {
      out.push_back('*');
    } else {
      out.append(seg);
    }
    i = j;
  }
  out.append(text.substr(end));
  return out;
}

}  // namespace kes::redactionprocessor::url

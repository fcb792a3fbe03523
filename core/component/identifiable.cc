/*
 * Implements the parsing, checking and printing of component types and IDs. A text is split at its
 * first slash, both parts are trimmed, and then the name is checked before the type. Trimming
 * works on Unicode code points and so needs a small UTF-8 decoder, while types are checked byte by
 * byte and names by a regular expression. The splitting and the name rule stand apart from ID,
 * with the check of the first part passed in as a function.
 */
#include "core/component/identifiable.h"

#include <re2/re2.h>

#include "core/base/fatal.h"
#include "core/base/text.h"

namespace kes::component {

namespace {

// Counted in bytes, so a name in a multi-byte script reaches the limit with fewer characters.
constexpr size_t kMaxNameBytes = 1024;

// Plain ASCII ranges that do not depend on the locale; a byte of a multi-byte character never
// passes.
bool IsTypeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '_';
}

// Decodes the code point at s[i] of valid UTF-8 text and its length.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  // A sequence cut off by the end of the text counts as one byte and reads as U+FFFD, which is not
  // white space, so trimming stops there.
  if (i + n > s.size()) {
    *len = 1;
    return 0xfffd;
  }
  // Keeps the payload bits of the lead byte, to which each further byte adds six. For E3 80 80, n
  // is 3 and the mask 0x0F, so cp goes from 3 to 0xC0 to 0x3000, the ideographic space.
  char32_t cp = b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  *len = n;
  return cp;
}

// Unicode white space as the text trimming of identifiers knows it.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, so a zero-width space is not trimmed but left for the name
      // rule to refuse.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    size_t len = 1;
    char32_t c = DecodeAt(s, 0, &len);
    // DecodeAt does not check continuation bytes, so a broken sequence can look like a space: C2
    // 20 decodes to 0xA0. The validity test keeps such bytes in the text.
    if (!IsSpace(c) || (len > 1 && !text::ValidUTF8(s.substr(0, len)))) break;
    s.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the start of the last code point.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::string_view last = s.substr(start);
    // The tail is at most four bytes long. If it is not valid UTF-8 it stays, and the later checks
    // get to see it.
    if (!text::ValidUTF8(last)) break;
    size_t len = 1;
    char32_t c = DecodeAt(last, 0, &len);
    if (len != last.size() || !IsSpace(c)) break;
    s.remove_suffix(last.size());
  }
  return s;
}

const RE2& NameRegexp() {
  // Compiled once, on first use. It needs at least one character and refuses separators,
  // control-like characters and symbols; an unassigned code point is in none of RE2's tables for
  // these classes and passes.
  static const RE2 re(R"(^[^\pZ\pC\pS]+$)");
  return re;
}

}  // namespace

Result<Type> NewType(std::string_view text) {
  if (text.empty()) return NewError("id must not be empty");
  bool ok = text.size() <= 63;
  // The loop ends at the first bad character, and does not start when the text is too long.
  for (size_t i = 0; ok && i < text.size(); ++i) ok = IsTypeChar(text[i], i == 0);
  if (!ok) return Errorf("invalid character(s) in type {}", text::Quote(text));
  return Type(std::string(text));
}

Type MustNewType(std::string_view text) {
  Result<Type> t = NewType(text);
  // Reading the value below relies on Fatal not returning.
  if (!t.ok()) Fatal(t.error().Message());
  return std::move(t).value();
}

std::string ID::String() const {
  if (name_.empty()) return type_.String();
  std::string out = type_.String();
  out.push_back('/');
  out += name_;
  return out;
}

Error ID::UnmarshalText(std::string_view text) {
  // The type is parsed into a local and both members are assigned only after everything has
  // passed, so a failed call leaves the ID as it was.
  component::Type parsed;
  auto r = idtext::Parse(text, [&](std::string_view first) -> Error {
    Result<component::Type> t = NewType(first);
    if (!t.ok()) return t.error();
    parsed = std::move(t).value();
    return Error();
  });
  if (!r.ok()) return r.error();
  type_ = std::move(parsed);
  // Only the name is taken from the result; the type was already built by the function passed to
  // Parse.
  name_ = std::move(r.value().second);
  return Error();
}

ID NewID(Type type) { return ID(std::move(type)); }
ID NewIDWithName(Type type, std::string name) { return ID(std::move(type), std::move(name)); }
ID MustNewID(std::string_view type) { return ID(MustNewType(type)); }
ID MustNewIDWithName(std::string_view type, std::string name) { return ID(MustNewType(type), std::move(name)); }

namespace idtext {

Error ValidateName(std::string_view name) {
  if (name.size() > kMaxNameBytes) {
    return Errorf("name {} is longer than {} characters ({} characters)", text::Quote(name), kMaxNameBytes, name.size());
  }
  // Invalid UTF-8 reads as the replacement character, a symbol, and is refused like one.
  if (!text::ValidUTF8(name) || !RE2::FullMatch(name, NameRegexp())) {
    return Errorf("invalid character(s) in name {}", text::Quote(name));
  }
  return Error();
}

Result<std::pair<std::string, std::string>> Parse(std::string_view text,
                                                  const std::function<Error(std::string_view)>& validate_first) {
  // Only the first slash separates, so "otlp/a/b" has the name "a/b".
  size_t slash = text.find('/');
  bool has_slash = slash != std::string_view::npos;
  std::string_view first = TrimSpace(has_slash ? text.substr(0, slash) : text);
  if (first.empty()) {
    if (has_slash) return Errorf("in {} id: the part before {} should not be empty", text::Quote(text), "/");
    return NewError("id must not be empty");
  }
  std::string_view name;
  // Tells "otlp", which simply has no name, from "otlp/", where a name was announced and is empty.
  if (has_slash) {
    name = TrimSpace(text.substr(slash + 1));
    if (name.empty()) return Errorf("in {} id: the part after {} should not be empty", text::Quote(text), "/");
    if (Error e = ValidateName(name)) {
      // This message quotes the trimmed name, not the whole text as the others do. The original
      // error stays attached as the cause.
      return WithCause("in " + text::Quote(name) + " id: " + e.Message(), e);
    }
  }
  if (Error e = validate_first(first)) {
    return WithCause("in " + text::Quote(text) + " id: " + e.Message(), e);
  }
  // Both parts are still views into the caller's text, so they are copied before they are
  // returned.
  return std::make_pair(std::string(first), std::string(name));
}

}  // namespace idtext

}  // namespace kes::component

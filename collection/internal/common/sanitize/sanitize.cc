#include "collection/internal/common/sanitize/sanitize.h"

#include <cctype>

namespace kes::sanitize {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters that stay as they are in a path or a fragment.
bool Allowed(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, std::string_view s, bool allow_query_chars) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (Allowed(c) || (allow_query_chars && c == '?')) {
      out += c;
    } else if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += c;  // an existing escape
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ). Anything else before a ":" belongs to the
// path (where ":" is allowed): "\n:x" is a path, not the scheme "\n".
bool IsScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The authority as written, except control characters other than line breaks (which URL removes
// at the end) are percent-encoded: a log line never carries a raw control character from a host.
void AppendAuthority(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\r') || b == 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string URL(std::string_view url) {
  // Split as a URI reference: [scheme ":"] ["//" authority] path ["?" query] ["#" fragment].
  std::string out;
  out.reserve(url.size() + 8);
  std::string_view rest = url;
  if (size_t i = rest.find_first_of(":/?#"); i != std::string_view::npos && rest[i] == ':' && IsScheme(rest.substr(0, i))) {
    out.append(rest.substr(0, i + 1));
    rest.remove_prefix(i + 1);
  }
  if (rest.substr(0, 2) == "//") {
    const size_t end = rest.find_first_of("/?#", 2);
    AppendAuthority(out, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view fragment;
  bool has_fragment = false;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    has_fragment = true;
    rest = rest.substr(0, h);
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }
  AppendEscaped(out, rest, false);
  if (has_query) {
    out += '?';
    out.append(query);
  }
  if (has_fragment) {
    out += '#';
    AppendEscaped(out, fragment, true);
  }
  std::erase_if(out, [](char c) { return c == '\n' || c == '\r'; });
  return out;
}

}  // namespace kes::sanitize

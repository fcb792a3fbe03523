#include "core/featuregate/url.h"

#include <algorithm>

#include "core/base/text.h"

namespace kes::featuregate {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the "%XX" escapes of s.
Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Errorf("invalid URL escape {}", text::Quote(s.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// Checks ":port" (digits only, possibly none) or the empty text.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

Error CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Errorf("invalid port {} after host", text::Quote(port));
    std::string_view literal = host.substr(1, close - 1);
    // An IPv6 literal, possibly with an escaped zone ("%25eth0").
    std::string_view addr = literal.substr(0, literal.find('%'));
    if (addr.empty() || !std::all_of(addr.begin(), addr.end(), [](char c) { return IsHex(c) || c == ':' || c == '.'; })) {
      return Errorf("invalid IPv6 host {}", text::Quote(literal));
    }
    return {};
  }
  size_t colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Errorf("invalid port {} after host", text::Quote(port));
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (!HostChar(c)) return Errorf("invalid character {} in host name", text::Quote(std::string_view(&c, 1)));
  }
  return {};
}

Error CheckAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!HostChar(c) && c != ':') return NewError("invalid userinfo");
    }
    host = authority.substr(at + 1);
  }
  return CheckHost(host);
}

}  // namespace

Error ValidateURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return NewError("invalid control character in URL");
  }
  if (Error err = CheckEscapes(text)) return err;

  std::string_view rest = text.substr(0, text.find('#'));
  if (rest == "*") return {};

  // Scheme.
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  if (has_scheme && (rest.empty() || rest.front() != '/')) {
    return {};  // an opaque URL such as "mailto:someone@example.com"
  }
  if ((has_scheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    return CheckAuthority(authority);
  }
  if (!has_scheme) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return NewError("first path segment in URL cannot contain colon");
  }
  return {};
}

}  // namespace kes::featuregate

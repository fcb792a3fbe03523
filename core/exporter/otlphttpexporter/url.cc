/*
 * Splits an endpoint text into its URL parts and puts such parts together again. ParseURL cuts
 * fragment, scheme and query off `rest` in that order, then takes the authority and leaves the
 * path, so the order decides which delimiter counts. ParseAuthority fills in the user information
 * and the host, with the port kept inside Host; Hostname and Port split that string again on each
 * call. String and Redacted share Build and differ only in how a password is written. Apart from
 * the lowercased scheme, parts are stored as written, with percent escapes not decoded.
 */
#include "core/exporter/otlphttpexporter/url.h"

#include <algorithm>
#include <cctype>

#include "core/base/text.h"

namespace kes::otlphttpexporter {

namespace {

Error Fail(std::string_view raw, std::string_view why) {
  return NewError("parse " + text::Quote(raw) + ": " + std::string(why));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every '%' starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s, std::string* bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // i + 2 must still be an index of s: "%41" passes, while "%4" is too short and is itself
    // reported in bad, which gets at most three characters.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      *bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return false;
    }
    i += 2;
  }
  return true;
}

// An empty text passes, so "host:" is accepted.
bool ValidPort(std::string_view p) {
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

Error ParseAuthority(std::string_view raw, std::string_view auth, URL* u) {
  std::string_view host = auth;
  // The last '@' ends the user information and the first ':' within it starts the password:
  // "u:p@q@host" gives user "u", password "p@q" and host "host".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    host = auth.substr(at + 1);
    u->HasUserInfo = true;
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      u->User = std::string(info.substr(0, colon));
      u->Password = std::string(info.substr(colon + 1));
    } else {
      // Password stays unset, which Build tells apart from an empty one: "u@h" is written back
      // without a colon, "u:@h" with it.
      u->User = std::string(info);
    }
    std::string bad;
    if (!ValidEscapes(info, &bad)) return Fail(raw, "invalid URL escape " + text::Quote(bad));
  }
  // Colons inside the brackets belong to the address, so the port is looked for only behind ']':
  // "[::1]:4318" leaves ":4318" to check.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(raw, "missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port.front() != ':' || !ValidPort(port.substr(1)))) {
      return Fail(raw, "invalid port " + text::Quote(port) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port.substr(1))) return Fail(raw, "invalid port " + text::Quote(port) + " after host");
  }
  for (char c : host) {
    if (!ValidHostChar(c)) return Fail(raw, "invalid character " + text::Quote(std::string(1, c)) + " in host name");
  }
  u->Host = std::string(host);
  return Error();
}

// Bytes that may stand in a path as they are; others are percent-escaped in the canonical text.
bool PathChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

// '%' counts as a path character, so escapes already present are not escaped again: "/a b%20c"
// becomes "/a%20b%20c".
std::string EscapePath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (PathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Build(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.HasUserInfo) {
      if (!u.Host.empty() || !u.Path.empty() || u.HasUserInfo) out += "//";
      if (u.HasUserInfo) {
        out += u.User;
        if (u.Password) out += ":" + (redact ? std::string("xxxxx") : *u.Password);
        out += "@";
      }
      out += u.Host;
    }
    // A path parsed after a host is empty or starts with '/', so this matters only for a URL whose
    // fields were set directly.
    if (!u.Path.empty() && u.Path.front() != '/' && !u.Host.empty()) out += "/";
    out += EscapePath(u.Path);
  }
  if (u.ForceQuery || !u.RawQuery.empty()) out += "?" + u.RawQuery;
  if (u.HasFragment) out += "#" + u.Fragment;
  return out;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(raw, "net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so a '?', ':' or '/' behind the '#' is not taken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  // A lone "#" is accepted as a URL with an empty fragment.
  if (rest.empty() && !u.HasFragment) return Fail(raw, "empty url");

  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  // Without a ':' right after the scanned letters there is no scheme, and `rest` stays whole for
  // the relative forms.
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Fail(raw, "missing protocol scheme");
    u.Scheme = std::string(rest.substr(0, i));
    for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(i + 1);
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    // Remembers a bare trailing '?', which an empty RawQuery alone would lose when the text is
    // rebuilt.
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }

  // A host and port without "//" end here: "localhost:4318" gives scheme "localhost", Opaque
  // "4318" and an empty Host.
  if (!u.Scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(raw, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view after = rest.substr(2);
    size_t slash = after.find('/');
    // With no slash, npos makes the whole remainder the authority and the path stays empty.
    std::string_view auth = after.substr(0, slash);
    if (Error e = ParseAuthority(raw, auth, &u)) return e;
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  }
  std::string bad;
  if (!ValidEscapes(rest, &bad)) return Fail(raw, "invalid URL escape " + text::Quote(bad));
  u.Path = std::string(rest);
  return u;
}

std::string URL::String() const { return Build(*this, false); }

std::string URL::Redacted() const { return Build(*this, true); }

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // For "[::1]:4318" close is 4, so three characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    from = close + 1;
  }
  size_t colon = h.find(':', from);
  // After a bracketed host the colon must directly follow ']'; from is 0 for other hosts, where
  // this test does not apply.
  if (colon == std::string_view::npos || (from > 0 && colon != from)) return "";
  return std::string(h.substr(colon + 1));
}

}  // namespace kes::otlphttpexporter

#include "core/receiver/otlpreceiver/config.h"

#include <optional>

#include "core/base/result.h"
#include "core/base/text.h"

namespace kes::otlpreceiver {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decodes s; a "%" not followed by two hex digits is an error.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return Errorf("invalid URL escape {}", text::Quote(bad));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Checks the host part of an authority: a bracketed IPv6 literal or a name, each with an
// optional ":port" of digits.
Error CheckHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!port.empty()) {
    bool ok = port.front() == ':';
    for (char c : port.substr(1)) ok = ok && c >= '0' && c <= '9';
    if (!ok) return Errorf("invalid port {} after host", text::Quote(port));
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
        c == '`')
      return Errorf("invalid character {} in host name", text::Quote(std::string_view(&c, 1)));
  }
  if (auto h = Unescape(host); !h.ok()) return h.error();
  return Error();
}

// The decoded path of a URL reference, following the usual URL parsing rules: the fragment, the
// scheme, the query and the authority are taken off; a scheme followed by a path that does not
// begin with "/" has no path.
Result<std::string> ParsePath(std::string_view raw) {
  std::string_view u = raw.substr(0, raw.find('#'));
  auto fail = [&](const Error& e) { return Errorf("parse {}: {}", text::Quote(u), e.Message()); };
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(NewError("net/url: invalid control character in URL"));
  }
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (auto f = Unescape(raw.substr(hash + 1)); !f.ok()) return Errorf("parse {}: {}", text::Quote(raw), f.error().Message());
  }
  if (u == "*") return std::string("*");

  // The scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  std::string_view rest = u;
  bool has_scheme = false;
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(NewError("missing protocol scheme"));
      has_scheme = true;
      rest = u.substr(i + 1);
    }
    break;
  }

  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("/")) {
    if (has_scheme) return std::string();  // an opaque reference has no path
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return fail(NewError("first path segment in URL cannot contain colon"));
  }
  if ((has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    if (Error e = CheckHost(host)) return fail(e);
  }
  auto path = Unescape(rest);
  if (!path.ok()) return fail(path.error());
  return path;
}

}  // namespace

Error SanitizedURLPath::UnmarshalText(std::string_view text) {
  auto path = ParsePath(text);
  if (!path.ok()) return Wrap(path.error(), "invalid HTTP URL path set for signal");
  std::string p = std::move(path).value();
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  path_ = std::move(p);
  return Error();
}

Error Config::Validate() const {
  if (!Protocols.GRPC.HasValue() && !Protocols.HTTP.HasValue()) {
    return NewError("must specify at least one protocol when using the OTLP receiver");
  }
  return Error();
}

}  // namespace kes::otlpreceiver

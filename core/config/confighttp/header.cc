/*
 * Stores headers under canonical names and decodes the texts of request targets. The header
 * accessors bring the name into its canonical form before they touch the map, so lookups of valid
 * names ignore case. Query and path decoding share one percent-decoder, which reports a malformed
 * escape to its caller: the query parser then drops the pair, while the path function falls back
 * to the original text.
 */
#include "core/config/confighttp/header.h"

namespace kes::confighttp {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Gives -1 for a character that is not a hex digit, which Unescape takes as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query texts. False on a malformed escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4"
      // fails because 0 + 2 reaches its size.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

const std::vector<std::string>& NoValues() {
  // Header::Values returns a reference, so an absent name needs an empty list that outlives the
  // call.
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter upper case: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  const auto& v = Values(name);
  return v.empty() ? std::string() : v.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? NoValues() : it->second;
}

bool Header::Has(std::string_view name) const { return m_.count(CanonicalHeaderKey(name)) > 0; }

void Header::Set(std::string_view name, std::string value) {
  m_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::Add(std::string_view name, std::string value) { m_[CanonicalHeaderKey(name)].push_back(std::move(value)); }

void Header::Del(std::string_view name) { m_.erase(CanonicalHeaderKey(name)); }

// An entry stored under a non-canonical name shows up in map(), but Get, Values, Has and Del do
// not find it, since they look up the canonical form.
void Header::SetRaw(std::string name, std::vector<std::string> values) { m_[std::move(name)] = std::move(values); }

// "a=1&a=2&b" gives a the values "1" and "2", and b one empty value.
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding ";" is dropped whole, not split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // Decoding comes after the split at "&" and "=", so an escaped "%26" stays part of its name or
    // value. Without "=" the whole pair is the name.
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    q[std::move(key)].push_back(std::move(value));
  }
  return q;
}

std::string UnescapePath(std::string_view path) {
  std::string out;
  if (!Unescape(path, false, out)) return std::string(path);
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace kes::confighttp

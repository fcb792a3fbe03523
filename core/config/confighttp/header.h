// HTTP header maps with canonical names, URL query parsing and status texts, shared by the HTTP
// server and client settings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kes::confighttp {

// The canonical form of a header name: the first letter and every letter after a hyphen in upper
// case, the others in lower case ("content-type" -> "Content-Type"). A name holding a space or a
// byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Request or response headers: each name with its values. The accessors canonicalise the name;
// Map() gives the entries as stored (an entry set with SetRaw keeps its name as given).
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  explicit Header(Map m) : m_(std::move(m)) {}

  // The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  // Every value of the name (empty when absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces the name's values with one value.
  void Set(std::string_view name, std::string value);
  // Appends a value.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Stores values under exactly the given name (not canonicalised).
  void SetRaw(std::string name, std::vector<std::string> values);

  const Map& map() const { return m_; }
  Map& map() { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  Map m_;
};

// A URL query: each parameter with its values in the order given, names and values decoded
// ("+" is a blank, %XX a byte). Malformed pairs are skipped.
using Query = std::map<std::string, std::vector<std::string>>;
Query ParseQuery(std::string_view raw_query);

// Percent-decoding of a URL path ("%2F" -> "/"); a malformed escape leaves the text unchanged.
std::string UnescapePath(std::string_view path);

// The reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string_view StatusText(int code);

}  // namespace kes::confighttp

// The few URL rules the exporter needs: parsing an endpoint (scheme, user information, host,
// port, path, query, fragment), its canonical text, the host name and port, and the text with
// the password masked for logs and errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::otlphttpexporter {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // what follows "scheme:" when no "//" or "/" does
  std::string User;
  std::optional<std::string> Password;
  bool HasUserInfo = false;
  std::string Host;  // host and port as written, brackets of an IPv6 literal kept
  std::string Path;
  std::string RawQuery;
  bool ForceQuery = false;
  std::string Fragment;
  bool HasFragment = false;

  // The canonical text.
  std::string String() const;
  // The text with the password, when there is one, replaced by "xxxxx".
  std::string Redacted() const;
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, empty when none.
  std::string Port() const;
};

// Parses an absolute or relative URL. Fails with "parse \"<raw>\": <reason>" for control
// characters, a missing scheme before ':', a colon in the first segment of a relative path, a
// malformed host or port, or an invalid percent escape.
Result<URL> ParseURL(std::string_view raw);

}  // namespace kes::otlphttpexporter

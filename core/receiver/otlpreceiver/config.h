// The configuration of the OTLP receiver: the gRPC and HTTP transports, each an optional section,
// and the URL paths of the HTTP routes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/config/confighttp/server.h"
#include "core/config/configoptional/optional.h"
#include "core/confmap/confmap.h"

namespace kes::otlpreceiver {

// A URL path as configured: decoding keeps only the decoded path part of the text (scheme, host,
// query and fragment dropped) and makes it begin with "/".
class SanitizedURLPath {
 public:
  static constexpr bool kTextKind = true;

  SanitizedURLPath() = default;
  explicit SanitizedURLPath(std::string path) : path_(std::move(path)) {}

  // Fails with "invalid HTTP URL path set for signal: " and the URL parser's error.
  Error UnmarshalText(std::string_view text);
  const std::string& RawText() const { return path_; }
  bool IsZero() const { return path_.empty(); }

  friend bool operator==(const SanitizedURLPath&, const SanitizedURLPath&) = default;

 private:
  std::string path_;
};

struct HTTPConfig {
  confighttp::ServerConfig ServerConfig;
  SanitizedURLPath TracesURLPath;
  SanitizedURLPath MetricsURLPath;
  SanitizedURLPath LogsURLPath;

  template <class V>
  void Visit(V& v) {
    v.Squash("serverconfig", ServerConfig);
    v("traces_url_path", TracesURLPath, confmap::kOmitEmpty);
    v("metrics_url_path", MetricsURLPath, confmap::kOmitEmpty);
    v("logs_url_path", LogsURLPath, confmap::kOmitEmpty);
  }
};

struct Protocols {
  configoptional::Optional<configgrpc::ServerConfig> GRPC;
  configoptional::Optional<HTTPConfig> HTTP;

  template <class V>
  void Visit(V& v) {
    v("grpc", GRPC);
    v("http", HTTP);
  }
};

struct Config {
  otlpreceiver::Protocols Protocols;

  template <class V>
  void Visit(V& v) {
    v("protocols", Protocols);
  }

  // At least one of the two transports must be switched on.
  Error Validate() const;
};

}  // namespace kes::otlpreceiver

// The configuration of the Jaeger remote-sampling extension: the HTTP and gRPC endpoints that
// serve the strategies (each present by default; a null section removes it) and the one source
// they come from, a strategies document (file path or URL) or a remote sampling service.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/config/confighttp/server.h"
#include "core/confmap/confmap.h"

namespace kes::jaegerremotesampling {

struct Source {
  // A remote sampling service; its headers are also sent with every strategy request.
  std::optional<configgrpc::ClientConfig> Remote;
  // A strategies file path, or an HTTP(S) URL.
  std::string File;
  // File: the interval of re-reading the document; remote: the time to live of cached answers.
  // 0 disables both.
  std::chrono::nanoseconds ReloadInterval{0};

  template <class V>
  void Visit(V& v) {
    v("remote", Remote, confmap::kOmitEmpty);
    v("file", File);
    v("reload_interval", ReloadInterval);
  }
};

struct Config {
  std::optional<confighttp::ServerConfig> HTTP;
  std::optional<configgrpc::ServerConfig> GRPC;
  jaegerremotesampling::Source Source;

  template <class V>
  void Visit(V& v) {
    v("http", HTTP);
    v("grpc", GRPC);
    v("source", Source);
  }

  // Decodes over the defaults; "http: null" or "grpc: null" removes that endpoint.
  Error Unmarshal(confmap::Conf& conf);
  // "no protocols selected to serve the strategies, use 'grpc', 'http', or both", "too many
  // sources specified, has to be either 'file' or 'remote'", "no sources specified, has to be
  // either 'file' or 'remote'" (the first that applies).
  Error Validate() const;
};

}  // namespace kes::jaegerremotesampling

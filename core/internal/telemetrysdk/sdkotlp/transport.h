// Sending OTLP export requests: over gRPC (the export services) or over HTTP with protobuf bodies,
// with headers, gzip compression, TLS from certificate files and a time bound per request.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::sdkotlp {

struct OTLPConfig {
  // "grpc" or "http/protobuf".
  std::string protocol;
  // A URL with scheme; HTTP posts to its path, or to "/v1/<signal>" when it has none.
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  // PEM files: the server's certificate authority, the client's certificate and key.
  std::string certificate;
  std::string client_certificate;
  std::string client_key;
  // "gzip", "none" or empty (none).
  std::string compression;
  // Plain-text connection for gRPC even with an https endpoint.
  bool insecure = false;
  std::chrono::milliseconds timeout{10000};
};

enum class Signal { kTraces, kMetrics, kLogs };

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error SendMetrics(const Context& ctx, const pmetric::Metrics& md) = 0;
  virtual Error SendTraces(const Context& ctx, const ptrace::Traces& td) = 0;
  virtual Error SendLogs(const Context& ctx, const plog::Logs& ld) = 0;
};

// Posts body to url with the header lines ("Name: value"), bounded by timeout; tls, when given,
// names the PEM files of the certificate authority and the client. The response body is dropped.
// A transport failure or a status outside 2xx fails with "<what> <url>: <cause or status>".
Error PostHTTP(std::string_view what, const std::string& url, std::span<const std::string> headers, std::string_view body,
               std::chrono::milliseconds timeout, const OTLPConfig* tls = nullptr);

// Checks the configuration (protocol, endpoint, compression, readable certificate files) and
// prepares the connection; nothing is sent yet.
Result<std::unique_ptr<Sender>> NewSender(const OTLPConfig& cfg, Signal signal);

}  // namespace kes::sdkotlp

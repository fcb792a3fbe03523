// The HTTP client transport on libcurl: the innermost round tripper of ToClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/config/confighttp/client.h"
#include "core/config/configtls/tls_config.h"

namespace kes::confighttp::internal {

struct CurlTransportSettings {
  // Null: the library's TLS defaults (system trust, verification on).
  std::shared_ptr<const configtls::TLSConfig> tls;
  std::string proxy_url;
  int read_buffer_size = 0;
  int write_buffer_size = 0;
  int max_idle_conns = 100;
  int max_conns_per_host = 0;
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  bool disable_keep_alives = false;
  bool force_attempt_http2 = true;
  bool cookies = false;
  // Longest response body accepted; 0: no limit.
  int64_t max_response_body_size = 0;
};

// Connections, DNS results, TLS sessions and cookies are shared by every request of one transport
// (libcurl's share interface); requests run on the calling thread.
Result<std::shared_ptr<RoundTripper>> NewCurlTransport(CurlTransportSettings settings);

}  // namespace kes::confighttp::internal

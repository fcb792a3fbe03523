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
  // With proxy_url empty: no proxy at all (not those of the environment).
  bool no_environment_proxy = false;
  int read_buffer_size = 0;
  int write_buffer_size = 0;
  // Idle connections kept, in all and per host (0: no limit of its own).
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 0;
  int max_conns_per_host = 0;
  // Above 0: an idle connection is probed after this long, and closed when the probe is not
  // answered within http2_ping_timeout (0: 15 s).
  std::chrono::nanoseconds http2_read_idle_timeout{};
  std::chrono::nanoseconds http2_ping_timeout{};
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  bool disable_keep_alives = false;
  bool force_attempt_http2 = true;
  bool cookies = false;
  // Longest response body accepted; 0: no limit.
  int64_t max_response_body_size = 0;
};

// DNS results, TLS sessions and cookies are shared by every request of one transport (libcurl's
// share interface); requests run on the calling thread. Each transfer handle keeps at most one
// connection, and idle handles wait in one pool per host ("scheme://host:port"), so the pools are
// the idle connections: max_idle_conns_per_host and max_idle_conns bound them, and a handle
// returned to a full pool is closed with its connection.
//
// HTTP/2 health pings: libcurl 7.88 sends no HTTP/2 PING of its own (curl_easy_upkeep leaves an
// HTTP/2 connection unprobed), so http2_read_idle_timeout and http2_ping_timeout become TCP
// keep-alive on every connection of the transport: the first probe after http2_read_idle_timeout
// without traffic, and the connection dropped by the kernel when that probe is not answered within
// http2_ping_timeout. libcurl finds the dropped connection dead and dials anew.

Result<std::shared_ptr<RoundTripper>> NewCurlTransport(CurlTransportSettings settings);

}  // namespace kes::confighttp::internal

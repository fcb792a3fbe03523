// The serving engine behind Server (Boost.Beast on Asio): what ToServer hands it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/config/confighttp/handler.h"
#include "core/config/confighttp/server.h"
#include "core/log/logger.h"

namespace kes::confighttp::internal {

struct EngineSettings {
  std::shared_ptr<Handler> handler;
  std::chrono::nanoseconds read_timeout{};
  std::chrono::nanoseconds read_header_timeout{};
  std::chrono::nanoseconds write_timeout{};
  std::chrono::nanoseconds idle_timeout{};
  bool keep_alives = true;
  // The server's own error lines (failed handshakes, failing handlers) go here at error level.
  log::Logger error_log;
  // Threads running handlers; 0 picks the default.
  int request_threads = 0;
  // A body of known length up to this many bytes is read whole by the I/O threads before the
  // handler runs (0: bodies are always read as the handler asks for them). ToServer keeps it at
  // or below the body limit, and at 0 when the handler chain must see a request before its body
  // is read (authentication).
  int64_t preread_limit = 0;
};

std::unique_ptr<Server> NewServer(EngineSettings settings);

}  // namespace kes::confighttp::internal

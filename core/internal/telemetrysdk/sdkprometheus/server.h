// A small HTTP/1.1 server that answers GET and HEAD requests with what a handler produces. It owns
// one thread running its own I/O context, started by Start and joined by Stop; connections are
// served one request at a time, with keep-alive, a bound on request size and an idle timeout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::sdkprometheus {

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Called on the server's thread with the request's path (without the query).
using Handler = std::function<Response(std::string_view path)>;

class HTTPServer {
 public:
  // Binds host:port (a host name resolves to its first IPv4 address, else its first address; port
  // 0 picks a free port) and starts serving. Fails with the bind error.
  static Result<std::unique_ptr<HTTPServer>> Start(const std::string& host, uint16_t port, Handler handler);
  ~HTTPServer();

  // The bound port.
  uint16_t Port() const;
  // Stops accepting, closes every connection and joins the thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kes::sdkprometheus

// The handler interface of the collector's HTTP servers. A component implements Handler; the
// server settings (server.h) wrap it in their chain of handlers (client information, telemetry,
// response headers, CORS, authentication, body limits and decoding, middlewares) and serve it.
//
// Handlers run on the server's request threads, many at once: a handler must be safe for
// concurrent calls. A handler reads the request body through Request::body (already decoded and
// bounded by the server) and writes its answer through the ResponseWriter; the server sends the
// answer when the handler returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/config/confighttp/compression.h"
#include "core/config/confighttp/header.h"

namespace kes::confighttp {

// One incoming request.
struct Request {
  // Carries the client information (client::Info) and, when instrumented, the server span.
  // Cancelled when the connection fails or the server is closed.
  Context ctx;
  // The method as received ("POST"; methods are case-sensitive).
  std::string method;
  // The request target as received ("/v1/traces?a=b").
  std::string target;
  // The target's path, percent-decoded, and its raw query (without "?").
  std::string path;
  std::string raw_query;
  // "HTTP/1.1".
  std::string proto;
  // The Host header (or the target's authority).
  std::string host;
  // The peer's address: "ip:port" ("[::1]:5000"), or the socket path on Unix sockets.
  std::string remote_addr;
  // Whether the connection runs TLS.
  bool tls = false;
  Header headers;
  // The body's length as declared, or -1 when unknown.
  int64_t content_length = -1;
  // The body; never null (an empty stream when the request has none).
  std::unique_ptr<ReadCloser> body;
  // The route pattern that matched (set by ServeMux), empty before routing.
  std::string pattern;

  // The decoded query.
  Query URLQuery() const { return ParseQuery(raw_query); }
};

// Where a handler writes its answer. Not safe for concurrent use: one request, one thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after WriteHeader (or the first Write) have no effect.
  virtual Header& Headers() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (the status becomes 200 when none was set).
  virtual Error Write(std::string_view data) = 0;
  // The status written so far (0 while none).
  virtual int Status() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;
// A handler that calls fn.
std::shared_ptr<Handler> NewHandlerFunc(HandlerFunc fn);

// Writes a plain-text error reply: content type "text/plain; charset=utf-8", "X-Content-Type-
// Options: nosniff", the status and the message followed by a line feed. Content-Length is
// removed from the headers already set.
void ReplyError(ResponseWriter& w, std::string_view message, int status);

// Writes an error reply for a request (the error handler of the body decoder, the
// authentication check and the server's own failures). Supplied by WithErrorHandler.
using ErrorHandler = std::function<void(ResponseWriter& w, Request& r, std::string_view message, int status)>;

// ReplyError as an ErrorHandler.
void DefaultErrorHandler(ResponseWriter& w, Request& r, std::string_view message, int status);

// A request router. A pattern that does not end in "/" matches only that exact path; one that ends
// in "/" also matches every path below it that no longer pattern matches. Requests that no pattern
// matches get "404 page not found". The matched pattern is stored in Request::pattern. Routes are
// registered before serving; ServeHTTP is then safe for concurrent calls.
class ServeMux final : public Handler {
 public:
  // Registers handler for pattern; a pattern registered twice keeps the later handler.
  void Handle(std::string pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string pattern, HandlerFunc fn) { Handle(std::move(pattern), NewHandlerFunc(std::move(fn))); }
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Route {
    std::string pattern;
    std::shared_ptr<Handler> handler;
  };
  const Route* Match(std::string_view path) const;

  mutable std::mutex mu_;
  std::vector<Route> routes_;
};

// A response kept in memory: what the server sends once the handler returns, and what tests and
// adapters collect.
class BufferedResponse final : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  int Status() const override { return status_; }

  // The status to send (200 when the handler wrote nothing).
  int FinalStatus() const { return status_ == 0 ? 200 : status_; }
  const Header& headers() const { return headers_; }
  // The headers as they were when the status was written (later changes do not count).
  const Header& SentHeaders() const { return status_ == 0 ? headers_ : sent_headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

 private:
  Header headers_;
  Header sent_headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace kes::confighttp

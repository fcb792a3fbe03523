// A scripted metadata service for tests: a confighttp server on 127.0.0.1 (an ephemeral port, plain
// HTTP or TLS under a throwaway CA made when it starts) that answers each path from a script
// (status, headers, body, delay, or no answer at all) and logs every request it receives.
//
// Starting one turns on metadatahttp's loopback-only guard for the process, so a client under test
// that is not pointed at the fake fails at once instead of reaching a real address or DNS.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/config/confighttp/header.h"

namespace kes::confighttp::testutil {
class Served;
class PKI;
}  // namespace kes::confighttp::testutil

namespace kes::metadatatest {

// One received request.
struct Seen {
  std::string method;
  std::string path;       // percent-decoded
  std::string raw_query;  // without "?"
  confighttp::Header headers;
  std::string body;
  bool tls = false;
};

// What the fake answers.
struct Reply {
  int status = 200;
  confighttp::Header headers;
  std::string body;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer: hold the request until the client gives up or the fake stops.
  bool hang = false;
};

Reply Text(std::string body, int status = 200);
Reply JSON(std::string body, int status = 200);
Reply XML(std::string body, int status = 200);

using Responder = std::function<Reply(const Seen&)>;

class FakeServer {
 public:
  struct Options {
    bool tls = false;
  };
  // Starts serving; null (with a test failure recorded) when the server or its CA cannot be made.
  static std::unique_ptr<FakeServer> Start(Options opts);
  static std::unique_ptr<FakeServer> Start() { return Start(Options{}); }
  ~FakeServer();

  // Scripts a path: method "" answers any method. A later script of the same method and path
  // replaces the earlier one. Unscripted requests get 404 "no script for <method> <path>".
  void Set(std::string method, std::string path, Reply reply);
  void Set(std::string method, std::string path, Responder responder);
  // Answers every unscripted request.
  void SetFallback(Responder responder);

  // "http://127.0.0.1:<port>" (or https) followed by path.
  std::string URL(std::string_view path = "") const;
  // "127.0.0.1:<port>".
  std::string Endpoint() const;
  // The PEM file of the CA that signed the server's certificate (TLS only; empty otherwise).
  std::string CAFile() const;

  // The requests so far, in arrival order.
  std::vector<Seen> Requests() const;
  // How many requests of method (any method when empty) and path arrived.
  size_t Count(std::string_view method, std::string_view path) const;
  void ClearRequests();

 private:
  FakeServer();
  void Serve(const Seen& seen, const Context& request_ctx, Reply& out);

  bool tls_ = false;
  std::unique_ptr<confighttp::testutil::PKI> pki_;
  std::unique_ptr<confighttp::testutil::Served> served_;
  Context stop_ctx_;
  std::function<void()> stop_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Responder> script_;
  Responder fallback_;
  std::vector<Seen> seen_;
};

}  // namespace kes::metadatatest

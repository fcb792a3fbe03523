// libFuzzer target: raw bytes on one connection of a running HTTP server (request lines, headers,
// chunked and sized bodies, several requests in a row, content codings through the server's
// decoding chain). The server must answer with HTTP or close, and never stop: a crash, an abort or
// an input that takes over a second is a finding.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/config/confighttp/server.h"

namespace {

using kes::confighttp::Request;
using kes::confighttp::ResponseWriter;

// Reads the whole body and answers with it; copies a request header and the path into reply
// headers, so that what Beast refuses to hold on the way out is reached too.
class EchoHandler final : public kes::confighttp::Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto body = kes::confighttp::ReadAll(*r.body);
    if (!body.ok()) {
      kes::confighttp::ReplyError(w, body.error().Message(), 400);
      return;
    }
    w.Headers().Set("X-Path", r.path);
    w.Headers().Set("X-Echo", r.headers.Get("X-Echo"));
    w.Write(*body).IgnoreError();
  }
};

struct Fixture {
  std::string path;
  std::unique_ptr<kes::confighttp::Server> server;
  std::jthread thread;

  Fixture() {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kes-http-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = std::string(tmpl) + "/http.sock";
    kes::confighttp::ServerConfig cfg = kes::confighttp::NewDefaultServerConfig();
    cfg.NetAddr.Transport = kes::confignet::TransportTypeUnix;
    cfg.NetAddr.Endpoint = path;
    cfg.MaxRequestBodySize = 1 << 20;
    auto srv = cfg.ToServer(kes::Context::Background(), nullptr, {}, std::make_shared<EchoHandler>());
    if (!srv.ok()) std::abort();
    auto ln = cfg.ToListener(kes::Context::Background());
    if (!ln.ok()) std::abort();
    server = std::move(*srv);
    thread = std::jthread([s = server.get(), l = std::move(*ln)]() mutable { s->Serve(std::move(l)).IgnoreError(); });
  }
};

Fixture& TheServer() {
  static Fixture* f = new Fixture();  // left running until the process ends
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = TheServer();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, f.path.data(), f.path.size());
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The server is ready once it accepts; the first inputs may come before its loop runs.
  for (int i = 0; connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0; ++i) {
    if (i == 500) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: a refusal
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Whatever came back is HTTP.
  if (!reply.empty() && reply.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}

/*
 * Answers HTTP requests on a single background thread. Start resolves, binds and listens on the
 * caller's thread, queues the first accept and only then launches the loop, so bind errors reach
 * the caller directly. An accepted socket becomes a session that cycles through read, handler call
 * and write, kept alive by the shared pointer inside its pending operation. Sessions refer to the
 * handler stored in Impl, which therefore has to outlive them.
 */
#include "core/internal/telemetrysdk/sdkprometheus/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <thread>

namespace kes::sdkprometheus {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr size_t kMaxRequestBytes = 64 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Tcp::socket socket, const Handler& handler) : stream_(std::move(socket)), handler_(handler) {}

  void Run() { Read(); }

 private:
  void Read() {
    // A Beast parser handles one message, so each request gets a new one; buffer_ stays, since it
    // may already hold bytes of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(kMaxRequestBytes);
    // The deadline also spans the handler call and the write, as nothing resets it before the next
    // Read.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // End of stream, timeout, oversized or malformed request: drop the connection.
      Close();
      return;
    }
    const auto& req = parser_->get();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    // Set after the version, because HTTP/1.0 and 1.1 express keep-alive differently.
    res->keep_alive(req.keep_alive());
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res->result(http::status::method_not_allowed);
      res->set(http::field::allow, "GET, HEAD");
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "method not allowed\n";
    } else {
      std::string_view target(req.target().data(), req.target().size());
      // Without a '?', find gives npos and the whole target is kept; "/metrics?x=1" becomes
      // "/metrics". The view points into the parser and dies with the next Read.
      std::string_view path = target.substr(0, target.find('?'));
      Response r = handler_(path);
      res->result(static_cast<http::status>(r.status));
      if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
      res->body() = std::move(r.body);
    }
    res->prepare_payload();
    // Cleared only after prepare_payload, so a HEAD answer keeps the Content-Length a GET would
    // have.
    if (req.method() == http::verb::head) res->body().clear();
    // async_write keeps a reference to the message, so the callback holds res until the write is
    // done.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code wec, size_t) {
      if (wec || !res->keep_alive()) {
        self->Close();
        return;
      }
      self->Read();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(Tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

struct HTTPServer::Impl {
  // Declared before ioc so that it is destroyed after it: destroying ioc drops pending callbacks
  // and with them the sessions that refer to this handler.
  Handler handler;
  asio::io_context ioc{1};
  Tcp::acceptor acceptor{ioc};
  std::jthread thread;
  bool stopped = false;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, Tcp::socket socket) {
      if (ec) {
        // Only a cancelled or closed acceptor ends the chain; after other errors the next accept
        // is queued.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      } else {
        std::make_shared<Session>(std::move(socket), handler)->Run();
      }
      Accept();
    });
  }
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() { Stop(); }

Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(const std::string& host, uint16_t port, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  Tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host, std::to_string(port), Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
  if (ec) return Errorf("resolving {}: {}", host, ec.message());
  std::optional<Tcp::endpoint> ep;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  if (!ep && !results.empty()) ep = results.begin()->endpoint();
  if (!ep) return Errorf("resolving {}: no address", host);
  Tcp::acceptor& a = impl->acceptor;
  if (a.open(ep->protocol(), ec); ec) return Errorf("listen tcp {}:{}: {}", host, port, ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(*ep, ec); ec) return Errorf("listen tcp {}:{}: bind: {}", host, port, ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Errorf("listen tcp {}:{}: listen: {}", host, port, ec.message());
  }
  // Queued before the thread starts, because run returns at once when there is no work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] {
    // A throw out of a completion handler (the HTTP library refuses some input by throwing) loses
    // that connection only: its session goes with the handler, and the loop runs on.
    while (true) {
      try {
        raw->ioc.run();
        return;
      } catch (...) {
      }
    }
  });
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

uint16_t HTTPServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Call it from a thread other than the server's, since it joins that one.
void HTTPServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [raw = impl_.get()] {
    beast::error_code ignored;
    raw->acceptor.close(ignored);
  });
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  // ioc.stop may win over the posted close, so the acceptor is closed again here, once the thread
  // has ended.
  impl_->acceptor.close(ignored);
}

}  // namespace kes::sdkprometheus

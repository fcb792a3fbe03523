// The serving engine: HTTP/1.1 over Boost.Beast on a small Asio I/O pool, handlers on a fixed set
// of request threads.
//
// A connection is one Session, serialised on its own strand. The I/O threads accept, run TLS
// handshakes, read request headers and write replies; once a request's headers are in, the
// request goes to a request thread. A body of known length within the server's read-ahead limit
// (and the server-wide read-ahead budget) is read whole by the I/O threads first, so that the
// handler finds it in memory (PrereadBody). Any other body is pulled by the handler through
// BodyReader: each Read posts a read of the socket to the session's strand and waits for it (a
// body of known length fills the caller's buffer before the read returns), so bodies stream with
// the server's timeouts and a handler that refuses such a request never reads its body. The reply
// is kept in memory and written by the I/O threads when the handler returns.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/config/confighttp/server_impl.h"
#include "core/log/field.h"

namespace kes::confighttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Proto = asio::generic::stream_protocol;
using PlainStream = beast::basic_stream<Proto>;
using TLSStream = asio::ssl::stream<PlainStream>;
using Clock = std::chrono::steady_clock;

namespace {

// Requests waiting for a request thread beyond this are answered 503 at once.
constexpr size_t kMaxQueuedRequests = 1024;
// A closing connection drains what the peer still sends for at most this long / this much, so
// that the peer reads the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;
// The bodies read ahead of their handlers hold at most this much memory at once; a request that
// would exceed it streams its body instead.
constexpr int64_t kPrereadBudget = 64 << 20;

std::string EndpointString(const Proto::endpoint& ep) {
  const sockaddr* sa = ep.data();
  char buf[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
      std::string host = buf;
      if (in6->sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE] = {};
        host += "%";
        host += if_indextoname(in6->sin6_scope_id, ifname) ? std::string(ifname) : std::to_string(in6->sin6_scope_id);
      }
      return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      size_t max = ep.size() > offsetof(sockaddr_un, sun_path) ? ep.size() - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(un->sun_path, strnlen(un->sun_path, std::min(max, sizeof(un->sun_path))));
      return path.empty() ? "@" : path;
    }
    default:
      return "";
  }
}

std::string HTTPDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The content type of a reply whose handler set none.
std::string DetectContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = head.find_first_not_of("\t\n\x0c\r ");
  if (i != std::string_view::npos) {
    std::string lower;
    for (char c : head.substr(i, 14)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool IEquals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

Error IOError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return NewError("i/o timeout");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return ErrUnexpectedEOF();
  }
  if (ec == asio::error::operation_aborted) return NewError("http: connection closed");
  return NewError(ec.message());
}

// The fixed request threads. Post refuses work when the queue is full or the pool stopped.
class WorkerPool {
 public:
  void Start(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  bool Post(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || queue_.size() >= kMaxQueuedRequests) return false;
    queue_.push_back(std::move(f));
    cv_.notify_one();
    return true;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when it waits for a request (posted to the session's strand).
  virtual void CloseIfIdle() = 0;
  // Closes the connection now, whatever it does.
  virtual void ForceClose() = 0;
};

}  // namespace

struct Server::Impl {
  explicit Impl(internal::EngineSettings s) : settings(std::move(s)) {}

  internal::EngineSettings settings;

  // Declared before the I/O context: sessions destroyed with it unregister here.
  std::mutex mu;
  std::condition_variable cv;
  enum class State { kNew, kServing, kDone } state = State::kNew;
  bool closing = false;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;

  asio::io_context ioc{2};
  std::optional<asio::basic_socket_acceptor<Proto>> acceptor;
  std::shared_ptr<SSL_CTX> ssl_ctx;
  std::optional<asio::steady_timer> accept_backoff;
  std::chrono::milliseconds backoff{0};
  WorkerPool workers;
  // Bytes held by bodies read ahead of their handlers (bounded by kPrereadBudget).
  std::atomic<int64_t> preread_bytes{0};

  bool AcquirePreread(int64_t n) {
    if (preread_bytes.fetch_add(n, std::memory_order_relaxed) + n <= kPrereadBudget) return true;
    preread_bytes.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void ReleasePreread(int64_t n) { preread_bytes.fetch_sub(n, std::memory_order_relaxed); }

  Error Serve(std::unique_ptr<Listener> ln);
  void RunIO();
  Error Shutdown(const Context& ctx);
  void Close();

  void Accept();
  void OnAccept(beast::error_code ec, Proto::socket sock);
  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.erase(s);
    MaybeFinishLocked();
    cv.notify_all();
  }
  bool Closing() {
    std::lock_guard<std::mutex> lock(mu);
    return closing;
  }
  // Once closing and without connections, the I/O threads may run out of work and end.
  void MaybeFinishLocked() {
    if (closing && sessions.empty() && guard) guard.reset();
  }
  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& [_, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  void CloseAcceptor() {
    asio::post(ioc, [this] {
      beast::error_code ignored;
      if (acceptor) acceptor->close(ignored);
      if (accept_backoff) accept_backoff->cancel();
    });
  }
  void ForceCloseAll() {
    for (auto& s : LiveSessions()) s->ForceClose();
  }
};

namespace {

// A request body read whole by the I/O threads before the handler runs: the bytes that arrived
// and, when the read failed, the failure, reported once the bytes are consumed. Holds its share of
// the server's read-ahead budget until destroyed (requests end before the server does).
class PrereadBody final : public ReadCloser {
 public:
  PrereadBody(Server::Impl* srv, size_t capacity) : srv_(srv), data_(new char[capacity]), capacity_(capacity) {}
  ~PrereadBody() override { srv_->ReleasePreread(static_cast<int64_t>(capacity_)); }
  PrereadBody(const PrereadBody&) = delete;
  PrereadBody& operator=(const PrereadBody&) = delete;

  Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    if (pos_ == size_) {
      if (err_) return err_;
      return size_t{0};
    }
    const size_t n = std::min(out.size(), size_ - pos_);
    std::memcpy(out.data(), data_.get() + pos_, n);
    pos_ += n;
    return n;
  }

  // For the I/O threads while they fill it.
  char* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }
  void Finish(size_t size, Error err) {
    size_ = size;
    err_ = std::move(err);
  }

 private:
  Server::Impl* srv_;
  std::unique_ptr<char[]> data_;
  size_t capacity_;
  size_t size_ = 0;
  size_t pos_ = 0;
  Error err_;
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl* srv, Stream stream, std::string remote, bool tls)
      : srv_(srv), stream_(std::move(stream)), remote_(std::move(remote)), tls_(tls) {}
  ~Session() override { srv_->Unregister(this); }

  void Run() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      SetDeadline(HeaderTimeout());
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) {
          if (ec != asio::error::operation_aborted) {
            self->srv_->settings.error_log.Error("http: TLS handshake error from " + self->remote_ + ": " +
                                                 HandshakeError(ec));
          }
          self->DoClose();
          return;
        }
        self->ReadNext();
      });
    } else {
      ReadNext();
    }
  }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kIdle) self->DoClose();
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->DoClose(); });
  }

  // The body reads of one request (see BodyReader), one at a time: the request thread waits for
  // done, the I/O thread completes it.
  struct ReadOp {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The body is complete: reads after this one find the end without asking the I/O threads.
    bool eof = false;
    Error err;
    size_t n = 0;

    void Complete(Error e, size_t got, bool end) {
      {
        std::lock_guard<std::mutex> lock(mu);
        err = std::move(e);
        n = got;
        eof = end;
        done = true;
      }
      cv.notify_one();
    }
  };
  void ReadBody(std::span<char> out, std::shared_ptr<ReadOp> op) {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), out, op] { self->StartBodyRead(out, op); });
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kActive, kClosed };

  static std::string HandshakeError(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
    return ec.message();
  }

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  std::chrono::nanoseconds HeaderTimeout() const {
    const auto& s = srv_->settings;
    return s.read_header_timeout > std::chrono::nanoseconds::zero() ? s.read_header_timeout : s.read_timeout;
  }

  void SetDeadline(std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) {
      Lowest().expires_after(d);
    } else {
      Lowest().expires_never();
    }
  }
  void SetDeadlineAt(Clock::time_point start, std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) {
      Lowest().expires_at(start + std::chrono::duration_cast<Clock::duration>(d));
    } else {
      Lowest().expires_never();
    }
  }

  // Waits for the first byte of the next request (the connection is idle meanwhile).
  void ReadNext() {
    if (state_ == State::kClosed) return;
    if (srv_->Closing()) {
      DoClose();
      return;
    }
    state_ = State::kIdle;
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    const auto& s = srv_->settings;
    std::chrono::nanoseconds wait = first_ ? HeaderTimeout()
                                           : (s.idle_timeout > std::chrono::nanoseconds::zero() ? s.idle_timeout
                                                                                               : s.read_timeout);
    SetDeadline(wait);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || n == 0) {
        self->DoClose();
        return;
      }
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    state_ = State::kReading;
    request_start_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(boost::none);
    SetDeadline(HeaderTimeout());
    ReadParsed(true, [self = this->shared_from_this()](beast::error_code ec) { self->OnHeader(ec); });
  }

  // Feeds the parser from buffer_ and the connection until it has the whole header (header_only)
  // or has made progress with the body, as Beast's async_read_header and async_read_some do, then
  // calls handler(ec) on the strand. The parser throws for some input (a header field of 64 KiB or
  // more does not fit Beast's field table: std::length_error): such a throw ends the read with
  // header_limit (or bad_value) like any other refused input, instead of escaping into the I/O
  // loop.
  template <class Handler>
  void ReadParsed(bool header_only, Handler handler) {
    ParseLoop(header_only, std::move(handler), false);
  }

  template <class Handler>
  void ParseLoop(bool header_only, Handler handler, bool after_io) {
    beast::error_code ec;
    while (buffer_.size() > 0) {
      const size_t used = Put(ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || !header_only || parser_->is_header_done()) return Complete(std::move(handler), ec, after_io);
      if (used == 0) break;
    }
    const size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) return Complete(std::move(handler), http::error::buffer_overflow, after_io);
    auto on_read = [self = this->shared_from_this(), header_only, handler = std::move(handler)](
                       beast::error_code rec, size_t n) mutable {
      self->buffer_.commit(n);
      if (rec == asio::error::eof) {
        if (!self->parser_->got_some()) return handler(beast::error_code(http::error::end_of_stream));
        // The peer's end completes a message that ends with the connection, or cuts it short.
        beast::error_code ec;
        self->PutEOF(ec);
        return handler(ec);
      }
      if (rec) return handler(rec);
      self->ParseLoop(header_only, std::move(handler), true);
    };
    stream_.async_read_some(buffer_.prepare(size), std::move(on_read));
  }

  template <class Handler>
  void Complete(Handler handler, beast::error_code ec, bool after_io) {
    if (after_io) return handler(ec);
    // Not from a completed read: run it as a read would, not inside the caller.
    asio::post(stream_.get_executor(), [handler = std::move(handler), ec]() mutable { handler(ec); });
  }

  size_t Put(beast::error_code& ec) {
    try {
      return parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    } catch (const std::exception&) {
      ec = http::error::bad_value;
    }
    return 0;
  }

  void PutEOF(beast::error_code& ec) {
    try {
      parser_->put_eof(ec);
    } catch (const std::exception&) {
      ec = http::error::partial_message;
    }
  }

  void OnHeader(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteSimple(431, "431 Request Header Fields Too Large");
      } else if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
                 ec == asio::error::operation_aborted || ec == http::error::partial_message ||
                 ec.category() == asio::error::get_system_category() || ec == asio::ssl::error::stream_truncated) {
        DoClose();
      } else {
        WriteSimple(400, "400 Bad Request");
      }
      return;
    }
    auto& msg = parser_->get();
    auto req = std::make_unique<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    std::string_view target = req->target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      // Absolute form: the authority becomes the host.
      std::string_view rest = target.substr(target.find("//") + 2);
      size_t slash = rest.find_first_of("/?");
      if (req->host.empty()) req->host = std::string(rest.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    size_t q = target.find('?');
    req->path = UnescapePath(target.substr(0, q));
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    bool has_host = false;
    for (const auto& f : msg) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      std::string_view value(f.value().data(), f.value().size());
      if (IEquals(name, "Host")) {
        if (!has_host) req->host = std::string(value);
        has_host = true;
        continue;
      }
      req->headers.Add(name, std::string(value));
    }
    if (msg.version() >= 11 && !has_host) {
      WriteSimple(400, "400 Bad Request: missing required Host header");
      return;
    }
    if (auto cl = parser_->content_length()) {
      req->content_length = static_cast<int64_t>(*cl);
    } else {
      req->content_length = parser_->is_done() ? 0 : -1;
    }
    body_done_ = parser_->is_done();
    fill_reads_ = parser_->content_length().has_value();
    expect_continue_ = !body_done_ && msg.version() >= 11 && IEquals(msg[http::field::expect], "100-continue");
    continue_sent_ = false;
    req->remote_addr = remote_;
    req->tls = tls_;
    version_ = msg.version();
    request_keep_alive_ = msg.keep_alive();
    is_head_ = msg.method() == http::verb::head;
    header_done_ = Clock::now();
    auto [ctx, cancel] = WithCancel(Context::Background());
    req->ctx = ctx;
    cancel_ = cancel;
    if (body_done_) {
      req->body = std::make_unique<BytesReader>(std::string());
      RunInline(std::move(req));
      return;
    }
    const int64_t length = req->content_length;
    if (!expect_continue_ && length > 0 && length <= srv_->settings.preread_limit && srv_->AcquirePreread(length)) {
      auto body = std::make_unique<PrereadBody>(srv_, static_cast<size_t>(length));
      Preread(std::move(req), std::move(body), 0);
      return;
    }
    req->body = std::make_unique<BodyReader>(this->shared_from_this());
    Dispatch(std::move(req));
  }

  // Hands the request to a request thread; 503 when too many wait.
  void Dispatch(std::shared_ptr<Request> req) {
    state_ = State::kActive;
    bool posted = srv_->workers.Post([self = this->shared_from_this(), cancel = cancel_, req = std::move(req)]() mutable {
      self->RunHandler(*req, cancel);
      req.reset();
    });
    if (!posted) {
      cancel_();
      WriteSimple(503, "503 Service Unavailable");
    }
  }

  // Reads the rest of the body into body (got bytes are in), then dispatches the request with it.
  // A failed read dispatches what arrived with the failure, as a streamed body would give it; a
  // closed connection drops the request.
  void Preread(std::shared_ptr<Request> req, std::unique_ptr<PrereadBody> body, size_t got) {
    SetDeadlineAt(request_start_, srv_->settings.read_timeout);
    auto& b = parser_->get().body();
    b.data = body->data() + got;
    b.size = body->capacity() - got;
    b.more = true;
    ReadParsed(
        false,
        [self = this->shared_from_this(), req = std::move(req), body = std::move(body)](beast::error_code ec) mutable {
          if (self->state_ == State::kClosed) return;
          if (ec == http::error::need_buffer) ec = {};
          const size_t n = body->capacity() - self->parser_->get().body().size;
          if (!ec && self->parser_->is_done()) self->body_done_ = true;
          if (!ec && !self->body_done_) {
            if (n < body->capacity()) {
              self->Preread(std::move(req), std::move(body), n);
              return;
            }
            ec = http::error::body_limit;  // the parser wants more than the declared length
          }
          if (ec) self->body_err_ = IOError(ec);
          body->Finish(n, ec ? self->body_err_ : Error());
          req->body = std::move(body);
          self->RunInline(std::move(req));
        });
  }

  // Runs the handler here, on the I/O thread, for a request whose body is in memory already
  // (read ahead, or none): no hand-off to a request thread and back for every request. A handler
  // that blocks holds one of the I/O threads, of which there are as many as request threads; a
  // streamed body needs an I/O thread to read it while its handler waits, so those requests go to
  // the request threads (Dispatch).
  void RunInline(std::shared_ptr<Request> req) {
    state_ = State::kActive;
    BufferedResponse w;
    const bool failed = Serve(w, *req);
    cancel_();
    req.reset();
    OnHandlerDone(w, failed);
  }

  // On a request thread.
  void RunHandler(Request& req, const CancelFunc& cancel) {
    auto w = std::make_shared<BufferedResponse>();
    const bool failed = Serve(*w, req);
    cancel();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), w, failed] { self->OnHandlerDone(*w, failed); });
  }

  // The handler on the request; true when it failed (threw).
  bool Serve(BufferedResponse& w, Request& req) {
    try {
      srv_->settings.handler->ServeHTTP(w, req);
      return false;
    } catch (const std::exception& e) {
      srv_->settings.error_log.Error("http: panic serving " + remote_ + ": " + e.what());
    } catch (...) {
      srv_->settings.error_log.Error("http: panic serving " + remote_ + ": unknown exception");
    }
    return true;
  }

  void OnHandlerDone(BufferedResponse& w, bool failed) {
    if (state_ == State::kClosed) return;
    if (failed) {
      DoClose();
      return;
    }
    try {
      WriteReply(w);
    } catch (const std::exception& e) {
      // A reply Beast cannot hold (a header value of 64 KiB or more): the handler's fault.
      srv_->settings.error_log.Error("http: cannot write the reply to " + remote_ + ": " + e.what());
      WriteSimple(500, "500 Internal Server Error");
    }
  }

  void WriteReply(BufferedResponse& w) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    const int status = w.FinalStatus();
    res->result(static_cast<unsigned>(status));
    std::string_view reason = StatusText(status);
    if (!reason.empty()) res->reason(beast::string_view(reason.data(), reason.size()));
    bool handler_close = false;
    for (const auto& [name, values] : w.SentHeaders().map()) {
      if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding")) continue;
      if (IEquals(name, "Connection")) {
        for (const auto& v : values) handler_close = handler_close || IEquals(v, "close");
        continue;
      }
      for (const auto& v : values) res->insert(name, v);
    }
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!res->count(http::field::date)) res->set(http::field::date, HTTPDate());
    if (!bodyless) {
      if (!res->count(http::field::content_type) && !w.Body().empty()) {
        res->set(http::field::content_type, DetectContentType(w.Body()));
      }
      res->content_length(w.Body().size());
      if (!is_head_) res->body() = w.Body();
    }
    const bool keep = srv_->settings.keep_alives && request_keep_alive_ && body_done_ && !handler_close &&
                      !srv_->Closing();
    res->keep_alive(keep);
    Write(res, keep);
  }

  template <class Res>
  void Write(std::shared_ptr<Res> res, bool keep) {
    SetDeadlineAt(header_done_, srv_->settings.write_timeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec) {
        self->DoClose();
        return;
      }
      if (!keep) {
        self->Linger();
        return;
      }
      self->first_ = false;
      self->ReadNext();
    });
  }

  // A reply written without a handler; the connection closes after it.
  void WriteSimple(int status, std::string text) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    std::string_view reason = StatusText(status);
    if (!reason.empty()) res->reason(beast::string_view(reason.data(), reason.size()));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::date, HTTPDate());
    res->body() = std::move(text);
    res->prepare_payload();
    res->keep_alive(false);
    header_done_ = Clock::now();
    state_ = State::kActive;
    Write(res, false);
  }

  // Stops sending, then drains what the peer still sends before closing.
  void Linger() {
    state_ = State::kActive;
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      Lowest().socket().shutdown(Proto::socket::shutdown_send, ignored);
    } else {
      stream_.socket().shutdown(Proto::socket::shutdown_send, ignored);
    }
    Lowest().expires_after(kLingerTime);
    linger_buf_.resize(16384);
    DrainSome();
  }
  void DrainSome() {
    Lowest().async_read_some(asio::buffer(linger_buf_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || n == 0 || self->lingered_ >= kLingerBytes) {
        self->DoClose();
        return;
      }
      self->DrainSome();
    });
  }

  void StartBodyRead(std::span<char> out, std::shared_ptr<ReadOp> op) {
    if (state_ == State::kClosed) return op->Complete(NewError("http: connection closed"), 0, false);
    if (body_done_) return op->Complete(Error(), 0, true);
    if (body_err_) return op->Complete(body_err_, 0, false);
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadlineAt(header_done_, srv_->settings.write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this(), out, op](beast::error_code ec, size_t) {
                          if (ec) {
                            self->body_err_ = IOError(ec);
                            return op->Complete(self->body_err_, 0, false);
                          }
                          self->DoBodyRead(out, 0, op);
                        });
      return;
    }
    DoBodyRead(out, 0, op);
  }

  // Reads into out after its first got bytes. A body of known length fills out (or ends) before
  // the read completes, so that the request thread waits once per buffer; a chunked body completes
  // with what has arrived. Bytes read before a failure are handed over first; the next read
  // reports the failure.
  void DoBodyRead(std::span<char> out, size_t got, std::shared_ptr<ReadOp> op) {
    SetDeadlineAt(request_start_, srv_->settings.read_timeout);
    auto& body = parser_->get().body();
    body.data = out.data() + got;
    body.size = out.size() - got;
    body.more = true;
    ReadParsed(false, [self = this->shared_from_this(), out, op](beast::error_code ec) {
      if (ec == http::error::need_buffer) ec = {};
      const size_t n = out.size() - self->parser_->get().body().size;
      if (!ec && self->parser_->is_done()) self->body_done_ = true;
      if (ec) self->body_err_ = IOError(ec);
      if (!ec && !self->body_done_ && n < out.size() && (n == 0 || self->fill_reads_)) {
        self->DoBodyRead(out, n, op);
        return;
      }
      if (ec && n == 0) return op->Complete(self->body_err_, 0, false);
      op->Complete(Error(), n, self->body_done_);
    });
  }

  void DoClose() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    if (cancel_) cancel_();
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }

  // The request body as the request thread reads it.
  class BodyReader final : public ReadCloser {
   public:
    explicit BodyReader(std::shared_ptr<Session> s) : s_(std::move(s)), op_(std::make_shared<ReadOp>()) {}
    Result<size_t> Read(std::span<char> out) override {
      if (out.empty() || eof_) return size_t{0};
      {
        std::lock_guard<std::mutex> lock(op_->mu);
        op_->done = false;
      }
      s_->ReadBody(out, op_);
      std::unique_lock<std::mutex> lock(op_->mu);
      op_->cv.wait(lock, [&] { return op_->done; });
      if (op_->err) return op_->err;
      eof_ = op_->eof;
      return op_->n;
    }

   private:
    std::shared_ptr<Session> s_;
    std::shared_ptr<ReadOp> op_;
    bool eof_ = false;
  };

  Server::Impl* srv_;
  Stream stream_;
  std::string remote_;
  bool tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  State state_ = State::kHandshake;
  bool first_ = true;
  Clock::time_point request_start_{};
  Clock::time_point header_done_{};
  unsigned version_ = 11;
  bool request_keep_alive_ = true;
  bool is_head_ = false;
  bool body_done_ = true;
  // The body's length is known: reads fill the reader's buffer.
  bool fill_reads_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  Error body_err_;
  CancelFunc cancel_;
  std::vector<char> linger_buf_;
  size_t lingered_ = 0;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, Proto::socket sock) {
    OnAccept(ec, std::move(sock));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, Proto::socket sock) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open() || Closing()) return;
    // Out of descriptors or a transient failure: try again after a growing pause.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
    settings.error_log.Error("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) +
                             "ms");
    accept_backoff.emplace(ioc);
    accept_backoff->expires_after(backoff);
    accept_backoff->async_wait([this](beast::error_code wec) {
      if (!wec && acceptor->is_open()) Accept();
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  if (Closing()) {
    beast::error_code ignored;
    sock.close(ignored);
    return;
  }
  beast::error_code rec;
  std::string remote = EndpointString(sock.remote_endpoint(rec));
  if (ssl_ctx) {
    SSL* ssl = SSL_new(ssl_ctx.get());
    if (ssl == nullptr) {
      settings.error_log.Error("http: TLS handshake error from " + remote + ": cannot create a TLS session");
      beast::error_code ignored;
      sock.close(ignored);
    } else {
      auto s = std::make_shared<Session<TLSStream>>(this, TLSStream(PlainStream(std::move(sock)), ssl), remote, true);
      Register(s.get(), s);
      s->Run();
    }
  } else {
    auto s = std::make_shared<Session<PlainStream>>(this, PlainStream(std::move(sock)), remote, false);
    Register(s.get(), s);
    s->Run();
  }
  Accept();
}

Error Server::Impl::Serve(std::unique_ptr<Listener> ln) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (state != State::kNew || closing) {
      if (ln) ln->Close();
      return ErrServerClosed();
    }
    state = State::kServing;
    guard.emplace(asio::make_work_guard(ioc));
  }
  Error serve_err = ErrServerClosed();
  if (!ln) {
    Close();
  } else {
    ssl_ctx = ln->SSLContext();
    confignet::Socket sock = ln->TakeSocket();
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int family = getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
    beast::error_code ec;
    acceptor.emplace(ioc);
    acceptor->assign(Proto(family, family == AF_UNIX ? 0 : IPPROTO_TCP), sock.fd(), ec);
    if (ec) {
      acceptor.reset();
      serve_err = Errorf("http: cannot serve on the listener: {}", ec.message());
      Close();
    } else {
      sock.Release();
      Accept();
    }
  }
  int n = settings.request_threads;
  if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 16);
  workers.Start(n);
  {
    // As many I/O threads as request threads: handlers of requests read whole run on them.
    std::vector<std::jthread> others;
    for (int i = 1; i < n; ++i) others.emplace_back([this] { RunIO(); });
    RunIO();
  }
  workers.Stop();
  {
    std::lock_guard<std::mutex> lock(mu);
    state = State::kDone;
    cv.notify_all();
  }
  return serve_err;
}

void Server::Impl::RunIO() {
  // The sessions catch what the HTTP library throws where they call it; anything that still
  // escapes a completion handler loses that handler's connection (its session goes with the
  // handler), never the process.
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      settings.error_log.Error(std::string("http: connection dropped after an unexpected failure: ") + e.what());
    } catch (...) {
      settings.error_log.Error("http: connection dropped after an unexpected failure");
    }
  }
}

Error Server::Impl::Shutdown(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu);
    closing = true;
    if (state != State::kServing) return Error();
  }
  CloseAcceptor();
  for (auto& s : LiveSessions()) s->CloseIfIdle();
  std::unique_lock<std::mutex> lock(mu);
  while (!sessions.empty() && state == State::kServing) {
    if (ctx.Done()) {
      lock.unlock();
      ForceCloseAll();
      return ctx.Err();
    }
    cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  MaybeFinishLocked();
  return Error();
}

void Server::Impl::Close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closing = true;
    if (state != State::kServing) return;
    MaybeFinishLocked();
  }
  CloseAcceptor();
  ForceCloseAll();
}

namespace internal {

std::unique_ptr<Server> NewServer(EngineSettings settings) {
  return std::make_unique<Server>(std::make_unique<Server::Impl>(std::move(settings)));
}

}  // namespace internal

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  impl_->Close();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->state != Impl::State::kServing; });
}

Error Server::Serve(std::unique_ptr<Listener> ln) { return impl_->Serve(std::move(ln)); }
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
Error Server::Close() {
  impl_->Close();
  return Error();
}
const std::shared_ptr<Handler>& Server::handler() const { return impl_->settings.handler; }

}  // namespace kes::confighttp

/*
 * Performs HTTP requests with libcurl behind the RoundTripper interface. A request waits for a
 * slot of its host if connections are limited, borrows an easy handle from that host's idle pool,
 * runs one blocking transfer and puts the handle back before giving up the slot. During the
 * transfer libcurl's callbacks fill the response, stream its body or abort it, using an Exchange
 * on the stack of Perform. Each handle keeps its own connection, while DNS results, TLS sessions
 * and, if enabled, cookies are shared between handles under the transport's mutexes.
 */
#include "core/config/confighttp/curl_transport.h"
#include "core/config/confighttp/client_stream.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "core/config/configtls/ssl_context.h"

namespace kes::confighttp::internal {

namespace {

// Runs libcurl's process-wide setup once, however many transports are built. Concurrent
// constructors wait in call_once until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "scheme://host:port" of a URL, lower case, for the per-host connection limit.
std::string HostKey(std::string_view url) {
  size_t scheme_end = url.find("://");
  // Without a scheme the whole text is the key, with its case unchanged.
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string key(url.substr(0, scheme_end + 3));
  key += rest;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Blocks while a host has its maximum of requests in flight.
class HostLimiter {
 public:
  // max must be positive, as Acquire would otherwise wait until the context ends. RoundTrip skips
  // the limiter when no limit is set.
  explicit HostLimiter(int max) : max_(max) {}
  bool Acquire(const std::string& host, const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    while (active_[host] >= max_) {
      if (ctx.Done()) return false;
      // The end of a context does not signal cv_, so the wait is cut into 10 ms steps to look at
      // ctx again.
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    ++active_[host];
    return true;
  }
  void Release(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu_);
    // Dropping the entry at zero keeps the map from growing with every host ever used.
    if (--active_[host] <= 0) active_.erase(host);
    // Waiters for all hosts share one condition variable. Waking just one could pick a waiter
    // whose own host is still full.
    cv_.notify_all();
  }

 private:
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> active_;
};

// The state of one transfer, reached by the callbacks through their user pointer. The two flags
// record why OnBody stopped, because libcurl reports both cases to Perform as the same write
// error.
struct Exchange {
  ClientResponse* res;
  const Context* ctx;
  int64_t max_body = 0;
  bool body_too_large = false;
  // A streamed body (WithBodyStream): 2xx bodies go to it instead of res->body.
  CURL* handle = nullptr;
  // Null when the body is to be collected in res->body.
  const BodyChunkFunc* stream = nullptr;
  bool stream_stopped = false;
};

// libcurl's callbacks are called from C: nothing may be thrown through them. A failure to keep
// what arrived (out of memory) aborts the transfer (a short count is a write error).
size_t OnBody(char* p, size_t s, size_t n, void* ud) noexcept try {
  auto* ex = static_cast<Exchange*>(ud);
  if (ex->stream != nullptr) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    // Other statuses fall through and are collected even when streaming, so the caller can still
    // read an error body. Streamed chunks are not counted against max_body.
    if (status >= 200 && status < 300) {
      if ((*ex->stream)(std::string_view(p, s * n))) return s * n;
      ex->stream_stopped = true;
      return 0;  // aborts the transfer
    }
  }
  // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, a chunk of 2 is kept and a chunk of 3 aborts. Zero means no limit.
  if (ex->max_body > 0 && ex->res->body.size() + s * n > static_cast<size_t>(ex->max_body)) {
    ex->body_too_large = true;
    return 0;  // aborts the transfer
  }
  ex->res->body.append(p, s * n);
  return s * n;
} catch (...) {
  return 0;
}

size_t OnHeader(char* p, size_t s, size_t n, void* ud) noexcept try {
  auto* ex = static_cast<Exchange*>(ud);
  std::string_view line(p, s * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue or a proxy's CONNECT answer): start over.
    ex->res->headers.clear();
    return s * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers also comes here. It has to be reported as consumed, or
  // the transfer would abort.
  if (colon == std::string_view::npos) return s * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  // Repeated headers add to the list in order of arrival, and spellings that differ in case share
  // one key.
  ex->res->headers[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  return s * n;
} catch (...) {
  return 0;
}

// A nonzero result aborts the transfer, and Perform then returns the context's error. libcurl may
// call this only about once a second while no data moves, so cancellation can take that long.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(ud)->ctx->Done() ? 1 : 0;
}

// The process-wide slot under which an SSL_CTX carries its TLSConfig. OnSSLContext stores there
// and ServerNameCallback reads it, so both must use this index.
int ServerNameIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Sets the configured server name for SNI and verification at the start of each handshake.
void ServerNameCallback(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* cfg = static_cast<const configtls::TLSConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerNameIndex()));
  if (cfg == nullptr) return;
  configtls::ConfigureClientConnection(const_cast<SSL*>(ssl), *cfg, cfg->ServerName).IgnoreError();
}

class CurlTransport final : public RoundTripper {
 public:
  // limiter_ reads s_, not the moved-from s, and so depends on s_ being declared first.
  explicit CurlTransport(CurlTransportSettings s) : s_(std::move(s)), limiter_(s_.max_conns_per_host) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    // The share object keeps this pointer for the lock callbacks, so the transport must stay at
    // one address.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (s_.cookies) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  // The handles go first: a reset leaves them attached to the share, and libcurl refuses to clean
  // up a share that is still in use. No RoundTrip may be running.
  ~CurlTransport() override {
    for (auto& [_, handles] : idle_) {
      for (CURL* h : handles) curl_easy_cleanup(h);
    }
    curl_share_cleanup(share_);
  }

  Result<ClientResponse> RoundTrip(ClientRequest req) override {
    if (Error e = req.ctx.Err()) return e;
    const std::string host = HostKey(req.url);
    if (s_.max_conns_per_host > 0 && !limiter_.Acquire(host, req.ctx)) return req.ctx.Err();
    CURL* h = Get(host);
    auto res = Perform(h, req);
    // The handle goes back before the slot is released, so a waiting request finds this connection
    // idle. In the other order it could open another one beyond the host's limit.
    Put(host, h);
    if (s_.max_conns_per_host > 0) limiter_.Release(host);
    return res;
  }

 private:
  // Shared and exclusive access both take the plain mutex. The kinds of data shared here have
  // different numbers below kLocks, so each gets a mutex of its own.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<CurlTransport*>(ud)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<CurlTransport*>(ud)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* ud) {
    auto* self = static_cast<CurlTransport*>(ud);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // libcurl calls this for each SSL_CTX it sets up, before the handshake. An error here fails
    // the connection.
    if (configtls::ConfigureSSLContext(ctx, self->s_.tls, configtls::Side::kClient)) return CURLE_SSL_CERTPROBLEM;
    if (!self->s_.tls->ServerName.empty()) {
      // The SSL_CTX only borrows the config, which s_.tls keeps alive until after the destructor
      // has closed the idle handles.
      SSL_CTX_set_ex_data(ctx, ServerNameIndex(), const_cast<configtls::TLSConfig*>(self->s_.tls.get()));
      SSL_CTX_set_info_callback(ctx, ServerNameCallback);
    }
    return CURLE_OK;
  }

  // A handle for host: the one that became idle last (its connection is the warmest), else a new one.
  CURL* Get(const std::string& host) {
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      auto it = idle_.find(host);
      if (it != idle_.end() && !it->second.empty()) {
        CURL* h = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
        --idle_count_;
        return h;
      }
    }
    return curl_easy_init();
  }
  // Returns h and the connection it keeps (reset keeps connections) to host's pool; a full pool
  // closes them.
  void Put(const std::string& host, CURL* h) {
    // The reset forgets the list of cookie files without releasing it: release it first.
    if (s_.cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
    // Besides the options, this clears the pointers to the errbuf and Exchange of Perform, which
    // no longer exist by now.
    curl_easy_reset(h);
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      auto& handles = idle_[host];
      // A limit of zero means no limit. With max_idle_conns at 5 and five handles idle, the
      // returning handle is closed and the older ones stay.
      const bool host_full =
          s_.max_idle_conns_per_host > 0 && handles.size() >= static_cast<size_t>(s_.max_idle_conns_per_host);
      const bool all_full = s_.max_idle_conns > 0 && idle_count_ >= static_cast<size_t>(s_.max_idle_conns);
      if (!host_full && !all_full) {
        handles.push_back(h);
        ++idle_count_;
        return;
      }
      // The lookup above may have just created an empty entry for this host.
      if (handles.empty()) idle_.erase(host);
    }
    // Outside the lock, since closing a connection can take time and would hold up other requests.
    curl_easy_cleanup(h);
  }

  // Keep-alive probes die after one unanswered probe (libcurl sets the idle time and interval).
  static int OnSocket(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one);
    }
    return CURL_SOCKOPT_OK;
  }

  Result<ClientResponse> Perform(CURL* h, const ClientRequest& req) {
    if (h == nullptr) return NewError("failed to create an HTTP transfer");
    ClientResponse res;
    Exchange ex{&res, &req.ctx, s_.max_response_body_size};
    ex.handle = h;
    ex.stream = BodyStreamFrom(req.ctx);
    // Starts zeroed because libcurl does not write a message for every failure. The error path
    // tests the first byte.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so the caller gets the 3xx response itself.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (s_.http2_read_idle_timeout > std::chrono::nanoseconds::zero()) {
      const auto ping = s_.http2_ping_timeout > std::chrono::nanoseconds::zero() ? s_.http2_ping_timeout
                                                                               : std::chrono::seconds(15);
      // With an idle timeout of 10s and no ping timeout, the probe goes out after 10 seconds of
      // silence, and with OnSocket's count of one the connection is dropped about 15 seconds
      // later.
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, CeilSeconds(s_.http2_read_idle_timeout));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, CeilSeconds(ping));
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &CurlTransport::OnSocket);
    }
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     s_.force_attempt_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    // One connection per handle: the idle handles are the idle connections.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    const auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(s_.idle_conn_timeout).count();
    // LONG_MAX stands for no limit. It has to be set, because libcurl's own default would retire
    // connections after about two minutes.
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, idle_s > 0 ? static_cast<long>(idle_s) : LONG_MAX);
    if (s_.disable_keep_alives) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (s_.read_buffer_size > 0) {
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, std::clamp(static_cast<long>(s_.read_buffer_size), 1024L, static_cast<long>(CURL_MAX_READ_SIZE)));
    }
    if (s_.write_buffer_size > 0) {
      // Clamped to the range libcurl accepts, so a setting of 4096 becomes 16384.
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, std::clamp(static_cast<long>(s_.write_buffer_size), 16384L, 2L * 1024 * 1024));
    }
    // An explicit proxy wins over no_environment_proxy. With neither, libcurl looks for one in the
    // environment.
    if (!s_.proxy_url.empty()) curl_easy_setopt(h, CURLOPT_PROXY, s_.proxy_url.c_str());
    else if (s_.no_environment_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (s_.cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    if (s_.tls) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::OnSSLContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s_.tls->InsecureSkipVerify ? 0L : 1L);
      // With a configured server name, the name is checked by the handshake itself.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s_.tls->InsecureSkipVerify || !s_.tls->ServerName.empty() ? 0L : 2L);
    }

    // Method and body.
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // This changes only the method name. The body options below are what make the request carry
      // data.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.empty() ? "GET" : req.method.c_str());
      // These three methods set the body options even when empty, so that a length of 0 is
      // announced.
      if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        // libcurl does not copy the body, so req must outlive the transfer. The size set before it
        // lets the body hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
    }

    // Headers: exactly the request's (the library adds none of its own defaults).
    curl_slist* list = nullptr;
    bool has_accept = false, has_content_type = false;
    for (const auto& [name, values] : req.headers) {
      std::string canon = CanonicalHeaderKey(name);
      has_accept = has_accept || canon == "Accept";
      has_content_type = has_content_type || canon == "Content-Type";
      // libcurl derives these from the actual body and connection, and a caller's value could
      // contradict them.
      if (canon == "Content-Length" || canon == "Transfer-Encoding" || canon == "Connection") continue;
      for (const auto& v : values) {
        // In libcurl's syntax "Name;" sends a header with an empty value, while "Name:" would
        // remove it.
        std::string line = v.empty() ? name + ";" : name + ": " + v;
        list = curl_slist_append(list, line.c_str());
      }
    }
    // A name with nothing after the colon suppresses libcurl's own header. Without this one, a
    // large body could wait for a 100 Continue answer first.
    list = curl_slist_append(list, "Expect:");
    if (!has_accept) list = curl_slist_append(list, "Accept:");
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // Progress is off by default, and OnProgress would then never be called to notice
    // cancellation.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    if (auto deadline = req.ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      // At least 1, because libcurl takes 0 as no timeout: a deadline 5 ms in the past still gives
      // 1.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }

    // Refuses a body by its announced length before reading it, while OnBody catches those of
    // unknown length. It is left out when streaming, where a 2xx body may be larger than the
    // limit.
    if (s_.max_response_body_size > 0 && ex.stream == nullptr) {
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s_.max_response_body_size));
    }

    CURLcode code = curl_easy_perform(h);
    // libcurl only borrowed the list, so it must not be freed before the transfer ends.
    curl_slist_free_all(list);
    // The flags are tested before the code, which would show only a write error.
    if (ex.stream_stopped) return ErrBodyStreamStopped();
    if (ex.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return Errorf("response body larger than {} bytes", s_.max_response_body_size);
    }
    if (code != CURLE_OK) {
      if (Error e = req.ctx.Err()) return e;
      // libcurl's timer, cut to whole milliseconds, can fire just before the deadline, hence the
      // 50 ms of slack. A timeout far from the deadline, such as the 30-second connect limit,
      // keeps libcurl's message.
      if (auto deadline = req.ctx.Deadline();
          code == CURLE_OPERATION_TIMEDOUT && deadline && Context::Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
        return ErrDeadlineExceeded();
      }
      return NewError(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
    }
    // Any HTTP status counts as a completed round trip, so a 404 or 500 is returned as a response
    // and not as an error.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    res.status_code = static_cast<int>(status);
    return res;
  }

  // The keep-alive options take whole seconds. Rounding up with a minimum of 1 turns 300 ms into 1
  // and 1500 ms into 2, so a short setting never becomes 0.
  static long CeilSeconds(std::chrono::nanoseconds d) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
    return static_cast<long>(std::clamp<int64_t>(s, 1, INT_MAX));
  }

  static constexpr size_t kLocks = 8;

  CurlTransportSettings s_;
  HostLimiter limiter_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  // Guards idle_ and idle_count_. A handle taken out of the pool belongs to one request and needs
  // no lock.
  std::mutex pool_mu_;
  std::map<std::string, std::vector<CURL*>> idle_;  // by host key
  // The sum of the sizes of all lists in idle_, so Get and Put change both under the same lock.
  size_t idle_count_ = 0;
};

}  // namespace

Result<std::shared_ptr<RoundTripper>> NewCurlTransport(CurlTransportSettings settings) {
  return std::shared_ptr<RoundTripper>(std::make_shared<CurlTransport>(std::move(settings)));
}

}  // namespace kes::confighttp::internal

/*
 * Sends metadata requests through a confighttp client and applies two rules around it: a cap on
 * the response body and the process-wide loopback switch. Do checks the switch for the first URL
 * with any client, and LoopbackGuard, which NewClient puts around the transport, checks it again
 * for each attempt, redirects included. Both ask RefuseOffLoopback, which judges the host that
 * URLHost cuts out of the URL.
 */
#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/config/confighttp/header.h"

namespace kes::metadatahttp {
namespace {

// Shared by all clients in the process. Relaxed order is enough because no other data is published
// through the flag.
std::atomic<bool> loopback_only{false};

// The host of an absolute URL: the authority without user information and port, IPv6 literals
// without their brackets.
std::string_view URLHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Runs after the path is cut off, so an '@' in a path or query is not mistaken for the end of
  // user information.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

Error RefuseOffLoopback(std::string_view url) {
  // An empty Error means the request may go. With the switch off the URL is not parsed at all.
  if (!loopback_only.load(std::memory_order_relaxed) || IsLoopbackURL(url)) return Error();
  return Errorf("refusing request to {}: only loopback addresses may be asked under test", text::Quote(URLHost(url)));
}

// Checks every attempt (a redirect's too) before it leaves.
class LoopbackGuard final : public confighttp::RoundTripper {
 public:
  explicit LoopbackGuard(std::shared_ptr<confighttp::RoundTripper> next) : next_(std::move(next)) {}
  Result<confighttp::ClientResponse> RoundTrip(confighttp::ClientRequest req) override {
    if (Error err = RefuseOffLoopback(req.url)) return err;
    return next_->RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<confighttp::RoundTripper> next_;
};

}  // namespace

std::string StatusLine(int code) {
  std::string_view reason = confighttp::StatusText(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

Result<std::shared_ptr<confighttp::Client>> NewClient(confighttp::ClientConfig cfg,
                                                      const component::TelemetrySettings& settings,
                                                      int64_t max_body_size) {
  auto client =
      cfg.ToClient(Context::Background(), nullptr, settings, {confighttp::WithMaxResponseBodySize(max_body_size)});
  if (!client.ok()) return client.error();
  // The guard is put in whether or not the switch is on; since the flag is read per request,
  // turning it on later also binds clients already made.
  return std::make_shared<confighttp::Client>(std::make_shared<LoopbackGuard>((*client)->Transport()),
                                              (*client)->Timeout());
}

Result<std::shared_ptr<confighttp::Client>> NewClient(std::chrono::nanoseconds timeout) {
  confighttp::ClientConfig cfg = confighttp::NewDefaultClientConfig();
  cfg.Timeout = timeout;
  return NewClient(std::move(cfg));
}

Result<Response> Do(const confighttp::Client& client, const Context& ctx, Request req) {
  // Has to come before req.url is moved into the outgoing request below.
  if (Error err = RefuseOffLoopback(req.url)) return err;
  confighttp::ClientRequest out;
  out.ctx = ctx;
  out.method = req.method.empty() ? "GET" : std::move(req.method);
  out.url = std::move(req.url);
  out.headers = std::move(req.headers.map());
  out.body = std::move(req.body);
  auto res = client.Do(std::move(out));
  if (!res.ok()) return res.error();
  // A client made elsewhere may have no cap of its own; the body is refused all the same.
  if (static_cast<int64_t>(res->body.size()) > req.max_body_size) {
    // A body of exactly the limit passes: with the default, 1048576 bytes are accepted and 1048577
    // refused.
    return Errorf("response body larger than {} bytes", req.max_body_size);
  }
  Response r;
  r.status_code = res->status_code;
  r.status = StatusLine(res->status_code);
  r.headers = confighttp::Header(std::move(res->headers));
  r.body = std::move(res->body);
  return r;
}

void SetLoopbackOnly(bool on) { loopback_only.store(on, std::memory_order_relaxed); }
bool LoopbackOnly() { return loopback_only.load(std::memory_order_relaxed); }

bool IsLoopbackURL(std::string_view url) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string host(URLHost(url));
  if (host.empty()) return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, kLoopback6, 16) == 0 || (std::memcmp(buf, kMapped4, 12) == 0 && buf[12] == 127);
  }
  return false;
}

}  // namespace kes::metadatahttp

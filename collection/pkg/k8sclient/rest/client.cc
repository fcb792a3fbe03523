/*
 * Sends requests to the Kubernetes API server, rate-limited and authenticated, either as a whole
 * response (Do) or line by line (Stream). Both wait for a token from the shared TokenBucket, then
 * use Build to put together the URL, headers and current credentials. They differ in the HTTP
 * client: Do's has the configured timeout, Stream's has none. Responses outside 200 to 299 become
 * status errors that carry the Retry-After value. The bucket and the cached file token are each
 * guarded by their own mutex.
 */
#include "collection/pkg/k8sclient/rest/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "collection/pkg/k8sclient/rest/status.h"
#include "core/base/base64.h"

namespace kes::k8sclient::rest {

// Rates that are zero or negative fall back to the defaults. The bucket starts full, and tokens_
// is set from burst_, so burst_ must stay declared before it.
TokenBucket::TokenBucket(float qps, int burst)
    : qps_(qps > 0 ? qps : kDefaultQPS),
      burst_(burst > 0 ? burst : kDefaultBurst),
      tokens_(burst_),
      last_(std::chrono::steady_clock::now()) {}

Error TokenBucket::Wait(const Context& ctx) {
  std::chrono::steady_clock::time_point when;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // Refills for the time since the last call, capped at the burst so that a long idle spell does
    // not build up more.
    tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
    // Reserve the token now (the count may go below zero); the caller waits until it is due.
    tokens_ -= 1;
    if (tokens_ >= 0) return Error();
    when = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(-tokens_ / qps_));
  }
  // The lock is released before the wait, so other callers can reserve meanwhile.
  if (ctx.WaitFor(when - std::chrono::steady_clock::now())) {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_ += 1;  // the reservation is given back
    return ctx.Err();
  }
  return Error();
}

// Percent-encodes every byte but letters, digits and - _ . ~, so "a=b c" becomes "a%3Db%20c".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters: a negative value would be undefined for isalnum and would index outside
  // kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::shared_ptr<RESTClient>> RESTClient::New(const Config& config, const component::TelemetrySettings& settings) {
  if (config.Host.empty()) return NewError("invalid configuration: no server address");
  if (config.Host.rfind("https://", 0) != 0 && config.Host.rfind("http://", 0) != 0) {
    return Errorf("invalid configuration: server address {} is not an http or https URL", config.Host);
  }
  confighttp::ClientConfig hc = confighttp::NewDefaultClientConfig();
  hc.ForceAttemptHTTP2 = false;  // watches are long streams; one per connection
  const auto& t = config.TLSClientConfig;
  hc.TLS.InsecureSkipVerify = t.Insecure;
  hc.TLS.ServerName = t.ServerName;
  // For the CA, certificate and key alike, inline data wins over the file path.
  if (!t.CAData.empty()) hc.TLS.Config.CAPem = t.CAData; else hc.TLS.Config.CAFile = t.CAFile;
  if (!t.CertData.empty()) hc.TLS.Config.CertPem = t.CertData; else hc.TLS.Config.CertFile = t.CertFile;
  if (!t.KeyData.empty()) hc.TLS.Config.KeyPem = t.KeyData; else hc.TLS.Config.KeyFile = t.KeyFile;
  std::vector<std::shared_ptr<confighttp::ToClientOption>> opts = {confighttp::WithoutEnvironmentProxy()};
  hc.Timeout = config.Timeout;
  auto http = hc.ToClient(Context::Background(), nullptr, settings, opts);
  if (!http.ok()) return http.error();
  // The second client has no timeout, since a watch stays open far longer than a normal request
  // may take.
  hc.Timeout = {};
  auto stream_http = hc.ToClient(Context::Background(), nullptr, settings, opts);
  if (!stream_http.ok()) return stream_http.error();
  std::shared_ptr<RESTClient> c(new RESTClient(config, std::move(*http), std::move(*stream_http)));
  // The check is skipped when a fixed token is also set, because that token can serve until the
  // file is readable.
  if (!config.BearerTokenFile.empty() && config.BearerToken.empty()) {
    // The token file must be readable at the start; later read failures keep the last token.
    std::ifstream in(config.BearerTokenFile);
    if (!in) return Errorf("open {}: no such file or unreadable", config.BearerTokenFile);
  }
  return c;
}

RESTClient::RESTClient(Config config, std::shared_ptr<confighttp::Client> http,
                       std::shared_ptr<confighttp::Client> stream_http)
    : config_(std::move(config)),
      http_(std::move(http)),
      stream_http_(std::move(stream_http)),
      limiter_(std::make_unique<TokenBucket>(config_.QPS, config_.Burst)) {
  file_token_ = config_.BearerToken;
}

// Tries the token file, then the fixed token, then user name and password; an empty result means
// no header is sent. It runs for each request, so a replaced token file is picked up without a new
// client.
std::string RESTClient::Authorization() const {
  if (!config_.BearerTokenFile.empty()) {
    std::lock_guard<std::mutex> lock(token_mu_);
    struct stat st {};
    if (::stat(config_.BearerTokenFile.c_str(), &st) == 0) {
      // Inode, size and modification time identify the file's state, so an unchanged file is not
      // read again.
      std::string stamp = std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      if (stamp != token_stamp_) {
        std::ifstream in(config_.BearerTokenFile, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string token = ss.str();
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
        // If the file cannot be opened or is empty, the old token and the old stamp both stay, so
        // the next request tries the file again.
        if (in && !token.empty()) {
          file_token_ = std::move(token);
          token_stamp_ = std::move(stamp);
        }
      }
    }
    if (!file_token_.empty()) return "Bearer " + file_token_;
  }
  if (!config_.BearerToken.empty()) return "Bearer " + config_.BearerToken;
  if (!config_.Username.empty() || !config_.Password.empty()) {
    return "Basic " + base64::Encode(base64::Variant::kStd, config_.Username + ":" + config_.Password);
  }
  return "";
}

// Trailing slashes of the host are dropped because the path brings its own. Query keys and values
// are escaped; the path is used as given.
std::string RESTClient::URL(const Request& req) const {
  std::string url = config_.Host;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += req.path;
  char sep = '?';
  for (const auto& [k, v] : req.query) {
    url += sep;
    url += QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  return url;
}

confighttp::ClientRequest RESTClient::Build(const Context& ctx, const Request& req) const {
  confighttp::ClientRequest r;
  r.ctx = ctx;
  r.method = req.method;
  r.url = URL(req);
  r.headers["Accept"] = {req.accept};
  if (!req.body.empty()) r.headers["Content-Type"] = {req.content_type};
  if (!config_.UserAgent.empty()) r.headers["User-Agent"] = {config_.UserAgent};
  if (std::string auth = Authorization(); !auth.empty()) r.headers["Authorization"] = {auth};
  r.body = req.body;
  return r;
}

namespace {
std::string FirstHeader(const confighttp::ClientResponse& res, const std::string& name) {
  auto it = res.headers.find(name);
  // A header present without values counts as absent.
  return it == res.headers.end() || it->second.empty() ? std::string() : it->second.front();
}
}  // namespace

Result<std::string> RESTClient::Do(const Context& ctx, const Request& req) const {
  // The wait comes before Build, so the token is read when the request is about to go out, not
  // before a long delay.
  if (Error e = limiter_->Wait(ctx)) return e;
  auto res = http_->Do(Build(ctx, req));
  if (!res.ok()) return res.error();
  if (res->status_code < 200 || res->status_code >= 300) {
    return NewStatusError(res->status_code, res->body, FirstHeader(*res, "Retry-After"));
  }
  return std::move(res->body);
}

Error RESTClient::Stream(const Context& ctx, const Request& req,
                         const std::function<bool(std::string_view line)>& on_line) const {
  if (Error e = limiter_->Wait(ctx)) return e;
  std::string pending;
  bool too_long = false, stopped = false;
  // Chunks end anywhere, so an unfinished line is kept in pending: "ab\ncd" then "e\n" gives the
  // lines "ab" and "cde". The callback refers to the locals above, which must outlive the Do call
  // below.
  auto sctx = confighttp::WithBodyStream(ctx, [&](std::string_view chunk) {
    size_t start = 0;
    while (true) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      std::string_view part = chunk.substr(start, nl - start);
      start = nl + 1;
      std::string_view line = part;
      // A line that lies whole within the chunk is passed on without a copy. The view is valid
      // only during the on_line call.
      if (!pending.empty()) {
        pending.append(part);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Blank lines are dropped and do not reach on_line.
      if (!line.empty() && !on_line(line)) {
        stopped = true;
        return false;
      }
      pending.clear();
    }
    pending.append(chunk.substr(start));
    // Limits what is held between chunks, so a stream without newlines cannot use up memory.
    if (pending.size() > kMaxStreamLine) {
      too_long = true;
      return false;
    }
    return true;
  });
  auto res = stream_http_->Do(Build(sctx, req));
  // The flags are tested before res: when on_line asked to stop, the call succeeds whatever the
  // cut-off request returned.
  if (stopped) return Error();
  if (too_long) return Errorf("a line of the response stream is longer than {} bytes", kMaxStreamLine);
  if (!res.ok()) {
    // A cancelled context is reported as such rather than as the transport error it caused.
    if (Error e = ctx.Err()) return e;
    return res.error();
  }
  if (res->status_code < 200 || res->status_code >= 300) {
    return NewStatusError(res->status_code, res->body, FirstHeader(*res, "Retry-After"));
  }
  // The last line may lack a newline and is delivered here, unless the context has ended. The
  // return value no longer matters, as nothing follows.
  if (!pending.empty() && !ctx.Done()) on_line(pending);
  return Error();
}

}  // namespace kes::k8sclient::rest

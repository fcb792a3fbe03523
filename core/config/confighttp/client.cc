/*
 * Sends HTTP requests through a chain of round trippers and follows redirects on top of it.
 * ToClient builds the chain from the inside out, so a request passes instrumentation, compression,
 * fixed headers, authentication and middlewares, as far as these are configured, before it reaches
 * the curl transport. Client::Do sends each hop of a redirect through the whole chain, starting
 * again from the first request's headers. It marks hops that leave the first origin in the
 * Context, and the header and authentication layers read that mark to hold back what they would
 * add.
 */
#include "core/config/confighttp/client.h"
#include "core/config/confighttp/client_stream.h"

#include <algorithm>
#include <utility>

#include "core/config/confighttp/curl_transport.h"
#include "core/internal/telemetrysdk/sdktrace/propagation.h"

namespace kes::confighttp {

namespace {

// Set by Client::Do for one hop at a time and read through IsCrossOriginRedirect.
const ContextKey<bool> kCrossOriginKey;

constexpr int kMaxRedirects = 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of an absolute URL that redirects need.
struct URLParts {
  std::string scheme;     // lower case
  std::string authority;  // as written (user info dropped)
  std::string path;       // path and query, "/" when empty
  bool ok = false;
};

URLParts SplitURL(std::string_view url) {
  URLParts p;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return p;
  p.scheme = Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // The last '@' ends the user info, so an '@' inside a password does not cut the host.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  p.authority = std::string(auth);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // A query directly after the host gets its slash: "?q=1" becomes "/?q=1".
  p.path = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  p.ok = !p.authority.empty();
  return p;
}

// scheme, host (lower case) and port (the scheme's default when none is written).
std::string Origin(std::string_view url) {
  URLParts p = SplitURL(url);
  // An unparsable URL stands for itself, so it equals only the identical text.
  if (!p.ok) return std::string(url);
  std::string host = Lower(p.authority);
  std::string port;
  // Colons inside the brackets belong to the address: "[::1]:8080" splits into host "[::1]" and
  // port "8080".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') {
      port = host.substr(close + 2);
      host = host.substr(0, close + 1);
    }
  } else if (size_t c = host.rfind(':'); c != std::string::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (port.empty()) port = p.scheme == "https" ? "443" : "80";
  return p.scheme + "://" + host + ":" + port;
}

// The target of a Location header, resolved against the URL it answered.
std::string ResolveLocation(std::string_view base, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  URLParts b = SplitURL(base);
  // A location such as "//other/x" names a new host but keeps the scheme of the base.
  if (loc.rfind("//", 0) == 0) return b.scheme + ":" + std::string(loc);
  std::string prefix = b.scheme + "://" + b.authority;
  if (!loc.empty() && loc.front() == '/') return prefix + std::string(loc);
  std::string dir = b.path.substr(0, b.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (!loc.empty() && loc.front() == '?') return prefix + b.path.substr(0, b.path.find('?')) + std::string(loc);
  return prefix + dir + std::string(loc);
}

// Writes "GET" as "Get" for the start of the error messages in Client::Do.
std::string MethodTitle(std::string_view m) {
  std::string out = Lower(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Callers may have stored a name in any letter case, so the whole map is searched and every
// spelling is removed. canonical must already be in canonical form or nothing matches.
void DeleteHeader(extensionauth::Headers& h, std::string_view canonical) {
  for (auto it = h.begin(); it != h.end();) {
    it = CanonicalHeaderKey(it->first) == canonical ? h.erase(it) : std::next(it);
  }
}

// Returns the first value under any spelling of the name, or null. The pointer leads into h and is
// dead once that entry is erased or changed.
const std::string* FindHeader(const extensionauth::Headers& h, std::string_view canonical) {
  for (const auto& [name, values] : h) {
    if (CanonicalHeaderKey(name) == canonical && !values.empty()) return &values.front();
  }
  return nullptr;
}

// The authenticator's round tripper, bypassed for redirects to another origin.
class AuthRoundTripper final : public RoundTripper {
 public:
  AuthRoundTripper(std::shared_ptr<RoundTripper> authed, std::shared_ptr<RoundTripper> plain)
      : authed_(std::move(authed)), plain_(std::move(plain)) {}
  Result<ClientResponse> RoundTrip(ClientRequest req) override {
    // ToClient passes as plain_ the very chain that authed_ wraps, so a cross-origin hop skips
    // authentication but still runs the middlewares.
    return IsCrossOriginRedirect(req.ctx) ? plain_->RoundTrip(std::move(req)) : authed_->RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<RoundTripper> authed_;
  std::shared_ptr<RoundTripper> plain_;
};

// Lets the trace propagator write into a request's headers. It borrows the map, so the request
// must outlive it and must not be moved before the injection is done.
class HeaderInjector final : public sdktrace::TextMapCarrier {
 public:
  explicit HeaderInjector(extensionauth::Headers& h) : h_(h) {}
  std::string Get(std::string_view key) const override {
    const std::string* v = FindHeader(h_, CanonicalHeaderKey(key));
    return v ? *v : std::string();
  }
  void Set(std::string_view key, std::string_view value) override {
    std::string canon = CanonicalHeaderKey(key);
    // Removing every spelling first keeps a trace header from the caller from being sent next to
    // the new one.
    DeleteHeader(h_, canon);
    h_[canon] = {std::string(value)};
  }

 private:
  extensionauth::Headers& h_;
};

// Client spans around each exchange, with the span context propagated in the headers.
class InstrumentRoundTripper final : public RoundTripper {
 public:
  InstrumentRoundTripper(std::shared_ptr<RoundTripper> next, std::shared_ptr<telemetry::Tracer> tracer)
      : next_(std::move(next)), tracer_(std::move(tracer)) {}
  // Runs once per hop, so a redirected request produces several spans.
  Result<ClientResponse> RoundTrip(ClientRequest req) override {
    telemetry::SpanStartOptions opts;
    opts.kind = telemetry::SpanKind::kClient;
    URLParts parts = SplitURL(req.url);
    opts.attributes = {telemetry::attribute::String("http.request.method", req.method),
                       telemetry::attribute::String("server.address", parts.authority)};
    std::string name = req.method.empty() ? "GET" : req.method;
    auto [ctx, span] = tracer_->Start(req.ctx, name, opts);
    // The layers below see the new span as their parent, so spans they start are nested under it.
    req.ctx = ctx;
    HeaderInjector carrier(req.headers);
    sdktrace::GetTextMapPropagator()->Inject(ctx, carrier);
    auto res = next_->RoundTrip(std::move(req));
    if (!res.ok()) {
      span->RecordError(res.error());
      span->SetStatus(telemetry::StatusCode::kError, res.error().Message());
    } else {
      span->SetAttributes({telemetry::attribute::Int("http.response.status_code", res->status_code)});
      // A response of 400 or above marks the span as failed although the caller still gets it as a
      // successful result.
      if (res->status_code >= 400) span->SetStatus(telemetry::StatusCode::kError);
    }
    span->End();
    return res;
  }

 private:
  std::shared_ptr<RoundTripper> next_;
  std::shared_ptr<telemetry::Tracer> tracer_;
};

// The request-URI rules for proxy_url: an absolute URI or an absolute path.
Error ParseRequestURI(const std::string& raw) {
  // Every failure carries the raw value in front of its reason.
  auto fail = [&](std::string_view why) { return Errorf("parse \"{}\": {}", raw, why); };
  if (raw.empty()) return fail("empty url");
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (raw.front() == '/') return Error();
  size_t i = 0;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  if (i < raw.size() && raw[i] == ':') {
    if (i == 0) return fail("missing protocol scheme");
  } else {
    return fail("invalid URI for request");
  }
  std::string_view rest = std::string_view(raw).substr(i + 1);
  // Without "//" there is no host or port to check.
  if (rest.rfind("//", 0) != 0) return Error();
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : rest.find_first_of("/?#", 2) - 2);
  // User info may hold colons, so it is cut off before the port is looked for.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  // In brackets the port starts after ']'; what follows must then begin with a colon.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = authority.substr(close + 1);
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    port = authority.substr(c);
  }
  // port still includes its colon. ":3128" passes and ":31x" fails; a lone ":" passes because no
  // character after it can fail the digit test.
  if (!port.empty()) {
    if (port.front() != ':' ||
        !std::all_of(port.begin() + 1, port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return fail(fmt::format("invalid port \"{}\" after host", port));
    }
  }
  return Error();
}

}  // namespace

bool IsCrossOriginRedirect(const Context& ctx) {
  const bool* v = ctx.Value(kCrossOriginKey);
  return v != nullptr && *v;
}

Result<ClientResponse> HeaderRoundTripper::RoundTrip(ClientRequest req) {
  // The fixed headers hold secrets: a redirect to another origin carries none of them.
  if (!IsCrossOriginRedirect(req.ctx)) {
    for (const auto& p : headers_) {
      std::string canon = CanonicalHeaderKey(p.Name);
      if (canon == "Host") {
        // Only an entry named exactly "Host" sets the request's host; other spellings have no
        // effect on the request.
        if (p.Name != "Host" || p.Value.RawText().empty()) continue;
      }
      // The configured value replaces whatever the caller sent under any spelling. If the same
      // name is configured twice, the later entry wins.
      DeleteHeader(req.headers, canon);
      req.headers[canon] = {p.Value.RawText()};
    }
  }
  return next_->RoundTrip(std::move(req));
}

Result<std::shared_ptr<CompressRoundTripper>> CompressRoundTripper::New(
    std::shared_ptr<RoundTripper> next, const configcompression::Type& type,
    const configcompression::CompressionParams& params) {
  // The compressor is created with the client, so an unsupported type or level fails there and not
  // on the first request.
  auto c = NewCompressor(type, params);
  if (!c.ok()) return c.error();
  return std::make_shared<CompressRoundTripper>(std::move(next), type.RawText(), std::move(*c));
}

Result<ClientResponse> CompressRoundTripper::RoundTrip(ClientRequest req) {
  // A body that already names its encoding is sent as it is, since compressing it again would make
  // the header wrong.
  if (const std::string* ce = FindHeader(req.headers, "Content-Encoding"); ce != nullptr && !ce->empty()) {
    return next_->RoundTrip(std::move(req));
  }
  std::string compressed;
  if (Error e = compressor_->Compress(compressed, req.body)) return e;
  ClientRequest out;
  out.ctx = req.ctx;
  out.method = std::move(req.method);
  out.url = std::move(req.url);
  out.headers = std::move(req.headers);
  // The old length describes the uncompressed body.
  DeleteHeader(out.headers, "Content-Length");
  out.headers["Content-Encoding"].push_back(type_);
  out.body = std::move(compressed);
  return next_->RoundTrip(std::move(out));
}

Client::Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

// Sends the request and follows up to ten redirects, rebuilding each hop from the saved method,
// body and headers, because the chain may alter or consume the request it gets.
Result<ClientResponse> Client::Do(ClientRequest req) const {
  Context ctx = req.ctx;
  CancelFunc cancel;
  // Set once before the loop, so the timeout covers all hops together and not each one.
  if (timeout_ > std::chrono::nanoseconds::zero()) std::tie(ctx, cancel) = WithTimeout(ctx, timeout_);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() {
      // Runs on every return path and releases the timer; without a timeout the function is empty
      // and is not called.
      if (f) f();
    }
  } cancel_on_exit{cancel};

  const std::string first_origin = Origin(req.url);
  const extensionauth::Headers first_headers = req.headers;
  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string body = req.body;
  bool body_dropped = false;
  for (int redirects = 0;; ++redirects) {
    // Compared with the first origin, not the previous hop: going from A to B and back to A, the
    // last hop counts as same-origin and carries the original headers again.
    const bool cross = Origin(url) != first_origin;
    ClientRequest attempt;
    attempt.ctx = cross ? ctx.WithValue(kCrossOriginKey, true) : ctx;
    attempt.method = method;
    attempt.url = url;
    attempt.headers = first_headers;
    attempt.body = body;
    if (cross) {
      // Credentials set by the caller are dropped here; those added by the chain are held back by
      // the mark in the context.
      for (std::string_view h : {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        DeleteHeader(attempt.headers, h);
      }
    }
    // The headers start afresh on each hop, so these must be removed again on every hop after the
    // body was dropped.
    if (body_dropped) {
      for (std::string_view h : {"Content-Type", "Content-Length", "Content-Encoding"}) DeleteHeader(attempt.headers, h);
    }
    auto res = transport_->RoundTrip(std::move(attempt));
    if (!res.ok()) return WithCause(fmt::format("{} \"{}\": {}", MethodTitle(method), url, res.error().Message()), res.error());
    const int status = res->status_code;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string* loc = FindHeader(res->headers, "Location");
    // A redirect status without a usable Location is handed to the caller as an ordinary response.
    if (!redirect || loc == nullptr || loc->empty()) return res;
    // redirects counts those already followed: at 10 the test 11 > 10 stops the loop, so at most
    // eleven requests are sent.
    if (redirects + 1 > kMaxRedirects) {
      return Errorf("{} \"{}\": stopped after {} redirects", MethodTitle(method), url, kMaxRedirects);
    }
    std::string next = ResolveLocation(url, *loc);
    URLParts np = SplitURL(next);
    if (!np.ok || (np.scheme != "http" && np.scheme != "https")) {
      return Errorf("{} \"{}\": unsupported redirect location", MethodTitle(method), url);
    }
    // A POST answered with 302 goes on as a GET without a body. 307 and 308 repeat the method and
    // body, and HEAD stays HEAD.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
      body_dropped = true;
    }
    url = std::move(next);
  }
}

Error ClientConfig::Validate() const {
  // Parameters matter only for a compressing type, so without one they are not checked.
  if (Compression.IsCompressed()) return Compression.ValidateParams(CompressionParams);
  return Error();
}

namespace {

// Options carry only data or their mere presence; ToClient recognizes each by its type and copies
// it into the transport settings.
class MaxResponseBodySizeOption final : public ToClientOption {
 public:
  explicit MaxResponseBodySizeOption(int64_t limit) : limit(limit) {}
  const int64_t limit;

 private:
  void PrivateToClientOption() override {}
};

class WithoutEnvironmentProxyOption final : public ToClientOption {
 private:
  void PrivateToClientOption() override {}
};

const ContextKey<BodyChunkFunc> kBodyStreamKey;

}  // namespace

std::shared_ptr<ToClientOption> WithoutEnvironmentProxy() { return std::make_shared<WithoutEnvironmentProxyOption>(); }

// Attaches the reader to a request's context; BodyStreamFrom gives null when none was attached.
Context WithBodyStream(const Context& ctx, BodyChunkFunc fn) { return ctx.WithValue(kBodyStreamKey, std::move(fn)); }
const BodyChunkFunc* BodyStreamFrom(const Context& ctx) { return ctx.Value(kBodyStreamKey); }
Error ErrBodyStreamStopped() {
  static const Error err = NewError("the response body stream was stopped by its reader");
  return err;
}

std::shared_ptr<ToClientOption> WithMaxResponseBodySize(int64_t limit) {
  return std::make_shared<MaxResponseBodySizeOption>(limit);
}

// Failures surface here and not on the first request: TLS material, proxy URL, middlewares,
// authenticator and compressor are all prepared before a client is returned.
Result<std::shared_ptr<Client>> ClientConfig::ToClient(const Context& ctx, const Extensions* extensions,
                                                       const component::TelemetrySettings& settings,
                                                       const std::vector<std::shared_ptr<ToClientOption>>& opts) {
  auto tls = TLS.LoadTLSConfig(ctx);
  if (!tls.ok()) return tls.error();
  if (!ProxyURL.empty()) {
    if (Error e = ParseRequestURI(ProxyURL)) return e;
  }
  internal::CurlTransportSettings ts;
  ts.tls = *tls;
  ts.proxy_url = ProxyURL;
  ts.read_buffer_size = ReadBufferSize;
  ts.write_buffer_size = WriteBufferSize;
  ts.max_idle_conns = MaxIdleConns;
  ts.max_idle_conns_per_host = MaxIdleConnsPerHost;
  ts.max_conns_per_host = MaxConnsPerHost;
  ts.http2_read_idle_timeout = HTTP2ReadIdleTimeout;
  ts.http2_ping_timeout = HTTP2PingTimeout;
  ts.idle_conn_timeout = IdleConnTimeout;
  ts.disable_keep_alives = DisableKeepAlives;
  ts.force_attempt_http2 = ForceAttemptHTTP2;
  ts.cookies = Cookies.HasValue();
  for (const auto& opt : opts) {
    // When the option is given more than once, the last limit counts.
    if (const auto* o = dynamic_cast<const MaxResponseBodySizeOption*>(opt.get())) ts.max_response_body_size = o->limit;
    if (dynamic_cast<const WithoutEnvironmentProxyOption*>(opt.get()) != nullptr) ts.no_environment_proxy = true;
  }
  auto transport = internal::NewCurlTransport(std::move(ts));
  if (!transport.ok()) return transport.error();
  // From here on each step wraps rt in a new layer, and the layer added last sees the request
  // first.
  std::shared_ptr<RoundTripper> rt = std::move(*transport);

  if (!Middlewares.empty() && extensions == nullptr) {
    return NewError("middlewares were configured but this component or its host does not support extensions");
  }
  // Wrapping in reverse keeps the listed order on the way out: for A and B, B is wrapped first, so
  // A sees the request before B.
  for (auto it = Middlewares.rbegin(); it != Middlewares.rend(); ++it) {
    auto wrap = it->GetHTTPClientRoundTripper(ctx, extensions);
    if (!wrap.ok()) return wrap.error();
    auto wrapped = (*wrap)(ctx, rt);
    if (!wrapped.ok()) return wrapped.error();
    rt = std::move(*wrapped);
  }

  if (const configauth::Config* auth = Auth.Get()) {
    if (extensions == nullptr) {
      return NewError("authentication was configured but this component or its host does not support extensions");
    }
    auto authenticator = auth->GetHTTPClientAuthenticator(ctx, extensions);
    if (!authenticator.ok()) return authenticator.error();
    auto authed = (*authenticator)->RoundTripper(rt);
    if (!authed.ok()) return authed.error();
    // rt is still the chain without the authenticator here, and it serves as the path for
    // cross-origin hops.
    rt = std::make_shared<AuthRoundTripper>(std::move(*authed), rt);
  }

  // Wrapped around authentication, so the fixed headers are already on the request when the
  // authenticator sees it.
  if (!Headers.empty()) rt = std::make_shared<HeaderRoundTripper>(rt, Headers);

  if (Compression.IsCompressed()) {
    // Changes the configuration itself, so a level of 0 reads as -1 after this call.
    if (CompressionParams.Level == 0) CompressionParams.Level = -1;
    auto c = CompressRoundTripper::New(rt, Compression, CompressionParams);
    if (!c.ok()) return c.error();
    rt = std::move(*c);
  }

  // Spans need both providers to be set. As the outermost layer they also cover the time spent on
  // compression and authentication.
  if (settings.TracerProvider && settings.MeterProvider) {
    rt = std::make_shared<InstrumentRoundTripper>(rt, settings.TracerProvider->Tracer("core/config/confighttp"));
  }

  return std::make_shared<Client>(std::move(rt), Timeout);
}

ClientConfig NewDefaultClientConfig() { return ClientConfig{}; }

}  // namespace kes::confighttp

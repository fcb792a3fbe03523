/*
 * Turns server settings into a listening socket, with TLS when configured, and into a server whose
 * handler is a chain of wrappers. The chain is built from the inside out, so a request meets the
 * layers in reverse: client information, tracing, response headers, CORS, authentication, raw body
 * limit, decompression, middlewares, then the component's handler. Layers share one Request and
 * change its context, headers or body for the layers further in; a layer that refuses a request
 * answers it and does not call the next one. Middlewares come from extensions with their own
 * request type, so a pair of adapters converts requests and answers in both directions.
 */
#include "core/config/confighttp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/text.h"
#include "core/client/client.h"
#include "core/config/configtls/ssl_context.h"
#include "core/config/confighttp/server_impl.h"
#include "core/internal/telemetrysdk/sdktrace/propagation.h"

namespace kes::confighttp {

namespace {

const Error& ErrMiddlewaresWithoutExtensions() {
  static const Error e =
      NewError("middlewares were configured but this component or its host does not support extensions");
  return e;
}

const Error& ErrAuthWithoutExtensions() {
  static const Error e =
      NewError("authentication was configured but this component or its host does not support extensions");
  return e;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The largest body the server reads before its handler runs (see internal::EngineSettings).
constexpr int64_t kMaxPrereadBody = 1 << 20;

// Strips just spaces and tabs, the optional white space HTTP allows around list items.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- middlewares: our handlers seen as the extensions' handlers and back ----

// Our handler as an extension handler: the request is served in memory.
class ToMiddlewareHandler final : public extensionmiddleware::HTTPHandler {
 public:
  explicit ToMiddlewareHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  // Rebuilds a Request from the extension's form, runs the next handler against an in-memory
  // response and returns what it collected. Whatever the inner handler does to this Request, such
  // as setting its pattern, stays local to the call.
  Result<extensionauth::HTTPResponse> ServeHTTP(extensionauth::HTTPRequest req) override {
    Request r;
    r.ctx = req.ctx;
    r.method = std::move(req.method);
    // The URL is copied, not moved, because the view on the next line still points into it.
    r.target = req.url;
    std::string_view target = req.url;
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
      size_t slash = target.find_first_of("/?");
      r.host = std::string(target.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The query is cut off before the path is decoded, so an escaped "%3F" in the path is not
    // taken for the start of the query.
    size_t q = target.find('?');
    r.path = UnescapePath(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    r.proto = "HTTP/1.1";
    for (auto& [name, values] : req.headers) {
      // Request keeps the host in its own field, so the header is taken out of the map here. An
      // authority found in the URL takes precedence over it.
      if (CanonicalHeaderKey(name) == "Host") {
        if (!values.empty() && r.host.empty()) r.host = values.front();
        continue;
      }
      r.headers.SetRaw(name, std::move(values));
    }
    // The length must be read before the next line moves the body away.
    r.content_length = static_cast<int64_t>(req.body.size());
    r.body = std::make_unique<BytesReader>(std::move(req.body));
    BufferedResponse w;
    next_->ServeHTTP(w, r);
    extensionauth::HTTPResponse res;
    res.status_code = w.FinalStatus();
    // Takes the headers as they were when the status was written, so later changes by the handler
    // do not leak into the answer.
    res.headers = w.SentHeaders().map();
    res.body = w.Body();
    return res;
  }

 private:
  std::shared_ptr<Handler> next_;
};

// An extension handler as ours: the body is read whole (it is bounded by the body limits in front).
class FromMiddlewareHandler final : public Handler {
 public:
  // The error handler is called both when the body cannot be read (400) and when the extension
  // handler itself fails (500).
  FromMiddlewareHandler(std::shared_ptr<extensionmiddleware::HTTPHandler> h, ErrorHandler eh)
      : h_(std::move(h)), eh_(std::move(eh)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto body = ReadAll(*r.body);
    if (!body.ok()) {
      eh_(w, r, body.error().Message(), 400);
      return;
    }
    extensionauth::HTTPRequest req;
    req.ctx = r.ctx;
    req.method = r.method;
    req.url = r.target;
    req.headers = r.headers.map();
    // The extension's request has no host field here, so the host travels as a header;
    // ToMiddlewareHandler takes it out again on the way in.
    if (!r.host.empty()) req.headers["Host"] = {r.host};
    req.body = std::move(*body);
    auto res = h_->ServeHTTP(std::move(req));
    if (!res.ok()) {
      eh_(w, r, res.error().Message(), 500);
      return;
    }
    // Each name replaces the values already set under its canonical form, so a middleware's answer
    // overrides headers that outer layers put there.
    for (auto& [name, values] : res->headers) w.Headers().SetRaw(CanonicalHeaderKey(name), values);
    // A middleware that leaves the status at 0 is taken to mean 200.
    w.WriteHeader(res->status_code == 0 ? 200 : res->status_code);
    w.Write(res->body).IgnoreError();
  }

 private:
  std::shared_ptr<extensionmiddleware::HTTPHandler> h_;
  ErrorHandler eh_;
};

// ---- body decoding and limits ----

class DecompressHandler final : public Handler {
 public:
  // The allowed codings and the extra decoders go to the Decompressor once, here; requests then
  // share that one object.
  DecompressHandler(std::shared_ptr<Handler> next, int64_t limit, ErrorHandler eh, const std::vector<std::string>& allowed,
                    const std::map<std::string, Decoder>& extra)
      : next_(std::move(next)), eh_(std::move(eh)), dec_(limit, allowed, extra) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // The raw stream is held here for the whole call because the decoded stream is built on a
    // reference to it.
    std::unique_ptr<ReadCloser> raw = std::move(r.body);
    std::string encoding = r.headers.Has("Content-Encoding") ? r.headers.Get("Content-Encoding") : std::string();
    auto decoded = dec_.DecodeBody(encoding, *raw);
    if (!decoded.ok()) {
      // The body goes back before the error handler runs, since Request::body must not be null.
      r.body = std::move(raw);
      eh_(w, r, decoded.error().Message(), 400);
      return;
    }
    // A null result without an error means there is nothing to decode: the request goes on with
    // its body, headers and declared length untouched.
    if (*decoded == nullptr) {
      r.body = std::move(raw);
      next_->ServeHTTP(w, r);
      return;
    }
    // Both headers describe the encoded bytes, and the decoded length is not known in advance.
    // Left in place, they would make a later reader decode twice or expect the wrong length.
    r.headers.Del("Content-Encoding");
    r.headers.Del("Content-Length");
    r.content_length = -1;
    r.body = std::move(*decoded);
    next_->ServeHTTP(w, r);
    // The handler may have moved the body out, hence the check. The decoded stream is closed while
    // the raw one still exists, and the raw one is then put back for the outer layers.
    if (r.body) r.body->Close().IgnoreError();
    r.body = std::move(raw);
  }

 private:
  std::shared_ptr<Handler> next_;
  ErrorHandler eh_;
  Decompressor dec_;
};

// Bounds the raw body. A request that declares a longer body is refused at once with 413.
class MaxRequestBodySizeHandler final : public Handler {
 public:
  // Sits outside DecompressHandler, so the limit here counts bytes as they arrive, before
  // decoding.
  MaxRequestBodySizeHandler(std::shared_ptr<Handler> next, int64_t limit, ErrorHandler eh)
      : next_(std::move(next)), limit_(limit), eh_(std::move(eh)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // With a limit of 100, a declared length of 100 passes and 101 is refused. An unknown length
    // is -1 and also passes, so the limited reader below has to bound the bytes actually read.
    if (r.content_length > limit_) {
      eh_(w, r, ErrRequestBodyTooLarge().Message(), 413);
      return;
    }
    r.body = NewLimitedReader(std::move(r.body), limit_);
    next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<Handler> next_;
  int64_t limit_;
  ErrorHandler eh_;
};

// ---- authentication ----

class AuthHandler final : public Handler {
 public:
  // The error handler may be empty here: ToServer hands over the one from the options, not the
  // default, and ServeHTTP falls back to ReplyError.
  AuthHandler(std::shared_ptr<Handler> next, std::shared_ptr<extensionauth::Server> auth,
              std::vector<std::string> params, ErrorHandler eh)
      : next_(std::move(next)), auth_(std::move(auth)), params_(std::move(params)), eh_(std::move(eh)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // The configured query parameters are copied into the headers first, because the authenticator
    // is given just the header map. They stay there for the handlers further in.
    if (!params_.empty()) {
      Query q = r.URLQuery();
      for (const auto& p : params_) {
        // The parameter keeps its configured spelling: "token" is stored as "token", not "Token",
        // so a lookup through Header::Get would not find it.
        if (auto it = q.find(p); it != q.end()) r.headers.SetRaw(p, it->second);
      }
    }
    auto ctx = auth_->Authenticate(r.ctx, r.headers.map());
    if (!ctx.ok()) {
      if (eh_) {
        eh_(w, r, ctx.error().Message(), 401);
      } else {
        ReplyError(w, ctx.error().Message(), 401);
      }
      return;
    }
    // The authenticator's context replaces the request's, so the inner handlers see what it added.
    r.ctx = std::move(*ctx);
    next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<Handler> next_;
  std::shared_ptr<extensionauth::Server> auth_;
  std::vector<std::string> params_;
  ErrorHandler eh_;
};

// ---- CORS ----

// An allowed origin: exact, or a prefix and a suffix around one "*".
struct OriginPattern {
  std::string prefix;
  std::string suffix;
  bool wildcard = false;
  // The origin must already be in lower case, as the stored patterns are; OriginAllowed sees to
  // that.
  bool Match(std::string_view origin) const {
    if (!wildcard) return origin == prefix;
    return origin.size() >= prefix.size() + suffix.size() && origin.substr(0, prefix.size()) == prefix &&
           origin.substr(origin.size() - suffix.size()) == suffix;
  }
};

class CORSHandler final : public Handler {
 public:
  // Settings are brought into lower case once, here, so that requests can be compared without
  // regard to case.
  CORSHandler(std::shared_ptr<Handler> next, const CORSConfig& cfg) : next_(std::move(next)), max_age_(cfg.MaxAge) {
    for (const auto& o : cfg.AllowedOrigins) {
      std::string lo = Lower(o);
      // A lone "*" makes the other entries pointless: those collected so far are dropped and the
      // rest are not read.
      if (lo == "*") {
        all_origins_ = true;
        origins_.clear();
        break;
      }
      OriginPattern p;
      if (size_t star = lo.find('*'); star != std::string::npos) {
        p.wildcard = true;
        p.prefix = lo.substr(0, star);
        p.suffix = lo.substr(star + 1);
      } else {
        p.prefix = lo;
      }
      origins_.push_back(std::move(p));
    }
    std::vector<std::string> headers = cfg.AllowedHeaders;
    if (headers.empty()) headers = {"accept", "content-type", "x-requested-with"};
    // "origin" is accepted whatever the settings list, so a preflight that names it is not refused
    // for that.
    headers.push_back("origin");
    for (const auto& h : headers) {
      if (h == "*") {
        all_headers_ = true;
        break;
      }
      allowed_headers_.push_back(Lower(h));
    }
    for (const auto& h : cfg.ExposedHeaders) {
      if (!exposed_.empty()) exposed_ += ", ";
      exposed_ += CanonicalHeaderKey(h);
    }
  }

  // A preflight is an OPTIONS request that names the method to come. It is answered here with 204,
  // allowed or not, and goes no further; a plain OPTIONS request continues to the next handler.
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.method == "OPTIONS" && r.headers.Has("Access-Control-Request-Method")) {
      Preflight(w, r);
      w.WriteHeader(204);
      return;
    }
    Actual(w, r);
    next_->ServeHTTP(w, r);
  }

 private:
  bool OriginAllowed(std::string_view origin) const {
    if (all_origins_) return true;
    std::string lo = Lower(origin);
    return std::any_of(origins_.begin(), origins_.end(), [&](const OriginPattern& p) { return p.Match(lo); });
  }
  // The list of methods is fixed and not taken from the settings; a cross-origin PUT, for example,
  // gets no allow headers.
  static bool MethodAllowed(std::string_view m) {
    std::string up(m);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up == "GET" || up == "POST" || up == "HEAD";
  }
  // Checks a comma-separated list and stops at the first name that is not allowed. An empty list
  // is allowed, and blank items, as in "a,,b", are skipped.
  bool HeadersAllowed(std::string_view requested) const {
    if (all_headers_) return true;
    while (!requested.empty()) {
      size_t comma = requested.find(',');
      std::string name = Lower(Trim(requested.substr(0, comma)));
      requested = comma == std::string_view::npos ? std::string_view() : requested.substr(comma + 1);
      if (name.empty()) continue;
      if (std::find(allowed_headers_.begin(), allowed_headers_.end(), name) == allowed_headers_.end()) return false;
    }
    return true;
  }
  // A lone "*" admits every origin, and then never with credentials: the answer is "*", not the
  // caller's origin, and Access-Control-Allow-Credentials is left out.
  void AllowOrigin(Header& h, const std::string& origin) const {
    if (all_origins_) {
      h.Set("Access-Control-Allow-Origin", "*");
    } else {
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
    }
  }

  // A refusal is silent: the method returns before the allow headers are set, and the browser then
  // blocks the real request.
  void Preflight(ResponseWriter& w, Request& r) const {
    Header& h = w.Headers();
    // The Vary headers come before any early return, so that a cache also keeps refusals apart by
    // origin, method and requested headers.
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    std::string origin = r.headers.Get("Origin");
    if (origin.empty() || !OriginAllowed(origin)) return;
    std::string method = r.headers.Get("Access-Control-Request-Method");
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (method == "OPTIONS" || !MethodAllowed(method)) return;
    // The request headers may be spread over several header lines; they are joined into one list
    // before the check and for the reply.
    std::string requested;
    for (const auto& v : r.headers.Values("Access-Control-Request-Headers")) {
      if (!requested.empty()) requested += ", ";
      requested += v;
    }
    if (!HeadersAllowed(requested)) return;
    AllowOrigin(h, origin);
    h.Set("Access-Control-Allow-Methods", method);
    if (!Trim(requested).empty()) h.Set("Access-Control-Allow-Headers", std::string(Trim(requested)));
    // A positive age is sent as it is and a negative one as "0", which turns off caching of the
    // preflight; zero leaves the header out, so the browser uses its own default.
    if (max_age_ > 0) {
      h.Set("Access-Control-Max-Age", std::to_string(max_age_));
    } else if (max_age_ < 0) {
      h.Set("Access-Control-Max-Age", "0");
    }
  }

  // Runs before the next handler so that the headers are in place when the status is written. An
  // origin that is not allowed does not stop the request; it just gets no allow headers, and the
  // browser withholds the answer from the script.
  void Actual(ResponseWriter& w, Request& r) const {
    Header& h = w.Headers();
    h.Add("Vary", "Origin");
    std::string origin = r.headers.Get("Origin");
    if (origin.empty() || !OriginAllowed(origin)) return;
    std::string method = r.method;
    if (method == "OPTIONS" || !MethodAllowed(method)) return;
    AllowOrigin(h, origin);
    if (!exposed_.empty()) h.Set("Access-Control-Expose-Headers", exposed_);
  }

  std::shared_ptr<Handler> next_;
  bool all_origins_ = false;
  std::vector<OriginPattern> origins_;
  bool all_headers_ = false;
  std::vector<std::string> allowed_headers_;
  std::string exposed_;
  int max_age_;
};

// ---- response headers, telemetry, client information ----

class ResponseHeadersHandler final : public Handler {
 public:
  ResponseHeadersHandler(std::shared_ptr<Handler> next, configopaque::MapList headers)
      : next_(std::move(next)), headers_(std::move(headers)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // Set before the inner handlers run, so a handler that sets the same name replaces the
    // configured value.
    for (const auto& p : headers_) w.Headers().Set(p.Name, p.Value.RawText());
    next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<Handler> next_;
  configopaque::MapList headers_;
};

// Lets the propagator read trace headers from a request. It holds a reference, so the headers must
// outlive it, and Set does nothing because it serves extraction, not injection.
class HeaderCarrier final : public sdktrace::TextMapCarrier {
 public:
  explicit HeaderCarrier(const Header& h) : h_(h) {}
  std::string Get(std::string_view key) const override { return h_.Get(key); }
  void Set(std::string_view, std::string_view) override {}

 private:
  const Header& h_;
};

class InstrumentHandler final : public Handler {
 public:
  InstrumentHandler(std::shared_ptr<Handler> next, std::shared_ptr<telemetry::Tracer> tracer, InstrumentationConfig cfg)
      : next_(std::move(next)), tracer_(std::move(tracer)), cfg_(std::move(cfg)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // When the caller sent trace headers, the new span becomes a child of the caller's span.
    Context parent = sdktrace::GetTextMapPropagator()->Extract(r.ctx, HeaderCarrier(r.headers));
    telemetry::SpanStartOptions opts;
    opts.kind = telemetry::SpanKind::kServer;
    opts.attributes = {telemetry::attribute::String("http.request.method", r.method),
                       telemetry::attribute::String("url.path", r.path)};
    auto [ctx, span] = tracer_->Start(parent, ServerSpanName(r), opts);
    // Inner handlers get the context that carries the span, so the spans they start from it are
    // attached below this one.
    r.ctx = ctx;
    next_->ServeHTTP(w, r);
    // The route is known once the router has run.
    if (!r.pattern.empty()) span->SetName(cfg_.SpanNameFormatter ? cfg_.SpanNameFormatter(r) : ServerSpanName(r));
    // A handler that wrote nothing still leads to a 200 reply, so the span records 200 and not 0.
    const int status = w.Status() == 0 ? 200 : w.Status();
    span->SetAttributes({telemetry::attribute::Int("http.response.status_code", status)});
    // A 4xx status is the caller's mistake and does not mark the server span as failed.
    if (status >= 500) span->SetStatus(telemetry::StatusCode::kError);
    span->End();
  }

 private:
  std::string ServerSpanName(const Request& r) const {
    if (cfg_.SpanNameFormatter) return cfg_.SpanNameFormatter(r);
    return DefaultServerSpanName(r);
  }

  std::shared_ptr<Handler> next_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  InstrumentationConfig cfg_;
};

class ClientInfoHandler final : public Handler {
 public:
  ClientInfoHandler(std::shared_ptr<Handler> next, bool include_metadata)
      : next_(std::move(next)), include_metadata_(include_metadata) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // Must run before the authentication and the tracing, which read or extend r.ctx; that is why
    // ToServer adds this layer last.
    r.ctx = ContextWithClient(r, include_metadata_);
    next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<Handler> next_;
  bool include_metadata_;
};

}  // namespace

// "post" with the pattern "/v1/traces" gives "POST /v1/traces", and an unknown method gives
// "HTTP". This keeps the number of span names small, whatever methods callers send.
std::string DefaultServerSpanName(const Request& r) {
  std::string m = r.method;
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kKnown[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "TRACE", "DELETE", "CONNECT", "OPTIONS"};
  if (std::find(std::begin(kKnown), std::end(kKnown), m) == std::end(kKnown)) m = "HTTP";
  if (!r.pattern.empty()) m += " " + r.pattern;
  return m;
}

std::optional<std::string> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  unsigned char buf[16] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    buf[10] = buf[11] = 0xff;
    std::memcpy(buf + 12, &v4, 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

Context ContextWithClient(const Request& r, bool include_metadata) {
  // Starts from the information already in the context, so fields not set below keep their values.
  client::Info info = client::FromContext(r.ctx);
  std::string_view addr = r.remote_addr;
  std::string_view host = addr;
  // host:port, with IPv6 hosts in brackets; without a port the whole text is the host.
  if (!addr.empty() && addr.front() == '[') {
    // In "[::1]:5000" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1".
    size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      host = addr.substr(1, close - 1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos &&
                                              addr.find(':') == colon) {
    // Reached just when there is a single colon; a bare IPv6 address such as "::1" has more and
    // stays whole.
    host = addr.substr(0, colon);
  }
  // A text that is no IP address, such as a socket path, leaves Addr as it was.
  if (auto ip = ParseIP(host)) info.Addr = std::make_shared<const client::Addr>(client::Addr::IP(std::move(*ip)));
  if (include_metadata) {
    client::MetadataMap md;
    for (const auto& [name, values] : r.headers.map()) md[name] = values;
    // The host is kept outside the header map, so it is added here unless a header of that name is
    // present.
    if (md.find("Host") == md.end() && !r.host.empty()) md["Host"] = {r.host};
    info.Metadata = client::NewMetadata(std::move(md));
  }
  return client::NewContext(r.ctx, std::move(info));
}

const Error& ErrServerClosed() {
  static const Error e = NewError("http: Server closed");
  return e;
}

ToServerOption WithErrorHandler(ErrorHandler eh) {
  // The handler is copied on each use, so one option can be applied to several servers. When the
  // option is given twice, the later one counts.
  return ToServerOption([eh = std::move(eh)](internal::ToServerOptions& o) { o.ErrHandler = eh; });
}

Listener::~Listener() = default;

void Listener::Close() { sock_ = confignet::Socket(); }

// Asks the socket rather than the settings, so an endpoint with port 0 shows the port the system
// chose. Empty when there is no socket or the query fails.
std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (sock_.fd() < 0 || getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) return reinterpret_cast<sockaddr_un*>(&ss)->sun_path;
  return "";
}

int Listener::Port() const {
  std::string a = Addr();
  size_t colon = a.rfind(':');
  // The last colon starts the port, in "[::1]:4318" as well. A text with a slash and no leading
  // bracket is a socket path, so a colon in it is not followed by a port.
  if (colon == std::string::npos || (a.find('/') != std::string::npos && a.front() != '[')) return 0;
  auto port = text::ParseInt<int>(std::string_view(a).substr(colon + 1));
  return port.ok() ? *port : 0;
}

Result<std::unique_ptr<Listener>> ServerConfig::ToListener(const Context& ctx) const {
  auto sock = NetAddr.Listen(ctx);
  if (!sock.ok()) return sock.error();
  std::shared_ptr<SSL_CTX> ssl_ctx;
  if (const configtls::ServerConfig* tls = TLS.Get()) {
    auto cfg = tls->LoadTLSConfig(ctx);
    if (!cfg.ok()) return cfg.error();
    // Works on a copy, so the protocol list set below does not alter the loaded settings.
    auto with_protos = std::make_shared<configtls::TLSConfig>(**cfg);
    // This server speaks HTTP/1.1 only: it offers no other protocol in the negotiation.
    with_protos->NextProtos = {"http/1.1"};
    auto c = configtls::NewServerSSLContext(std::move(with_protos));
    if (!c.ok()) return c.error();
    // Ownership moves to a shared pointer that frees the context with its last user. Without TLS
    // the pointer stays null.
    ssl_ctx = std::shared_ptr<SSL_CTX>(c->release(), SSL_CTX_free);
  }
  return std::make_unique<Listener>(std::move(*sock), std::move(ssl_ctx));
}

Result<std::unique_ptr<Server>> ServerConfig::ToServer(const Context& ctx, const Extensions* extensions,
                                                       const component::TelemetrySettings& settings,
                                                       std::shared_ptr<Handler> handler,
                                                       const std::vector<ToServerOption>& opts) {
  internal::ToServerOptions o;
  for (const auto& opt : opts) opt.apply(o);
  ErrorHandler eh = o.ErrHandler ? o.ErrHandler : ErrorHandler(DefaultErrorHandler);

  // The defaults are written back into the settings themselves, so after this call the object
  // shows the values in use.
  if (MaxRequestBodySize <= 0) MaxRequestBodySize = kDefaultMaxRequestBodySize;
  if (!CompressionAlgorithms) CompressionAlgorithms = DefaultCompressionAlgorithms();

  std::shared_ptr<Handler> h = std::move(handler);
  if (!Middlewares.empty() && extensions == nullptr) return ErrMiddlewaresWithoutExtensions();
  // Goes through the list backwards so that the first middleware ends up outermost: with A and B,
  // B wraps the handler, then A wraps B, and a request meets A first.
  for (auto it = Middlewares.rbegin(); it != Middlewares.rend(); ++it) {
    auto wrap = it->GetHTTPServerHandler(ctx, extensions);
    if (!wrap.ok()) return wrap.error();
    auto wrapped = (*wrap)(ctx, std::make_shared<ToMiddlewareHandler>(h));
    if (!wrapped.ok()) return wrapped.error();
    h = std::make_shared<FromMiddlewareHandler>(*wrapped, eh);
  }

  // The same limit applies twice: the decompressor gets it for its own work, and the next layer
  // holds the encoded bytes to it. A small body that unpacks to a huge one is therefore not
  // covered by the outer check alone.
  h = std::make_shared<DecompressHandler>(h, MaxRequestBodySize, eh, *CompressionAlgorithms, o.Decoders);
  h = std::make_shared<MaxRequestBodySizeHandler>(h, MaxRequestBodySize, eh);

  // Authentication wraps the body layers, so a refused request is answered before they touch its
  // body.
  if (const AuthConfig* auth = Auth.Get()) {
    if (extensions == nullptr) return ErrAuthWithoutExtensions();
    auto server = auth->GetServerAuthenticator(ctx, extensions);
    if (!server.ok()) return server.error();
    h = std::make_shared<AuthHandler>(h, *server, auth->RequestParameters, o.ErrHandler);
  }

  // CORS lies outside authentication because browsers send preflights without credentials; the
  // other way round, the authenticator would see them first.
  if (const CORSConfig* cors = CORS.Get()) {
    if (!cors->AllowedOrigins.empty()) {
      h = std::make_shared<CORSHandler>(h, *cors);
    } else if (!cors->AllowedHeaders.empty()) {
      settings.Logger.Warn(
          "The CORS configuration specifies allowed headers but no allowed origins, and is therefore ignored.");
    }
  }

  // Wraps CORS and authentication, so their refusals carry the configured headers too.
  if (!ResponseHeaders.empty()) h = std::make_shared<ResponseHeadersHandler>(h, ResponseHeaders);

  if (settings.TracerProvider) {
    InstrumentationConfig icfg;
    for (const auto& f : o.KeshttpOpts) f(icfg);
    h = std::make_shared<InstrumentHandler>(h, settings.TracerProvider->Tracer("core/config/confighttp"), std::move(icfg));
  }

  h = std::make_shared<ClientInfoHandler>(h, IncludeMetadata);

  internal::EngineSettings es;
  es.handler = std::move(h);
  es.read_timeout = ReadTimeout;
  es.read_header_timeout = ReadHeaderTimeout;
  es.write_timeout = WriteTimeout;
  es.idle_timeout = IdleTimeout;
  es.keep_alives = KeepAlivesEnabled;
  es.error_log = settings.Logger;
  // Small bodies are read ahead of the handler, unless an authenticator must see the request
  // before its body is read.
  if (Auth.Get() == nullptr) es.preread_limit = std::min(MaxRequestBodySize, kMaxPrereadBody);
  return internal::NewServer(std::move(es));
}

// Sets the header, write and idle timeouts. The other fields keep the defaults of the struct, and
// ToServer fills in a body limit that is zero or less.
ServerConfig NewDefaultServerConfig() {
  ServerConfig c;
  c.NetAddr.Transport = confignet::TransportTypeTCP;
  c.ReadHeaderTimeout = std::chrono::minutes(1);
  c.WriteTimeout = std::chrono::seconds(30);
  c.IdleTimeout = std::chrono::minutes(1);
  c.KeepAlivesEnabled = true;
  return c;
}

}  // namespace kes::confighttp

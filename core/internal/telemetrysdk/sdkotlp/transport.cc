/*
 * Delivers OTLP data to a receiver over HTTP or gRPC. NewSender checks the configuration and
 * returns one of two senders, each of which prepares its headers once and then reuses them. The
 * HTTP sender serialises the data to protobuf, compresses it if asked and hands it to PostHTTP,
 * which makes a new curl handle for every request. The gRPC sender keeps one channel and issues
 * each export as a call with its own time limit. PostHTTP can also be called directly, without a
 * sender or TLS settings.
 */
#include "core/internal/telemetrysdk/sdkotlp/transport.h"

#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "core/base/text.h"
#include "core/pdata/plog/plogotlp/grpc.h"
#include "core/pdata/pmetric/pmetricotlp/grpc.h"
#include "core/pdata/ptrace/ptraceotlp/grpc.h"

namespace kes::sdkotlp {

namespace {

// The path keeps its leading slash and is empty when the URL has none; NewSender relies on that to
// tell when to use the default path.
struct URL {
  std::string scheme, host_port, path;
};

Result<URL> ParseURL(const std::string& s) {
  size_t sep = s.find("://");
  if (sep == std::string::npos) return Errorf("invalid endpoint {}: missing scheme", text::Quote(s));
  URL u;
  u.scheme = s.substr(0, sep);
  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("invalid endpoint {}: unsupported scheme {}", text::Quote(s), text::Quote(u.scheme));
  }
  std::string rest = s.substr(sep + 3);
  size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest.
  u.host_port = rest.substr(0, slash);
  if (slash != std::string::npos) u.path = rest.substr(slash);
  if (u.host_port.empty()) return Errorf("invalid endpoint {}: missing host", text::Quote(s));
  return u;
}

// Serves twice: NewSender calls it first as a test that a file can be opened, and later for the
// PEM text that gRPC wants in memory. An empty file gives an empty string, not an error.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("could not read certificate file {}", text::Quote(path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compresses in one step. Adding 16 to the window bits selects the gzip format, which
// "Content-Encoding: gzip" promises, instead of the zlib one.
Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return NewError("gzip: initialisation failed");
  }
  // deflateBound gives the worst-case size for this stream, so a single deflate with Z_FINISH can
  // reach the end of the stream; any result other than Z_STREAM_END is treated as failure.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Frees zlib's state on the good and the bad path alike; total_out is a field of zs and stays
  // readable.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return NewError("gzip: compression failed");
  out.resize(zs.total_out);
  return out;
}

// The smaller of the configured timeout and the time left until the context's deadline: with 3 s
// left and a timeout of 10 s the result is 3 s. A remainder of zero or less is raised to 1 ms,
// because curl takes 0 as no limit at all.
std::chrono::milliseconds Bound(const Context& ctx, std::chrono::milliseconds timeout) {
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    if (left < timeout) return std::max(left, std::chrono::milliseconds(1));
  }
  return timeout;
}

class HTTPSender final : public Sender {
 public:
  HTTPSender(OTLPConfig cfg, std::string url)
      : cfg_(std::move(cfg)), url_(std::move(url)), gzip_(cfg_.compression == "gzip") {
    headers_.emplace_back("Content-Type: application/x-protobuf");
    if (gzip_) headers_.emplace_back("Content-Encoding: gzip");
    for (const auto& [k, v] : cfg_.headers) headers_.push_back(k + ": " + v);
  }

  Error SendMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    auto body = pmetric::ProtoMarshaler().MarshalMetrics(md);
    return body.ok() ? Post(ctx, *body) : body.error();
  }
  Error SendTraces(const Context& ctx, const ptrace::Traces& td) override {
    auto body = ptrace::ProtoMarshaler().MarshalTraces(td);
    return body.ok() ? Post(ctx, *body) : body.error();
  }
  Error SendLogs(const Context& ctx, const plog::Logs& ld) override {
    auto body = plog::ProtoMarshaler().MarshalLogs(ld);
    return body.ok() ? Post(ctx, *body) : body.error();
  }

 private:
  // Takes the body by value so that the compressed form can replace it. A context that has already
  // ended stops the request before any work is done on it.
  Error Post(const Context& ctx, std::string body) {
    if (Error e = ctx.Err()) return e;
    if (gzip_) {
      auto z = Gzip(body);
      if (!z.ok()) return z.error();
      body = std::move(*z);
    }
    return PostHTTP("failed to send to", url_, headers_, body, Bound(ctx, cfg_.timeout), &cfg_);
  }

  // Must stay ahead of gzip_: members are initialised in declaration order, and gzip_ reads the
  // compression from cfg_ since the constructor's parameter has been moved from by then.
  OTLPConfig cfg_;
  std::string url_;
  const bool gzip_;
  // The header lines of every request, made once.
  std::vector<std::string> headers_;
};

class GRPCSender final : public Sender {
 public:
  GRPCSender(OTLPConfig cfg, std::shared_ptr<grpc::Channel> channel)
      : cfg_(std::move(cfg)), channel_(std::move(channel)), gzip_(cfg_.compression == "gzip") {
    // gRPC metadata keys are lower case.
    metadata_.reserve(cfg_.headers.size());
    for (const auto& [k, v] : cfg_.headers) {
      std::string key = k;
      // The cast to unsigned char is required, as tolower is undefined for negative values.
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      metadata_.emplace_back(std::move(key), v);
    }
  }

  // The generated request and the client live for this one call; the channel is shared by all
  // three signals, so they use the same connection settings.
  Error SendMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    return Call(ctx, [&](const Context& c, const auto& opts) {
      return pmetricotlp::NewGRPCClient(channel_).Export(c, pmetricotlp::NewExportRequestFromMetrics(md), opts).error();
    });
  }
  Error SendTraces(const Context& ctx, const ptrace::Traces& td) override {
    return Call(ctx, [&](const Context& c, const auto& opts) {
      return ptraceotlp::NewGRPCClient(channel_).Export(c, ptraceotlp::NewExportRequestFromTraces(td), opts).error();
    });
  }
  Error SendLogs(const Context& ctx, const plog::Logs& ld) override {
    return Call(ctx, [&](const Context& c, const auto& opts) {
      return plogotlp::NewGRPCClient(channel_).Export(c, plogotlp::NewExportRequestFromLogs(ld), opts).error();
    });
  }

 private:
  template <class F>
  Error Call(const Context& ctx, F&& f) {
    // The option runs during the call, which this sender outlives.
    std::vector<pdata::kesgrpc::CallOption> opts;
    // A ClientContext belongs to a single call, so compression and metadata have to be set on it
    // each time.
    opts.push_back([this](grpc::ClientContext& cc) {
      if (gzip_) cc.set_compression_algorithm(GRPC_COMPRESS_GZIP);
      for (const auto& [k, v] : metadata_) cc.AddMetadata(k, v);
    });
    // The time limit travels in the derived context, so the gRPC path has no need of Bound.
    // Calling cancel afterwards releases that context on success and failure alike.
    auto [c, cancel] = WithTimeout(ctx, cfg_.timeout);
    Error e = f(c, opts);
    cancel();
    return e;
  }

  OTLPConfig cfg_;
  std::shared_ptr<grpc::Channel> channel_;
  const bool gzip_;
  // The configured headers with lower-case keys, made once.
  std::vector<std::pair<std::string, std::string>> metadata_;
};

}  // namespace

Error PostHTTP(std::string_view what, const std::string& url, std::span<const std::string> headers, std::string_view body,
               std::chrono::milliseconds timeout, const OTLPConfig* tls) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return NewError("failed to initialise the HTTP client");
  curl_slist* lines = nullptr;
  for (const auto& h : headers) lines = curl_slist_append(lines, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so body has to outlive the transfer. The size is set explicitly
  // because protobuf and gzip bytes may contain zeros.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (tls != nullptr) {
    if (!tls->certificate.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls->certificate.c_str());
    if (!tls->client_certificate.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls->client_certificate.c_str());
    if (!tls->client_key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls->client_key.c_str());
  }
  // Reporting every byte as consumed lets the transfer go on; a smaller number would abort it.
  // Without a callback curl would print the response to standard output. The plus sign turns the
  // lambda into the plain function pointer that a variadic call needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // The list is not copied by curl either, so it is freed only after the transfer.
  curl_slist_free_all(lines);
  if (rc != CURLE_OK) return Errorf("{} {}: {}", what, url, curl_easy_strerror(rc));
  // Redirects are not followed by default, so a 3xx answer ends up here as an error as well.
  if (status < 200 || status > 299) return Errorf("{} {}: {}", what, url, status);
  return Error();
}

Result<std::unique_ptr<Sender>> NewSender(const OTLPConfig& cfg, Signal signal) {
  if (cfg.compression != "" && cfg.compression != "none" && cfg.compression != "gzip") {
    return Errorf("unsupported compression {}", text::Quote(cfg.compression));
  }
  auto u = ParseURL(cfg.endpoint);
  if (!u.ok()) return u.error();
  // Done for both protocols and before any connection, so a wrong path shows up at creation and
  // not at the first export.
  for (const std::string* f : {&cfg.certificate, &cfg.client_certificate, &cfg.client_key}) {
    if (!f->empty()) {
      if (auto r = ReadFile(*f); !r.ok()) return r.error();
    }
  }
  if (cfg.protocol == "http/protobuf") {
    std::string path = u->path;
    if (path.empty()) {
      path = signal == Signal::kTraces ? "/v1/traces" : signal == Signal::kMetrics ? "/v1/metrics" : "/v1/logs";
    }
    return std::unique_ptr<Sender>(
        std::make_unique<HTTPSender>(cfg, u->scheme + "://" + u->host_port + path));
  }
  if (cfg.protocol == "grpc") {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (u->scheme == "http" || cfg.insecure) {
      creds = grpc::InsecureChannelCredentials();
    } else {
      grpc::SslCredentialsOptions o;
      // A field left empty keeps gRPC's default, which for the roots means its built-in choice of
      // certificate authorities.
      if (!cfg.certificate.empty()) o.pem_root_certs = *ReadFile(cfg.certificate);
      if (!cfg.client_certificate.empty()) o.pem_cert_chain = *ReadFile(cfg.client_certificate);
      if (!cfg.client_key.empty()) o.pem_private_key = *ReadFile(cfg.client_key);
      creds = grpc::SslCredentials(o);
    }
    // The channel connects lazily, so an unreachable server is noticed on the first send. Only
    // host and port are used; a path in the endpoint has no effect for gRPC.
    return std::unique_ptr<Sender>(std::make_unique<GRPCSender>(cfg, grpc::CreateChannel(u->host_port, creds)));
  }
  return Errorf("unsupported protocol {}", text::Quote(cfg.protocol));
}

}  // namespace kes::sdkotlp

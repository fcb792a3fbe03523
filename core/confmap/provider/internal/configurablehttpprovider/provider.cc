#include "core/confmap/provider/internal/configurablehttpprovider/provider.h"

#include <curl/curl.h>

#include <mutex>

#include "core/base/text.h"

namespace kes::configurablehttpprovider {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  size_t cap = 0;
  bool too_big = false;
  const Context* ctx = nullptr;
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

class Provider final : public confmap::Provider {
 public:
  Provider(SchemeType scheme, Options opts) : scheme_(scheme), opts_(std::move(opts)) {}

  Result<confmap::Retrieved> Retrieve(const Context& ctx, std::string_view uri, const confmap::WatcherFunc&) override {
    const std::string scheme = Scheme();
    if (!uri.starts_with(scheme + ":")) return confmap::UnsupportedURIError(uri, scheme);
    const std::string quoted = text::Quote(RedactURI(uri));
    std::string u(uri);

    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return NewError("unable to configure http transport layer: out of memory");
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, u.c_str(), 0); rc != CURLUE_OK) {
      return Errorf("invalid uri {}: {}", quoted, curl_url_strerror(rc));
    }
    char* host = nullptr;
    bool has_host = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(host);
    if (!has_host) return Errorf("invalid uri {}: no host", quoted);

    GlobalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return NewError("unable to configure http transport layer: cannot create a transfer");
    CURL* c = easy.get();
    Transfer t;
    t.cap = opts_.max_body_bytes;
    t.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const char* protocols = scheme_ == SchemeType::kHTTPS ? "https" : "http";
    const char* redirect_protocols = scheme_ == SchemeType::kHTTPS ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (scheme_ == SchemeType::kHTTPS) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!opts_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    bool body_failed = rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED || t.too_big;
    if (rc != CURLE_OK && !(body_failed && status != 0)) {
      std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) cause = ctx.Err().Message();
      return Errorf("unable to download the file via HTTP GET for uri {}: {} ", quoted, cause);
    }
    if (status != 200) return Errorf("failed to load resource from uri {}. status code: {}", quoted, status);
    if (rc != CURLE_OK) {
      return Errorf("fail to read the response body from uri {}: response body exceeds {} bytes", quoted,
                    opts_.max_body_bytes);
    }
    return confmap::NewRetrievedFromYAML(t.body);
  }

  std::string Scheme() const override { return scheme_ == SchemeType::kHTTPS ? "https" : "http"; }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  SchemeType scheme_;
  Options opts_;
};

}  // namespace

std::string RedactURI(std::string_view uri) {
  std::string out(uri);
  size_t start = out.find("://");
  start = start == std::string::npos ? out.find(':') + 1 : start + 3;
  size_t auth_end = out.find_first_of("/?#", start);
  if (auth_end == std::string::npos) auth_end = out.size();
  size_t at = out.rfind('@', auth_end);
  if (at != std::string::npos && at >= start) {
    out.replace(start, at - start, "REDACTED");
    auth_end = start + 8 + (auth_end - at);
  }
  size_t q = out.find('?', auth_end);
  if (q != std::string::npos) {
    size_t frag = out.find('#', q);
    out.replace(q + 1, (frag == std::string::npos ? out.size() : frag) - q - 1, "REDACTED");
  }
  return out;
}

std::unique_ptr<confmap::Provider> New(SchemeType scheme, const confmap::ProviderSettings&, Options opts) {
  return std::make_unique<Provider>(scheme, std::move(opts));
}

}  // namespace kes::configurablehttpprovider

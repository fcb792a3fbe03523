// Test helpers: a served ServerConfig on 127.0.0.1 and a small libcurl caller.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/confighttp/server.h"

namespace kes::confighttp::testutil {

// Outcome of one Do call. An HTTP error such as 404 still leaves code at CURLE_OK, because the
// transfer itself worked; when no response arrives at all, status is 0 and code and error say why.
struct Reply {
  long status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;
  CURLcode code = CURLE_OK;
  std::string error;

  // Gives the first value when a header was sent more than once, and an empty string both for a
  // missing header and for one sent with an empty value. Use Has to tell these two apart.
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
  }
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// Settings for one request. Do leaves out the options for empty paths, so a default Call with a
// url is a plain GET.
struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Needed only to send an empty body: a non-empty body is sent anyway, while this flag makes Do
  // set a body of length 0.
  bool send_body = false;
  // TLS: trust this CA file (empty: no verification setup).
  std::string ca_file;
  // The key is read only when client_cert is set, so a key alone has no effect.
  std::string client_cert, client_key;
  // Connect to this Unix socket instead of the URL's host.
  std::string unix_socket;
};

// libcurl may call this many times for one body, so each piece is appended. The return value must
// equal the bytes offered; any other count makes libcurl abort the transfer.
inline size_t CollectBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Called once per header line, whose bytes are not null-terminated. For example, "Content-Type:
// text/plain\r\n" is stored as "text/plain" under "content-type". The blank line that ends the
// headers has no colon and is skipped.
inline size_t CollectHeader(char* p, size_t s, size_t n, void* ud) {
  auto* r = static_cast<Reply*>(ud);
  std::string line(p, s * n);
  // A status line starts a new response. Clearing here drops the headers of an interim one, such
  // as 100 Continue, so that only the final response's headers remain.
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();
    return s * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return s * n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  r->headers[name].push_back(value);
  return s * n;
}

// Runs one blocking request on a fresh handle, so calls share no connection or cookies. libcurl
// keeps pointers to the body, the header list and the error buffer, so these must outlive
// curl_easy_perform.
inline Reply Do(const Call& c) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  bool expect = false;
  for (const auto& x : c.headers) {
    hdrs = curl_slist_append(hdrs, x.c_str());
    expect = expect || x.rfind("Expect:", 0) == 0;
  }
  // A header name with nothing after the colon tells libcurl to leave that header out. This stops
  // it from adding "Expect: 100-continue" by itself, unless the test supplies its own Expect
  // header.
  if (!expect) hdrs = curl_slist_append(hdrs, "Expect:");
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  // Changing the method name alone would leave libcurl waiting for the body that a HEAD response
  // announces but never carries.
  if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (c.send_body || !c.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxy settings from the environment, which could otherwise divert requests meant for
  // the local server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!c.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, c.ca_file.c_str());
  if (!c.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, c.unix_socket.c_str());
  if (!c.client_cert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, c.client_cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, c.client_key.c_str());
  }
  r.code = curl_easy_perform(h);
  // The buffer holds the more detailed text but may stay empty, in which case the general text for
  // the code is used.
  if (r.code != CURLE_OK) r.error = err[0] ? err : curl_easy_strerror(r.code);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

// A server built from cfg around handler, serving on 127.0.0.1:<ephemeral> until destroyed.
class Served {
 public:
  // Builds the server, then binds the listener, then serves on a thread. A failure in the first
  // two steps is recorded as a test failure and gives null, so callers must check the pointer
  // before use.
  static std::unique_ptr<Served> Start(ServerConfig cfg, std::shared_ptr<Handler> handler,
                                       const Extensions* extensions = nullptr,
                                       component::TelemetrySettings settings = {},
                                       std::vector<ToServerOption> opts = {}) {
    auto s = std::unique_ptr<Served>(new Served);
    if (cfg.NetAddr.Endpoint.empty()) cfg.NetAddr.Endpoint = "127.0.0.1:0";
    auto srv = cfg.ToServer(Context::Background(), extensions, settings, std::move(handler), opts);
    if (!srv.ok()) {
      ADD_FAILURE() << srv.error().Message();
      return nullptr;
    }
    auto ln = cfg.ToListener(Context::Background());
    if (!ln.ok()) {
      ADD_FAILURE() << ln.error().Message();
      return nullptr;
    }
    s->cfg = cfg;
    // Read before the listener moves into the thread; with port 0 in the endpoint, this is how URL
    // learns the address to use.
    s->addr = (*ln)->Addr();
    s->server = std::move(*srv);
    // The thread uses server through the raw pointer, so server must be set first. The pointer
    // stays valid because the object lives on the heap and its destructor joins the thread.
    s->thread = std::jthread([raw = s.get(), l = std::move(*ln)]() mutable { raw->serve_err = raw->server->Serve(std::move(l)); });
    return s;
  }
  ~Served() {
    // Close has to come first: it makes Serve return, and the assignment below then joins the
    // thread. In the other order the join would wait on a server that is still running.
    if (server) server->Close().IgnoreError();
    thread = std::jthread();
  }
  std::string URL(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https://" : "http://") + addr + path;
  }

  ServerConfig cfg;
  std::string addr;
  std::unique_ptr<Server> server;
  Error serve_err;
  std::jthread thread;

 private:
  Served() = default;
};

// A throwaway CA with a server certificate (127.0.0.1, localhost, example.test) and a client
// certificate, made with the openssl command in a temporary directory.
class PKI {
 public:
  PKI() {
    char tmpl[] = "/tmp/kes-confighttp-pki-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string d = dir_;
    // The -nodes option leaves the private keys without a passphrase, so they load without a
    // prompt.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script =
        "set -e; cd " + d + "; exec >/dev/null 2>&1;" +
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca;" +
        "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=server;" +
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:example.test\\n' > server.ext;" +
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile server.ext;" +
        "openssl req " + ec + " -keyout client.key -out client.csr -subj /CN=client;" +
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2";
    // The script sits inside double quotes for bash, so it may use single quotes but no double
    // ones. With set -e the first failing command ends it, which leaves ok_ false.
    ok_ = std::system(("bash -c \"" + script + "\"").c_str()) == 0;
  }
  ~PKI() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace kes::confighttp::testutil

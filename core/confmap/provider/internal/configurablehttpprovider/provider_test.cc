// The http and https providers against real servers on the loopback interface: a small Python
// server (plain, or TLS with a throwaway certificate made by openssl for this run).
#include "core/confmap/provider/internal/configurablehttpprovider/provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include "tools/testmain/status_matchers.h"

namespace kes::configurablehttpprovider {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = R"PY(
import sys, ssl, time, http.server
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        p = self.path
        if p.startswith('/config.yaml'): self.send(200, b'receivers:\n  a: {}\n')
        elif p.startswith('/scalar'): self.send(200, b"'quoted'")
        elif p.startswith('/nocontent'):
            self.send_response(204); self.end_headers()
        elif p.startswith('/big'): self.send(200, b'x' * (2 << 20))
        elif p.startswith('/stall'): time.sleep(30)
        elif p.startswith('/redirect-http'):
            self.send(302, b'', [('Location', 'http://127.0.0.1:%s/config.yaml' % p.split('to=')[1])])
        elif p.startswith('/redirect-same'): self.send(302, b'', [('Location', '/config.yaml')])
        else: self.send(404, b'not found')
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
srv = S(('127.0.0.1', 0), H)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// A server process started for the test and stopped (by its id) when the test ends.
class Server {
 public:
  Server(const std::string& cert = "", const std::string& key = "") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
      ::close(fds[0]);
      ::close(fds[1]);
      if (cert.empty()) {
        ::execl("/usr/bin/python3", "python3", "-u", "-c", kServer, static_cast<char*>(nullptr));
      } else {
        ::execl("/usr/bin/python3", "python3", "-u", "-c", kServer, cert.c_str(), key.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    if (f && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) std::fclose(f);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A throwaway self-signed certificate for 127.0.0.1, made for this run.
class Certificate {
 public:
  Certificate() {
    char tmpl[] = "/tmp/kes_httpprov_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE "
                      "-keyout " +
                      key() + " -out " + cert() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~Certificate() {
    if (dir_.empty()) return;
    std::remove(key().c_str());
    std::remove(cert().c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

Options TestOptions(std::string ca = "") {
  Options o;
  o.connect_timeout = 2s;
  o.total_timeout = 2s;
  o.max_body_bytes = 1 << 20;
  o.ca_file = std::move(ca);
  return o;
}

TEST(ConfigurableHTTPProviderTest, RedactURI) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pass@host:1/p?token=x#f", "https://REDACTED@host:1/p?REDACTED#f"},
      {"http://host/p?a=1&b=2", "http://host/p?REDACTED"},
      {"http://host/p", "http://host/p"},
      {"http://u@host", "http://REDACTED@host"},
      {"http://host/a@b", "http://host/a@b"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactURI(tc.in), tc.want) << tc.in;
}

TEST(ConfigurableHTTPProviderTest, HTTP) {
  Server srv;
  ASSERT_NE(srv.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  auto p = New(SchemeType::kHTTP, {}, TestOptions());
  EXPECT_EQ(p->Scheme(), "http");

  auto ok = p->Retrieve(Context(), base + "/config.yaml", nullptr);
  ASSERT_OK(ok) << ok.error().Message();
  EXPECT_TRUE(ok->AsConf()->IsSet("receivers::a"));
  auto scalar = p->Retrieve(Context(), base + "/scalar", nullptr);
  ASSERT_OK(scalar);
  EXPECT_EQ(scalar->AsRaw(), confmap::Value("'quoted'"));
  auto redirected = p->Retrieve(Context(), base + "/redirect-same", nullptr);
  ASSERT_OK(redirected) << redirected.error().Message();

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/missing?token=secret", "failed to load resource from uri \"" + base + "/missing?REDACTED\". status code: 404"},
      {"/nocontent", "failed to load resource from uri \"" + base + "/nocontent\". status code: 204"},
      {"/big", "fail to read the response body from uri \"" + base + "/big\": response body exceeds 1048576 bytes"},
  };
  for (const auto& tc : cases) {
    auto got = p->Retrieve(Context(), base + tc.path, nullptr);
    ASSERT_FALSE(got.ok()) << tc.path;
    EXPECT_EQ(got.error().Message(), tc.want);
  }
  auto bad = p->Retrieve(Context(), "http://[::1", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid uri \"http://[::1\": ")) << bad.error().Message();
}

TEST(ConfigurableHTTPProviderTest, StalledServerTimesOut) {
  Server srv;
  ASSERT_NE(srv.port(), 0);
  Options o = TestOptions();
  o.total_timeout = 500ms;
  auto p = New(SchemeType::kHTTP, {}, o);
  const std::string uri = "http://user:pw@127.0.0.1:" + std::to_string(srv.port()) + "/stall";
  auto got = p->Retrieve(Context(), uri, nullptr);
  ASSERT_FALSE(got.ok());
  const std::string msg = got.error().Message();
  EXPECT_TRUE(msg.starts_with("unable to download the file via HTTP GET for uri \"http://REDACTED@127.0.0.1:"))
      << msg;
  EXPECT_TRUE(msg.ends_with(" ")) << msg;
  EXPECT_EQ(msg.find("pw"), std::string::npos) << msg;
}

TEST(ConfigurableHTTPProviderTest, CancelledContextStopsTheDownload) {
  Server srv;
  ASSERT_NE(srv.port(), 0);
  Options o = TestOptions();
  o.total_timeout = 10s;
  auto p = New(SchemeType::kHTTP, {}, o);
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto got = p->Retrieve(ctx, "http://127.0.0.1:" + std::to_string(srv.port()) + "/stall", nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("context deadline exceeded"), std::string::npos) << got.error().Message();
}

TEST(ConfigurableHTTPProviderTest, HTTPS) {
  Certificate cert;
  ASSERT_TRUE(cert.ok());
  Server tls(cert.cert(), cert.key());
  ASSERT_NE(tls.port(), 0);
  Server plain;
  ASSERT_NE(plain.port(), 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(tls.port());

  auto p = New(SchemeType::kHTTPS, {}, TestOptions(cert.cert()));
  EXPECT_EQ(p->Scheme(), "https");
  auto ok = p->Retrieve(Context(), base + "/config.yaml", nullptr);
  ASSERT_OK(ok) << ok.error().Message();
  EXPECT_TRUE(ok->AsConf()->IsSet("receivers::a"));
  ASSERT_OK(p->Retrieve(Context(), base + "/redirect-same", nullptr));

  // A redirect from https to plain http is refused.
  auto down = p->Retrieve(Context(), base + "/redirect-http?to=" + std::to_string(plain.port()), nullptr);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().Message().starts_with("unable to download the file via HTTP GET for uri \"" + base +
                                                 "/redirect-http?REDACTED\": "))
      << down.error().Message();

  // Without the throwaway root (the system's roots only) the server is not trusted.
  auto untrusted = New(SchemeType::kHTTPS, {}, TestOptions());
  auto refused = untrusted->Retrieve(Context(), base + "/config.yaml", nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("unable to download the file via HTTP GET")) << refused.error().Message();

  // The http provider still follows a redirect to http.
  Server plain2;
  auto http = New(SchemeType::kHTTP, {}, TestOptions());
  auto fwd = http->Retrieve(Context(), "http://127.0.0.1:" + std::to_string(plain2.port()) + "/redirect-http?to=" +
                                           std::to_string(plain.port()),
                            nullptr);
  EXPECT_OK(fwd) << fwd.error().Message();
}

}  // namespace
}  // namespace kes::configurablehttpprovider

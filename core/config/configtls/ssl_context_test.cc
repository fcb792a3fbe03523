/*
 * Checks the contexts of ssl_context.h mostly by running handshakes and comparing the outcome, the
 * negotiated version, cipher and protocol, and the peer's common name. Configurations are loaded
 * as a program would load them, turned into contexts, and then connected either to each other or
 * to the openssl command-line tool, which shows that both sides do not merely share the same
 * mistake. The tests draw on one set of test certificates, so a test that replaces files on disk
 * works on copies under its own names. Those tests also sleep a little longer than the reload
 * interval they rely on.
 */
#include "core/config/configtls/ssl_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/config/configtls/configtls.h"
#include "core/config/configtls/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::configtls {
namespace {

using testing::Handshake;
using testing::PKI;
using testing::PeerRun;
using testing::Process;
using testing::ReadText;
using testing::RunHandshake;
using testing::RunSClient;
using testing::WriteText;

// Built on first use and kept until the process ends, so the tests share the same CAs and keys.
const PKI& Certs() {
  static PKI* pki = new PKI();
  return *pki;
}

// The smallest server that works: a certificate and key, with everything else at its default. The
// tests change their own copy.
ServerConfig BaseServer() {
  ServerConfig s;
  s.Config.CertFile = Certs().Crt("server");
  s.Config.KeyFile = Certs().Key("server");
  return s;
}

// Trusts the test CA, so the base pair completes a handshake and a case that fails does so because
// of its own change.
ClientConfig BaseClient() {
  ClientConfig c;
  c.Config.CAFile = Certs().Crt("ca");
  return c;
}

using Tweak = std::function<void(TLSConfig&)>;

// Loads both sides, builds their contexts and runs one handshake.
Handshake RunPair(const ServerConfig& s, const ClientConfig& c, const std::string& host, const Tweak& server_tweak = {},
              const Tweak& client_tweak = {}) {
  auto scfg = s.LoadTLSConfig(Context());
  EXPECT_OK(scfg) << scfg.error().Message();
  auto ccfg = c.LoadTLSConfig(Context());
  EXPECT_OK(ccfg) << ccfg.error().Message();
  // EXPECT_OK records a failure but does not leave the function, so this check has to come before
  // the results are dereferenced.
  if (!scfg.ok() || !ccfg.ok()) return {};
  // The tweaks reach fields such as NextProtos that the cases set on the loaded configuration.
  // They must run before the contexts are built, because ApplyClient copies the protocol list and
  // ApplyServer installs ALPNSelect only if the list is not empty.
  if (server_tweak) server_tweak(**scfg);
  if (client_tweak) client_tweak(**ccfg);
  auto sctx = NewServerSSLContext(*scfg);
  EXPECT_OK(sctx) << sctx.error().Message();
  auto cctx = NewClientSSLContext(*ccfg);
  EXPECT_OK(cctx) << cctx.error().Message();
  if (!sctx.ok() || !cctx.ok()) return {};
  return RunHandshake(sctx->get(), cctx->get(), host, ccfg->get());
}

TEST(SSLContextTest, HandshakesBetweenOwnPeers) {
  const auto& pki = Certs();
  // A case gives the changes to the base pair and the expected result. The fields after ok are
  // looked at only when the handshake is expected to succeed.
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> server;
    std::function<void(ClientConfig&)> client;
    std::string host = "localhost";
    bool ok = true;
    // An empty version or cipher means that the value is not checked.
    std::string version;
    std::string cipher;
    Tweak server_tweak = {};
    Tweak client_tweak = {};
    // Unlike version and cipher, this is compared in every successful case, so an empty string
    // demands that no protocol was negotiated.
    std::string alpn;
  };
  auto none_s = [](ServerConfig&) {};
  auto none_c = [](ClientConfig&) {};
  std::vector<Case> cases = {
      {"defaults", none_s, none_c, "localhost", true, "TLSv1.3"},
      {"IP address", none_s, none_c, "127.0.0.1", true, "TLSv1.3"},
      {"wrong name", none_s, none_c, "wrong.example", false},
      {"name override", none_s, [](ClientConfig& c) { c.ServerName = "localhost"; }, "wrong.example", true},
      {"system CAs do not know the test CA", none_s, [](ClientConfig& c) { c.Config.CAFile.clear(); }, "localhost",
       false},
      {"skip verification", none_s,
       [](ClientConfig& c) {
         // With no CA file and a host name the certificate does not cover, both the chain check
         // and the name check would fail, so success shows that the flag turns off both.
         c.Config.CAFile.clear();
         c.InsecureSkipVerify = true;
       },
       "wrong.example", true},
      {"other CA", none_s, [&](ClientConfig& c) { c.Config.CAFile = pki.Crt("ca2"); }, "localhost", false},
      {"server max 1.2", [](ServerConfig& s) { s.Config.MaxVersion = "1.2"; }, none_c, "localhost", true, "TLSv1.2"},
      {"server min 1.3, client max 1.2", [](ServerConfig& s) { s.Config.MinVersion = "1.3"; },
       [](ClientConfig& c) { c.Config.MaxVersion = "1.2"; }, "localhost", false},
      {"TLS 1.0 when both sides ask for it",
       [](ServerConfig& s) {
         // Naming 1.0 as the minimum is what makes ApplyCommon lower the security level to 0. Both
         // sides have to do it, since the level belongs to each context.
         s.Config.MinVersion = "1.0";
         s.Config.MaxVersion = "1.0";
       },
       [](ClientConfig& c) {
         c.Config.MinVersion = "1.0";
         c.Config.MaxVersion = "1.0";
       },
       "localhost", true, "TLSv1"},
      {"TLS 1.0 refused by the default minimum", none_s,
       [](ClientConfig& c) {
         // The client offers 1.0 to 1.1 while the server's unset minimum becomes 1.2, so the
         // ranges do not meet.
         c.Config.MinVersion = "1.0";
         c.Config.MaxVersion = "1.1";
       },
       "localhost", false},
      {"one TLS 1.2 suite",
       [](ServerConfig& s) {
         // Without the cap both sides would settle on TLS 1.3, whose suites are chosen from a
         // separate list, and the named suite would not be used.
         s.Config.MaxVersion = "1.2";
         s.Config.CipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
       },
       none_c, "localhost", true, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"no common TLS 1.2 suite",
       [](ServerConfig& s) {
         // The server accepts only the AES-256 suite and the client offers only the AES-128 one
         // below TLS 1.3, which the server's cap rules out.
         s.Config.MaxVersion = "1.2";
         s.Config.CipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
       },
       [](ClientConfig& c) { c.Config.CipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}; }, "localhost",
       false},
      {"one TLS 1.3 suite", [](ServerConfig& s) { s.Config.CipherSuites = {"TLS_AES_256_GCM_SHA384"}; }, none_c,
       "localhost", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3 suites only leave no TLS 1.2 suite",
       [](ServerConfig& s) { s.Config.CipherSuites = {"TLS_AES_256_GCM_SHA384"}; },
       [](ClientConfig& c) { c.Config.MaxVersion = "1.2"; }, "localhost", false},
      {"insecure suite when allowed",
       [&](ServerConfig& s) {
         // This suite uses RSA key exchange, which needs an RSA key; the usual server certificate
         // is an ECDSA one.
         s.Config.CertFile = pki.Crt("rsa-server");
         s.Config.KeyFile = pki.Key("rsa-server");
         s.Config.MaxVersion = "1.2";
         s.Config.CipherSuites = {"TLS_RSA_WITH_AES_128_CBC_SHA"};
         s.Config.IncludeInsecureCipherSuites = true;
       },
       none_c, "localhost", true, "TLSv1.2", "AES128-SHA"},
      {"no common curve", [](ServerConfig& s) { s.Config.CurvePreferences = {"P384"}; },
       [](ClientConfig& c) { c.Config.CurvePreferences = {"X25519"}; }, "localhost", false},
      {"common curve after a retry", [](ServerConfig& s) { s.Config.CurvePreferences = {"P384"}; },
       [](ClientConfig& c) { c.Config.CurvePreferences = {"X25519", "P384"}; }, "localhost", true, "TLSv1.3"},
      {"client certificate required, none given", [&](ServerConfig& s) { s.ClientCAFile = pki.Crt("ca"); }, none_c,
       "localhost", false},
      {"client certificate of the trusted CA", [&](ServerConfig& s) { s.ClientCAFile = pki.Crt("ca"); },
       [&](ClientConfig& c) {
         // The certificate must chain to the CA in ClientCAFile, and the server's view of its
         // common name is checked below.
         c.Config.CertFile = pki.Crt("client");
         c.Config.KeyFile = pki.Key("client");
       },
       "localhost", true, "TLSv1.3"},
      {"client certificate of another CA", [&](ServerConfig& s) { s.ClientCAFile = pki.Crt("ca"); },
       [&](ClientConfig& c) {
         // The client does send a certificate here, so this case fails on the server's chain check
         // and not, as the earlier one, on a missing certificate.
         c.Config.CertFile = pki.Crt("client2");
         c.Config.KeyFile = pki.Key("client2");
       },
       "localhost", false},
      {"ALPN: first server protocol the client offers", none_s, none_c, "localhost", true, "TLSv1.3", "",
       [](TLSConfig& t) { t.NextProtos = {"h2", "http/1.1"}; },
       [](TLSConfig& t) { t.NextProtos = {"http/1.1", "h2"}; }, "h2"},
      {"ALPN: http/1.1 client on an h2 server continues without a protocol", none_s, none_c, "localhost", true,
       "TLSv1.3", "", [](TLSConfig& t) { t.NextProtos = {"h2"}; }, [](TLSConfig& t) { t.NextProtos = {"http/1.1"}; },
       ""},
      {"ALPN: no common protocol", none_s, none_c, "localhost", false, "", "",
       [](TLSConfig& t) { t.NextProtos = {"h2", "http/1.1"}; }, [](TLSConfig& t) { t.NextProtos = {"spdy/3"}; }},
  };
  // Every case starts from fresh configurations, so no change leaks into the next one.
  for (const auto& tc : cases) {
    ServerConfig s = BaseServer();
    ClientConfig c = BaseClient();
    tc.server(s);
    tc.client(c);
    Handshake h = RunPair(s, c, tc.host, tc.server_tweak, tc.client_tweak);
    // With TLS 1.3 the client can finish its side before the server has rejected its certificate,
    // so only both results together show that the handshake held.
    const bool ok = h.server.ok && h.client.ok;
    EXPECT_EQ(ok, tc.ok) << tc.name << "\nserver: " << h.server.error << "\nclient: " << h.client.error;
    // A case that should fail has nothing more to compare, and one that failed unexpectedly has
    // already been reported.
    if (!tc.ok || !ok) continue;
    // The expected name follows the certificate file the case left in place; only the
    // insecure-suite case switches to the RSA one.
    EXPECT_EQ(h.client.peer_cn, s.Config.CertFile == pki.Crt("rsa-server") ? "rsa-server" : "server") << tc.name;
    if (!tc.version.empty()) {
      EXPECT_EQ(h.client.version, tc.version) << tc.name;
    }
    if (!tc.cipher.empty()) {
      EXPECT_EQ(h.client.cipher, tc.cipher) << tc.name;
    }
    EXPECT_EQ(h.client.alpn, tc.alpn) << tc.name;
    EXPECT_EQ(h.server.alpn, tc.alpn) << tc.name;
    // Of the cases that set a client CA, only the one with the trusted certificate gets this far,
    // so the name is fixed.
    if (!s.ClientCAFile.empty()) {
      EXPECT_EQ(h.server.peer_cn, "client") << tc.name;
    }
  }
}

// One pair of contexts serves the whole test. The certificate changes only because CertCallback
// asks for it again at each handshake.
TEST(SSLContextTest, CertificateFilesReplacedOnDisk) {
  const auto& pki = Certs();
  ServerConfig s;
  s.Config.CertFile = pki.Path("hs-reload.crt");
  s.Config.KeyFile = pki.Path("hs-reload.key");
  // Kept short so that the 150 ms sleeps below are enough to make a reload due.
  s.Config.ReloadInterval = std::chrono::milliseconds(100);
  WriteText(s.Config.CertFile, ReadText(pki.Crt("server")));
  WriteText(s.Config.KeyFile, ReadText(pki.Key("server")));
  auto scfg = s.LoadTLSConfig(Context());
  ASSERT_OK(scfg);
  auto sctx = NewServerSSLContext(*scfg);
  auto ccfg = BaseClient().LoadTLSConfig(Context());
  auto cctx = NewClientSSLContext(*ccfg);
  ASSERT_TRUE(sctx.ok() && cctx.ok());

  Handshake h = RunHandshake(sctx->get(), cctx->get(), "localhost", ccfg->get());
  ASSERT_TRUE(h.client.ok) << h.client.error << h.server.error;
  EXPECT_EQ(h.client.peer_cn, "server");

  // Certificate and key are both replaced before the next handshake, since a reload has to read a
  // pair that belongs together.
  WriteText(s.Config.CertFile, ReadText(pki.Crt("server2")));
  WriteText(s.Config.KeyFile, ReadText(pki.Key("server2")));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  h = RunHandshake(sctx->get(), cctx->get(), "localhost", ccfg->get());
  ASSERT_TRUE(h.client.ok) << h.client.error << h.server.error;
  EXPECT_EQ(h.client.peer_cn, "server-2");

  // A broken key when the reload is due fails that handshake with the reason on the server's
  // error queue; a repaired file is picked up by the next one.
  WriteText(s.Config.KeyFile, "broken");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  h = RunHandshake(sctx->get(), cctx->get(), "localhost", ccfg->get());
  // CertCallback returns 0 when the reload fails, so the server stops instead of going on with the
  // certificate it loaded before.
  EXPECT_FALSE(h.server.ok);
  // The phrase appears twice because the reloader puts its own prefix before the error of loading
  // the pair. The search is for a part of the text, as the queue's report may hold more.
  EXPECT_NE(h.server.error.find("failed to load TLS cert and key: failed to load TLS cert and key PEMs"),
            std::string::npos)
      << h.server.error;
  WriteText(s.Config.KeyFile, ReadText(pki.Key("server")));
  WriteText(s.Config.CertFile, ReadText(pki.Crt("server")));
  // There is no sleep before this handshake: a failed reload must leave the next one due at once.
  // Seeing "server" and not the earlier "server-2" proves that the files were read again.
  h = RunHandshake(sctx->get(), cctx->get(), "localhost", ccfg->get());
  ASSERT_TRUE(h.client.ok) << h.client.error << h.server.error;
  EXPECT_EQ(h.client.peer_cn, "server");
}

// No handshake is run here; the test looks at the errors returned and at what was set on the SSL
// object.
TEST(SSLContextTest, ClientConnectionNames) {
  TLSConfig cfg;
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL* ssl = SSL_new(ctx.get());
  EXPECT_EQ(ConfigureClientConnection(ssl, cfg, "").Message(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  // The address has to come before the host name, because both use the same SSL and an SNI name,
  // once set, would still be there for the null check.
  EXPECT_OK(ConfigureClientConnection(ssl, cfg, "[::1]"));
  EXPECT_EQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), nullptr);  // no SNI for addresses
  EXPECT_OK(ConfigureClientConnection(ssl, cfg, "collector.example"));
  EXPECT_STREQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), "collector.example");
  SSL_free(ssl);
  // The missing configuration is caught before any setting is applied to the new context.
  EXPECT_EQ(NewClientSSLContext(nullptr).error().Message(), "tls: no TLS configuration");
}

// --- openssl s_client / s_server as the independent peer ---

TEST(SSLContextTest, OpenSSLClientAgainstOurServer) {
  const auto& pki = Certs();
  const std::string file = pki.Path("sclient-clients.crt");
  // A copy, because the test later overwrites the file while the other tests still need the
  // original CA.
  WriteText(file, ReadText(pki.Crt("ca")));
  ServerConfig s = BaseServer();
  // One suite for each kind of list, so that ApplyCommon restricts TLS 1.3 and TLS 1.2 alike and
  // both can be probed below.
  s.Config.CipherSuites = {"TLS_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  // With TLS 1.2 the library also holds ECDSA certificates of the peer to these curves, so P-256
  // (the test certificates' curve) is on the list.
  s.Config.CurvePreferences = {"P384", "P256"};
  s.ClientCAFile = file;
  // Sends each connection through ClientHelloCallback, which swaps in the current pool; the cases
  // show that this does not lift the context's limits.
  s.ReloadClientCAFile = true;
  auto scfg = s.LoadTLSConfig(Context());
  ASSERT_OK(scfg) << scfg.error().Message();
  auto sctx = NewServerSSLContext(*scfg);
  ASSERT_OK(sctx) << sctx.error().Message();

  // Arguments common to each s_client run: the CA that it verifies the server with and the name
  // that it sends.
  const std::vector<std::string> trust = {"-CAfile", pki.Crt("ca"), "-servername", "localhost"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = trust;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<std::string> client1 = {"-cert", pki.Crt("client"), "-key", pki.Key("client")};
  const std::vector<std::string> client2 = {"-cert", pki.Crt("client2"), "-key", pki.Key("client2")};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool ok;
  };
  // Refusals must come from the server, so the client is made able to try: DEFAULT@SECLEVEL=0 lets
  // it offer TLS 1.1 at all. For "X25519:P-384" only the second group is on the server's list, so
  // the handshake has to settle on that one.
  std::vector<Case> cases = {
      {"trusted client certificate", with(client1), true},
      {"no client certificate", with({}), false},
      {"client certificate of another CA", with(client2), false},
      // Restrictions stay in force while client-CA reloading is on.
      {"curve outside the preferences", with(join(client1, {"-groups", "X25519"})), false},
      {"curve inside the preferences", with(join(client1, {"-groups", "X25519:P-384"})), true},
      {"TLS 1.3 suite outside the list", with(join(client1, {"-ciphersuites", "TLS_AES_128_GCM_SHA256"})), false},
      {"TLS 1.2 suite outside the list",
       with(join(client1, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"})), false},
      {"TLS 1.2 suite inside the list", with(join(client1, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"})),
       true},
      {"TLS 1.1 below the minimum", with(join(client1, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"})), false},
  };
  for (const auto& tc : cases) {
    PeerRun run = RunSClient(sctx->get(), tc.args);
    // The server's verdict decides, because a TLS 1.3 client may believe it is connected before
    // its certificate is refused. The client's exit code is checked only for accepted connections.
    EXPECT_EQ(run.server.ok, tc.ok) << tc.name << "\n" << run.server.error << "\n" << run.output;
    if (tc.ok) {
      EXPECT_EQ(run.exit_code, 0) << tc.name << "\n" << run.output;
      EXPECT_EQ(run.server.peer_cn, "client") << tc.name;
    }
  }

  // The client-CA file now names the other CA: after the reloader's one-second pause, the other
  // CA's clients are trusted and the first CA's are not; restrictions still hold.
  WriteText(file, ReadText(pki.Crt("ca2")));
  // 1100 ms is just over kReloadInterval, so the next connection looks at the file again, and its
  // changed content leads to a load.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  PeerRun other = RunSClient(sctx->get(), with(client2));
  EXPECT_TRUE(other.server.ok) << other.server.error << "\n" << other.output;
  EXPECT_EQ(other.server.peer_cn, "client-2");
  EXPECT_FALSE(RunSClient(sctx->get(), with(client1)).server.ok);
  // The same certificate was accepted just above, so this refusal can only come from the curve.
  EXPECT_FALSE(RunSClient(sctx->get(), with(join(client2, {"-groups", "X25519"}))).server.ok);
}

// Connects our client to an `openssl s_server -www` and fetches its status page.
struct SServerRun {
  // ok in here means more than a finished handshake: the status page must have arrived too. If the
  // server did not start, page holds its output instead.
  testing::Side client;
  std::string page;
};

SServerRun RunSServer(SSL_CTX* ctx, const TLSConfig& cfg, const std::vector<std::string>& extra) {
  const auto& pki = Certs();
  // Port 0 lets the system choose a free port, which avoids clashes between test runs. -naccept 1
  // ends the server after one connection, and timeout stops it after 20 seconds if none comes.
  std::vector<std::string> argv = {"timeout", "20", "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                   "-www", "-cert", pki.Crt("server"), "-key", pki.Key("server")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process p(argv);
  std::string line;
  int port = 0;
  while (p.ReadLine(&line)) {
    if (line.rfind("ACCEPT ", 0) == 0) {
      port = std::stoi(line.substr(line.rfind(':') + 1));
      break;
    }
  }
  SServerRun run;
  // The output ended without an ACCEPT line, so its text is collected to explain why.
  if (port == 0) {
    p.Finish(&run.page);
    ADD_FAILURE() << "s_server did not start: " << run.page;
    return run;
  }
  int fd = testing::Dial(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The name must be set before SSL_connect, which verifies the certificate against it during the
  // handshake.
  EXPECT_OK(ConfigureClientConnection(ssl, cfg, "localhost"));
  if (SSL_connect(ssl) == 1) {
    testing::Describe(ssl, run.client);
    // An HTTP/1.0 response ends when the server closes the connection, which is what stops the
    // read loop below.
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    SSL_write(ssl, get.data(), static_cast<int>(get.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) run.page.append(buf, static_cast<size_t>(n));
    // A TLS 1.3 server that misses a client certificate says so only after SSL_connect has
    // returned 1, and the alert shows up in SSL_read. The page's first line therefore decides, not
    // the handshake alone.
    run.client.ok = run.page.rfind("HTTP/1.0 200 ok", 0) == 0;
    if (!run.client.ok) run.client.error = testing::ErrorsWithData();
  } else {
    run.client.error = testing::ErrorsWithData();
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL does not close it.
  SSL_free(ssl);
  close(fd);
  // Empties the thread's queue so that errors of an expected failure are not reported by the next
  // case.
  ERR_clear_error();
  p.Finish(nullptr);
  return run;
}

TEST(SSLContextTest, OurClientAgainstOpenSSLServer) {
  const auto& pki = Certs();
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> client;
    std::vector<std::string> server_args;
    bool ok;
    // An empty version is not checked, whereas alpn is compared in each successful case.
    std::string version = "";
    std::string alpn = "";
  };
  std::vector<Case> cases = {
      {"verified", [](ClientConfig&) {}, {}, true, "TLSv1.3"},
      {"untrusted server", [&](ClientConfig& c) { c.Config.CAFile = pki.Crt("ca2"); }, {}, false},
      {"client certificate asked for and sent",
       [&](ClientConfig& c) {
         // -Verify, unlike -verify, makes s_server insist on a certificate, so this case and the
         // next one differ only in whether the client has one.
         c.Config.CertFile = pki.Crt("client");
         c.Config.KeyFile = pki.Key("client");
       },
       {"-Verify", "1", "-CAfile", pki.Crt("ca")},
       true},
      {"client certificate asked for, none sent", [](ClientConfig&) {}, {"-Verify", "1", "-CAfile", pki.Crt("ca")},
       false},
      {"TLS 1.2 only server", [](ClientConfig&) {}, {"-tls1_2"}, true, "TLSv1.2"},
      {"client minimum above the server's maximum", [](ClientConfig& c) { c.Config.MinVersion = "1.3"; }, {"-tls1_2"},
       false},
      {"ALPN", [](ClientConfig&) {}, {"-alpn", "h2"}, true, "TLSv1.3", "h2"},
  };
  for (const auto& tc : cases) {
    ClientConfig c = BaseClient();
    tc.client(c);
    auto ccfg = c.LoadTLSConfig(Context());
    ASSERT_OK(ccfg) << ccfg.error().Message();
    (*ccfg)->NextProtos = {"h2", "http/1.1"};
    // The protocol list had to be set before this call, because ApplyClient writes it into the
    // context once and does not consult it again.
    auto cctx = NewClientSSLContext(*ccfg);
    ASSERT_OK(cctx);
    SServerRun run = RunSServer(cctx->get(), **ccfg, tc.server_args);
    EXPECT_EQ(run.client.ok, tc.ok) << tc.name << "\n" << run.client.error << "\n" << run.page.substr(0, 400);
    if (!tc.ok || !run.client.ok) continue;
    EXPECT_EQ(run.client.peer_cn, "server") << tc.name;
    if (!tc.version.empty()) {
      EXPECT_EQ(run.client.version, tc.version) << tc.name;
    }
    // The client offers both protocols in all cases, but s_server picks one only when started with
    // -alpn, so the others expect an empty result.
    EXPECT_EQ(run.client.alpn, tc.alpn) << tc.name;
  }
}

}  // namespace
}  // namespace kes::configtls

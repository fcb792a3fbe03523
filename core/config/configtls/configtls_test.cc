/*
 * Checks the TLS settings from YAML text to finished configuration: text is decoded into the
 * config records, validated, and loaded into a TLSConfig whose fields and callbacks are then
 * inspected directly, with no socket or handshake. The converters and both reloaders are also
 * called on their own, so their results and timing can be checked apart from the loaders. The load
 * tests share one set of generated certificates and write scratch files beside them, so each test
 * must use file names that no other test writes. Error texts are compared as whole strings, so
 * rewording a message in the loaders means changing it here too.
 */
#include "core/config/configtls/configtls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config/configoptional/optional.h"
#include "core/confmap/testsection.h"
#include "core/config/configtls/internal.h"
#include "core/config/configtls/testutil_test.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::configtls {
namespace {

using testing::PKI;
using testing::ReadText;
using testing::WriteText;

// Lets a case be written as the YAML a user would write. The text must be well-formed; cases for
// bad settings use valid YAML with unacceptable values.
confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v) << text;
  return confmap::Conf::NewFromStringMap(*v);
}

// One PKI for the whole binary: making keys is the slow part.
const PKI& Certs() {
  // Built on the first call and never deleted, so the reference stays valid until the process ends
  // and no destructor runs for it at exit.
  static PKI* pki = new PKI();
  return *pki;
}

// The embedded Config is squashed by Visit, so its keys stand beside client_ca_file in the YAML
// with no level of their own.
TEST(ConfigTest, DecodeEncode) {
  ServerConfig cfg = NewDefaultServerConfig();
  ASSERT_OK(C("ca_file: ca.crt\n"
                 "cert_pem: CERT\n"
                 "key_pem: KEY\n"
                 "min_version: '1.3'\n"
                 "cipher_suites: [TLS_AES_128_GCM_SHA256]\n"
                 "reload_interval: 1m\n"
                 "curve_preferences: [X25519, P256]\n"
                 "client_ca_file: clients.crt\n"
                 "client_ca_file_reload: true\n")
                   .Unmarshal(cfg));
  EXPECT_EQ(cfg.Config.CAFile, "ca.crt");
  EXPECT_EQ(cfg.Config.CertPem.value(), "CERT");
  EXPECT_EQ(cfg.Config.MinVersion, "1.3");
  EXPECT_EQ(cfg.Config.ReloadInterval, std::chrono::minutes(1));
  EXPECT_EQ(cfg.Config.CurvePreferences, (std::vector<std::string>{"X25519", "P256"}));
  EXPECT_EQ(cfg.ClientCAFile, "clients.crt");
  EXPECT_TRUE(cfg.ReloadClientCAFile);

  auto enc = confmap::Encode(cfg);
  ASSERT_OK(enc);
  const auto& m = enc->AsMap();
  // Both PEM fields are configopaque::String: value() gives the real text, as checked above, but
  // encoding writes only a fixed marker, so a dumped configuration does not reveal the key.
  EXPECT_EQ(m.at("cert_pem"), confmap::Value("[REDACTED]"));
  EXPECT_EQ(m.at("key_pem"), confmap::Value("[REDACTED]"));
  EXPECT_EQ(m.count("key_file"), 0u);  // empty keys are left out
  EXPECT_EQ(m.count("tpm"), 0u);
  EXPECT_EQ(m.count("insecure"), 0u);

  // A TPM section writes its keys even when they are empty.
  Config with_tpm;
  with_tpm.TPMConfig.Enabled = true;
  auto tpm = confmap::Encode(with_tpm);
  ASSERT_OK(tpm);
  // TPMConfig::Visit passes no kOmitEmpty, so enabled, path, owner_auth and auth are all written
  // once the block itself is not empty. Enabled is set above for that reason; an untouched block
  // is dropped whole.
  EXPECT_EQ(tpm->AsMap().at("tpm").AsMap().size(), 4u);

  ClientConfig client;
  // An Error is true when it holds a failure. The same client is decoded into again below, and
  // only keys from that second text are checked, so whatever the failed decode left behind does
  // not matter.
  EXPECT_TRUE(C("insecure: true\nfoo: 1\n").Unmarshal(client));  // unknown key
  ASSERT_OK(C("insecure_skip_verify: true\nserver_name_override: example.com\n").Unmarshal(client));
  EXPECT_TRUE(client.InsecureSkipVerify);
  EXPECT_EQ(client.ServerName, "example.com");
}

// An empty minimum counts as 1.2, which decides the version cases: max_version 1.0 alone is
// refused because 0x0303 is greater than 0x0301, while max_version 1.2 alone gives equal bounds
// and passes.
TEST(ConfigTest, Validate) {
  struct Case {
    const char* yaml;
    // Null means that Validate must succeed.
    const char* err;
  } cases[] = {
      {"{}", nullptr},
      {"ca_file: a\nca_pem: b", "provide either a CA file or the PEM-encoded string, but not both"},
      {"cert_file: a\ncert_pem: b\nkey_file: k", "provide either certificate file or PEM, but not both"},
      {"cert_file: a\nkey_file: k\nkey_pem: b", "provide either key file or PEM, but not both"},
      {"cert_file: a",
       "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)"},
      {"key_pem: a", "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)"},
      {"min_version: '1.4'", "invalid TLS min_version: unsupported TLS version: \"1.4\""},
      {"min_version: 'TLS1.2'", "invalid TLS min_version: unsupported TLS version: \"TLS1.2\""},
      {"max_version: '2'", "invalid TLS max_version: unsupported TLS version: \"2\""},
      {"min_version: '1.3'\nmax_version: '1.2'",
       "invalid TLS configuration: min_version cannot be greater than max_version"},
      {"max_version: '1.0'", "invalid TLS configuration: min_version cannot be greater than max_version"},
      {"min_version: '1.0'\nmax_version: '1.1'", nullptr},
      {"max_version: '1.2'", nullptr},
      // Suites and curves are checked when loading.
      {"cipher_suites: [nope]\ncurve_preferences: [p256]", nullptr},
  };
  for (const auto& tc : cases) {
    Config cfg;
    // Decoding has to accept even the wrong values, so that the refusal checked below comes from
    // Validate and not from the decoder.
    ASSERT_OK(C(tc.yaml).Unmarshal(cfg)) << tc.yaml;
    Error err = cfg.Validate();
    if (tc.err) {
      EXPECT_EQ(err.Message(), tc.err) << tc.yaml;
    } else {
      EXPECT_OK(err) << tc.yaml << ": " << err.Message();
    }
  }
}

using Receiver = confmap::TestSection<configoptional::Optional<ServerConfig>, "tls">;
using Exporter = confmap::TestSection<ClientConfig, "tls">;

// Runs the walk over a whole section, where each error is prefixed with the path of the record
// that raised it.
TEST(ConfigTest, ServerValidationWalk) {
  Receiver r;
  ASSERT_OK(C("tls: {}").Unmarshal(r));
  // An empty section is enough to make the optional server block present, and so checked. The
  // embedded Config accepts having neither certificate nor key, so the only message is the
  // server's own.
  EXPECT_EQ(confmap::Validate(r).Message(),
            "tls: TLS configuration must include both certificate and key for server connections");

  // A server block with only one of the two fails the shared check of the embedded record.
  Receiver half;
  ASSERT_OK(C("tls: {cert_file: a}").Unmarshal(half));
  const std::string both =
      "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)";
  // Just one message is expected here: the server's own complaint about missing certificates does
  // not join that of the shared check. Through the Optional the path reads "tls: config: ", unlike
  // the "tls::config: " of the plain member below.
  EXPECT_EQ(confmap::Validate(half).Message(), "tls: config: " + both);

  Exporter e;
  ASSERT_OK(C("tls: {min_version: '1.3', max_version: '1.2'}").Unmarshal(e));
  const std::string order = "invalid TLS configuration: min_version cannot be greater than max_version";
  // The same error appears twice, joined by a newline: once because ClientConfig::Validate
  // forwards to Config, and once because the walk also visits the embedded Config under its own
  // path.
  EXPECT_EQ(confmap::Validate(e).Message(), "tls: " + order + "\ntls::config: " + order);
}

TEST(ConfigTest, ConvertVersion) {
  // The second argument is what an empty string turns into. The minimum uses 0x0303, which is TLS
  // 1.2, and the maximum uses 0, which sets no upper limit.
  EXPECT_EQ(*internal::ConvertVersion("", 0x0303), 0x0303);
  EXPECT_EQ(*internal::ConvertVersion("", 0), 0);
  EXPECT_EQ(*internal::ConvertVersion("1.0", 0), 0x0301);
  EXPECT_EQ(*internal::ConvertVersion("1.1", 0), 0x0302);
  EXPECT_EQ(*internal::ConvertVersion("1.2", 0), 0x0303);
  EXPECT_EQ(*internal::ConvertVersion("1.3", 0), 0x0304);
  // The whole string must match; a known version followed by more text is not cut down to 1.3.
  EXPECT_EQ(internal::ConvertVersion("1.3.0", 0).error().Message(), "unsupported TLS version: \"1.3.0\"");
}

TEST(ConfigTest, CipherSuites) {
  auto secure = internal::ConvertCipherSuites({"TLS_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                               "TLS_AES_256_GCM_SHA384"},
                                              false);
  ASSERT_OK(secure);
  // The result follows the input one for one: order is kept and the repeated suite appears twice,
  // as 0x1302, 0xC02F, 0x1302.
  EXPECT_EQ(*secure, (std::vector<uint16_t>{0x1302, 0xC02F, 0x1302}));

  auto refused = internal::ConvertCipherSuites({"TLS_RSA_WITH_AES_128_CBC_SHA"}, false);
  // Without the flag, an insecure suite gets the same message as an unknown name; the next call
  // shows that the flag alone makes it acceptable.
  EXPECT_EQ(refused.error().Message(), "invalid TLS cipher suite: \"TLS_RSA_WITH_AES_128_CBC_SHA\"");
  auto insecure = internal::ConvertCipherSuites({"TLS_RSA_WITH_AES_128_CBC_SHA"}, true);
  ASSERT_OK(insecure);
  EXPECT_EQ(*insecure, (std::vector<uint16_t>{0x002F}));

  // Every bad name is reported, not just the first, and one valid name among them does not rescue
  // the result. Names are case-sensitive, so the lower-case spelling of a real suite is refused.
  auto two = internal::ConvertCipherSuites({"bad", "TLS_AES_128_GCM_SHA256", "tls_aes_256_gcm_sha384"}, false);
  EXPECT_EQ(two.error().Message(),
            "invalid TLS cipher suite: \"bad\"\ninvalid TLS cipher suite: \"tls_aes_256_gcm_sha384\"");
  // An empty list is not an error and stays empty, which leaves the choice to the TLS library.
  EXPECT_TRUE(internal::ConvertCipherSuites({}, false)->empty());
}

TEST(ConfigTest, Curves) {
  auto ordered = internal::ConvertCurves({"P256", "X25519", "P256"});
  ASSERT_OK(ordered);
  // P256 is 23 and X25519 is 29. Order is the user's preference, so it is neither sorted nor
  // stripped of duplicates.
  EXPECT_EQ(*ordered, (std::vector<uint16_t>{23, 29, 23}));
  EXPECT_EQ(internal::ConvertCurves({"p256"}).error().Message(),
            "invalid curve type: p256. Expected values are [X25519MLKEM768 X25519 P256 P384 P521]");

  // The default list holds every curve the library offers, in the default order; a curve the
  // library lacks is left out.
  auto all = internal::ConvertCurves({});
  ASSERT_OK(all);
  std::vector<uint16_t> want;
  // These codes are in the same order as the names in the error text above: X25519MLKEM768,
  // X25519, P256, P384, P521.
  for (uint16_t code : {4588, 29, 23, 24, 25}) {
    if (internal::CurveSupported(code)) want.push_back(code);
  }
  EXPECT_EQ(*all, want);
  for (uint16_t code : {29, 23, 24, 25}) EXPECT_TRUE(internal::CurveSupported(code)) << code;
  // Runs only where the library lacks the hybrid group. Asking for it by name is then an error,
  // whereas the empty default list just leaves it out.
  if (!internal::CurveSupported(4588)) {
    EXPECT_EQ(internal::ConvertCurves({"X25519MLKEM768"}).error().Message(),
              "curve X25519MLKEM768 is not supported by the TLS library");
  }
}

// The cleaning works on the text of the path, so none of these need exist. In "a/../../b" the
// first ".." cancels "a" and the second has nothing left to cancel, so it stays and gives "../b";
// in the rooted "/../a" it is dropped, as nothing lies above the root.
TEST(ConfigTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},        {"a//b", "a/b"},        {"/a/./b/../c", "/a/c"}, {"../a", "../a"},
               {"/../a", "/a"},  {"a/..", "."},          {"./", "."},             {"a/b/", "a/b"},
               {"//", "/"},      {"a/../../b", "../b"}};
  for (const auto& tc : cases) EXPECT_EQ(internal::CleanPath(tc.in), tc.out) << tc.in;
}

TEST(LoadTest, ClientPlaintextAndTrust) {
  const auto& pki = Certs();
  ClientConfig insecure;
  insecure.Insecure = true;
  auto none = insecure.LoadTLSConfig(Context());
  ASSERT_OK(none);
  // Plaintext is reported as success with a null pointer, so a caller has to test the pointer as
  // well as the result.
  EXPECT_EQ(*none, nullptr);

  // insecure with a CA still gives TLS, verified against the CA.
  insecure.Config.CAFile = pki.Crt("ca");
  auto verified = insecure.LoadTLSConfig(Context());
  ASSERT_OK(verified) << verified.error().Message();
  ASSERT_NE(*verified, nullptr);
  ASSERT_NE((*verified)->RootCAs, nullptr);
  EXPECT_EQ((*verified)->RootCAs->size(), 1u);
  EXPECT_FALSE((*verified)->InsecureSkipVerify);

  ClientConfig defaults;
  defaults.ServerName = "collector.example";
  defaults.InsecureSkipVerify = true;
  auto d = defaults.LoadTLSConfig(Context());
  ASSERT_OK(d);
  EXPECT_EQ((*d)->RootCAs, nullptr);  // the system's CAs
  // With no certificate configured both callbacks stay unset, so testing them tells whether there
  // is an own certificate to offer.
  EXPECT_FALSE((*d)->GetCertificate);
  EXPECT_FALSE((*d)->GetClientCertificate);
  // This ClientConfig was not made by NewDefaultClientConfig, so the 1.2 minimum comes from the
  // loader itself.
  EXPECT_EQ((*d)->MinVersion, 0x0303);
  EXPECT_EQ((*d)->MaxVersion, 0);
  EXPECT_TRUE((*d)->CipherSuites.empty());
  // Unlike the cipher suites, which stay empty, an empty curve setting is expanded into the full
  // list of supported groups.
  EXPECT_FALSE((*d)->CurvePreferences.empty());
  EXPECT_EQ((*d)->ServerName, "collector.example");
  EXPECT_TRUE((*d)->InsecureSkipVerify);

  // The CA as inline PEM, on top of the system's pool.
  ClientConfig pem;
  // Two certificates in one string: the loader has to read every PEM block, not stop after the
  // first.
  pem.Config.CAPem = ReadText(pki.Crt("ca")) + ReadText(pki.Crt("ca2"));
  auto two = pem.LoadTLSConfig(Context());
  ASSERT_OK(two);
  EXPECT_EQ((*two)->RootCAs->size(), 2u);
  EXPECT_NE((*two)->RootCAs->PEM().find("BEGIN CERTIFICATE"), std::string::npos);
  pem.Config.IncludeSystemCACertsPool = true;
  auto with_system = pem.LoadTLSConfig(Context());
  ASSERT_OK(with_system);
  // The size of the system's pool differs between machines, so it is loaded separately and the
  // expected count is worked out as that size plus the two test CAs.
  auto system = SystemCertPool();
  ASSERT_OK(system);
  EXPECT_EQ((*with_system)->RootCAs->size(), (*system)->size() + 2);
}

// These cases call the loader without Validate, so they also show which mistakes the loader
// catches by itself and how each layer adds its prefix to the message.
TEST(LoadTest, Errors) {
  const auto& pki = Certs();
  const std::string missing = pki.Path("missing.crt");
  struct Case {
    std::string name;
    ClientConfig cfg;
    std::string err;
  };
  std::vector<Case> cases;
  {
    ClientConfig c;
    // The double slash is deliberate: the message first quotes the path as configured, then the
    // cleaned path, with a single slash, in the part that begins with "open".
    c.Config.CAFile = pki.dir() + "//missing.crt";
    cases.push_back({"missing CA file", c,
                     "failed to load TLS config: failed to load CA CertPool File: failed to load cert " + pki.dir() +
                         "//missing.crt: open " + missing + ": no such file or directory"});
  }
  {
    ClientConfig c;
    // A key file can be read and holds PEM, but no certificate, so this fails at parsing and not
    // at opening.
    c.Config.CAFile = pki.Key("ca");
    cases.push_back({"CA file without certificates", c,
                     "failed to load TLS config: failed to load CA CertPool File: failed to parse cert"});
  }
  {
    ClientConfig c;
    c.Config.CAPem = "garbage";
    cases.push_back({"bad CA PEM", c, "failed to load TLS config: failed to load CA CertPool PEM: failed to parse cert"});
  }
  {
    ClientConfig c;
    // Neither value is usable. Getting the "not both" message, and not an open or parse error,
    // shows that the conflict is found before either source is read.
    c.Config.CAFile = "a";
    c.Config.CAPem = "b";
    cases.push_back({"both CA sources", c,
                     "failed to load TLS config: failed to load CA CertPool: provide either a CA file or the "
                     "PEM-encoded string, but not both"});
  }
  {
    ClientConfig c;
    c.Config.CertFile = pki.Crt("server");
    cases.push_back({"certificate without key", c,
                     "failed to load TLS config: failed to load TLS cert and key: for auth via TLS, provide both "
                     "certificate and key, or neither"});
  }
  {
    ClientConfig c;
    c.Config.CertFile = missing;
    c.Config.KeyFile = pki.Key("server");
    cases.push_back({"missing certificate file", c,
                     "failed to load TLS config: failed to load TLS cert and key: open " + missing +
                         ": no such file or directory"});
  }
  {
    ClientConfig c;
    c.Config.CertFile = pki.Crt("server");
    // Each file is good by itself; the mismatch shows up only when certificate and key are paired.
    c.Config.KeyFile = pki.Key("client");
    cases.push_back({"key of another certificate", c,
                     "failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key "
                     "PEMs: tls: private key does not match public key"});
  }
  {
    ClientConfig c;
    c.Config.CertPem = "nothing";
    c.Config.KeyPem = ReadText(pki.Key("server"));
    cases.push_back({"certificate PEM without blocks", c,
                     "failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key "
                     "PEMs: tls: failed to find any PEM data in certificate input"});
  }
  {
    ClientConfig c;
    c.Config.CertFile = pki.Crt("server");
    c.Config.KeyFile = pki.Key("server");
    // The key file is valid and matches, yet loading fails: once the TPM is enabled, the key is
    // sought there.
    c.Config.TPMConfig.Enabled = true;
    cases.push_back({"TPM without path", c,
                     "failed to load TLS config: failed to load TLS cert and key: failed to load private key from "
                     "TPM: TPM path is not set"});
    // The list holds its own copy of the config from each push_back, so the same variable can be
    // changed and reused for the next case.
    c.Config.TPMConfig.Path = pki.Path("no-tpm");
    cases.push_back({"TPM that cannot be opened", c,
                     "failed to load TLS config: failed to load TLS cert and key: failed to load private key from "
                     "TPM: failed to open TPM (" + pki.Path("no-tpm") + "): open " + pki.Path("no-tpm") +
                         ": no such file or directory"});
    // The word "simulator" is not treated as a device path, so the message has no "open" part.
    c.Config.TPMConfig.Path = "simulator";
    cases.push_back({"TPM simulator", c,
                     "failed to load TLS config: failed to load TLS cert and key: failed to load private key from "
                     "TPM: failed to open TPM (simulator): no TPM simulator is available"});
  }
  {
    ClientConfig c;
    c.Config.MinVersion = "1.4";
    cases.push_back({"bad version", c,
                     "failed to load TLS config: invalid TLS min_version: unsupported TLS version: \"1.4\""});
  }
  {
    ClientConfig c;
    c.Config.CipherSuites = {"TLS_RSA_WITH_AES_128_CBC_SHA", "nope"};
    cases.push_back({"bad suites", c,
                     "failed to load TLS config: invalid TLS cipher suite: \"TLS_RSA_WITH_AES_128_CBC_SHA\"\ninvalid "
                     "TLS cipher suite: \"nope\""});
  }
  {
    ClientConfig c;
    c.Config.CurvePreferences = {"X448"};
    cases.push_back({"bad curve", c,
                     "failed to load TLS config: invalid curve type: X448. Expected values are [X25519MLKEM768 "
                     "X25519 P256 P384 P521]"});
  }
  for (const auto& tc : cases) {
    auto r = tc.cfg.LoadTLSConfig(Context());
    // Stops the test if loading succeeded, because error() below is meaningful only for a failed
    // result.
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.err) << tc.name;
  }
}

TEST(LoadTest, OwnCertificate) {
  const auto& pki = Certs();
  ClientConfig files;
  files.Config.CertFile = pki.Crt("client");
  files.Config.KeyFile = pki.Key("client");
  files.Config.CipherSuites = {"TLS_RSA_WITH_AES_128_CBC_SHA"};
  // Needed for the suite set above, which would be refused without it.
  files.Config.IncludeInsecureCipherSuites = true;
  files.Config.CurvePreferences = {"P384", "X25519"};
  files.Config.MinVersion = "1.1";
  files.Config.MaxVersion = "1.3";
  auto cfg = files.LoadTLSConfig(Context());
  ASSERT_OK(cfg) << cfg.error().Message();
  ASSERT_TRUE((*cfg)->GetCertificate);
  // The shared loader sets both callbacks whenever a certificate is configured, even for a client.
  ASSERT_TRUE((*cfg)->GetClientCertificate);
  auto cert = (*cfg)->GetClientCertificate();
  ASSERT_OK(cert);
  EXPECT_EQ((*cert)->Chain().size(), 1u);
  EXPECT_EQ((*cert)->CertificatePEM(), ReadText(pki.Crt("client")));
  EXPECT_EQ((*cert)->PrivateKeyPEM(), ReadText(pki.Key("client")));
  EXPECT_EQ((*cfg)->CipherSuites, (std::vector<uint16_t>{0x002F}));
  EXPECT_EQ((*cfg)->CurvePreferences, (std::vector<uint16_t>{24, 29}));
  EXPECT_EQ((*cfg)->MinVersion, 0x0302);
  EXPECT_EQ((*cfg)->MaxVersion, 0x0304);

  // A chain file: every certificate is part of the chain.
  WriteText(pki.Path("chain.crt"), ReadText(pki.Crt("server")) + ReadText(pki.Crt("ca")));
  // The certificate comes from a file and the key from PEM text, as each source is chosen on its
  // own. The server's certificate stands first in the chain file because the key must match the
  // first one.
  ServerConfig chain;
  chain.Config.CertFile = pki.Path("chain.crt");
  chain.Config.KeyPem = ReadText(pki.Key("server"));
  auto server = chain.LoadTLSConfig(Context());
  ASSERT_OK(server) << server.error().Message();
  EXPECT_EQ((*(*server)->GetCertificate())->Chain().size(), 2u);
  // With no ClientCAFile the server does not ask clients for a certificate.
  EXPECT_EQ((*server)->ClientAuth, ClientAuthType::kNoClientCert);
  EXPECT_EQ((*server)->ClientCAs, nullptr);
}

TEST(LoadTest, CertificateReload) {
  const auto& pki = Certs();
  WriteText(pki.Path("reload.crt"), ReadText(pki.Crt("server")));
  WriteText(pki.Path("reload.key"), ReadText(pki.Key("server")));
  Config files;
  files.CertFile = pki.Path("reload.crt");
  files.KeyFile = pki.Path("reload.key");
  files.ReloadInterval = std::chrono::milliseconds(50);
  auto r = internal::CertReloader::New(files);
  ASSERT_OK(r) << r.error().Message();
  auto first = (*r)->GetCertificate();
  ASSERT_OK(first);

  // Not due yet: the same certificate, whatever the files hold now.
  WriteText(pki.Path("reload.crt"), ReadText(pki.Crt("server2")));
  WriteText(pki.Path("reload.key"), ReadText(pki.Key("server2")));
  std::shared_ptr<const Certificate> second;
  second = *(*r)->GetCertificate();
  // On a slow machine the 50 ms may already be over, and the call above then returned the new
  // certificate. The 80 ms sleep is needed only if the old one came back.
  if (second == *first) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    second = *(*r)->GetCertificate();
  }
  EXPECT_NE(second, *first);
  EXPECT_EQ(second->CertificatePEM(), ReadText(pki.Crt("server2")));

  // A broken key at reload time: that call fails, the current certificate stays, later calls
  // try again.
  WriteText(pki.Path("reload.key"), "broken");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  auto failed = (*r)->GetCertificate();
  // A failed reload is returned to the caller as an error; the old certificate is not quietly
  // handed out in that call.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "failed to load TLS cert and key: failed to load TLS cert and key PEMs: tls: failed to find any PEM data "
            "in key input");
  WriteText(pki.Path("reload.key"), ReadText(pki.Key("server2")));
  // No sleep is needed first: server2 is the right answer whether this call reads the repaired
  // files or returns the certificate kept from before.
  auto again = (*r)->GetCertificate();
  ASSERT_OK(again);
  EXPECT_EQ((*again)->CertificatePEM(), ReadText(pki.Crt("server2")));

  // PEM text never reloads.
  Config pem;
  pem.CertPem = ReadText(pki.Crt("server"));
  pem.KeyPem = ReadText(pki.Key("server"));
  // One nanosecond has long passed after the 2 ms sleep below, so only the PEM source can explain
  // why the very same object comes back.
  pem.ReloadInterval = std::chrono::nanoseconds(1);
  auto p = internal::CertReloader::New(pem);
  ASSERT_OK(p);
  auto a = *(*p)->GetCertificate();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(*(*p)->GetCertificate(), a);
}

// Eight threads make twelve rounds each, 96 in all, on one shared configuration. The files do not
// change meanwhile, so every read must succeed and any failure points to the sharing between
// threads.
TEST(LoadTest, ConcurrentHandshakesDuringReloads) {
  const auto& pki = Certs();
  WriteText(pki.Path("busy.crt"), ReadText(pki.Crt("server")));
  WriteText(pki.Path("busy.key"), ReadText(pki.Key("server")));
  ServerConfig s;
  s.Config.CertFile = pki.Path("busy.crt");
  s.Config.KeyFile = pki.Path("busy.key");
  // Short enough that the certificate falls due again while the threads are running.
  s.Config.ReloadInterval = std::chrono::milliseconds(1);
  s.ClientCAFile = pki.Crt("ca");
  s.ReloadClientCAFile = true;
  auto cfg = s.LoadTLSConfig(Context());
  ASSERT_OK(cfg) << cfg.error().Message();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        auto cert = (*cfg)->GetCertificate();
        auto conn = (*cfg)->GetConfigForClient(**cfg);
        // The order matters: ok() is tested before each result is dereferenced. Failures are only
        // counted here and are checked on the main thread after the joins.
        if (!cert.ok() || (*cert)->empty() || !conn.ok() || (*conn)->ClientCAs->size() != 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(LoadTest, ServerClientCAs) {
  const auto& pki = Certs();
  ServerConfig s;
  s.Config.CertFile = pki.Crt("server");
  s.Config.KeyFile = pki.Key("server");
  s.ClientCAFile = pki.Path("missing-clients.crt");
  // The server's own certificate is good, so the error comes from the client-CA step, which does
  // not carry the "failed to load TLS config" prefix.
  auto missing = s.LoadTLSConfig(Context());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed to load client CA CertPool: failed to load CA " +
                                           pki.Path("missing-clients.crt") + ": open " +
                                           pki.Path("missing-clients.crt") + ": no such file or directory");
  s.ClientCAFile = pki.Key("ca");
  EXPECT_EQ(s.LoadTLSConfig(Context()).error().Message(),
            "failed to load client CA CertPool: failed to parse CA " + pki.Key("ca"));

  s.ClientCAFile = pki.Crt("ca");
  auto fixed = s.LoadTLSConfig(Context());
  ASSERT_OK(fixed);
  EXPECT_EQ((*fixed)->ClientAuth, ClientAuthType::kRequireAndVerifyClientCert);
  EXPECT_EQ((*fixed)->ClientCAs->size(), 1u);
  // Without the reload flag the pool is fixed at load time, so no per-connection callback is
  // installed.
  EXPECT_FALSE((*fixed)->GetConfigForClient);
}

TEST(LoadTest, ClientCAReload) {
  const auto& pki = Certs();
  const std::string file = pki.Path("reload-clients.crt");
  WriteText(file, ReadText(pki.Crt("ca")));
  ServerConfig s;
  s.Config.CertFile = pki.Crt("server");
  s.Config.KeyFile = pki.Key("server");
  s.Config.CipherSuites = {"TLS_AES_256_GCM_SHA384"};
  s.Config.CurvePreferences = {"P384"};
  s.ClientCAFile = file;
  s.ReloadClientCAFile = true;
  auto [core, logs] = log::NewObserver();
  auto reloader = internal::ClientCAsReloader::New(s, log::Logger(core));
  ASSERT_OK(reloader);
  auto& r = **reloader;
  // The base for invented times: ReloadIfModified takes the current time as an argument, so the
  // one-second limit can be tested without sleeping.
  const auto t0 = internal::Clock::now();
  auto pool0 = r.Pool();

  // The same bytes written again: no reload.
  WriteText(file, ReadText(pki.Crt("ca")));
  r.ReloadIfModified(t0 + std::chrono::seconds(2));
  // What counts is the content, not the act of writing. This look still uses up the second, which
  // is why the one at 2.5 s comes too early.
  EXPECT_EQ(r.Pool(), pool0);

  // New content, looked at within a second of the last look: not yet.
  WriteText(file, ReadText(pki.Crt("ca2")));
  r.ReloadIfModified(t0 + std::chrono::milliseconds(2500));
  EXPECT_EQ(r.Pool(), pool0);
  // Exactly one second after the look at 2 s, which is already enough.
  r.ReloadIfModified(t0 + std::chrono::seconds(3));
  auto pool1 = r.Pool();
  ASSERT_NE(pool1, pool0);
  // The new pool replaces the old one and is not merged with it: only ca2 is left.
  EXPECT_EQ(pool1->PEM(), ReadText(pki.Crt("ca2")));

  // A file that no longer loads: logged, the pool stays, and it is not read again until it
  // changes.
  WriteText(file, "not a certificate");
  r.ReloadIfModified(t0 + std::chrono::seconds(4));
  EXPECT_EQ(r.Pool(), pool1);
  auto entries = logs->FilterMessage("Failed to reload the client CA file; the previous client CAs stay in use");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ContextMap(),
            (log::Value::Map{{"client_ca_file", file}, {"error", "failed to parse CA " + file}}));
  r.ReloadIfModified(t0 + std::chrono::seconds(5));
  // The broken file is unchanged since the last look, so it is not loaded again and no second
  // entry is logged.
  EXPECT_EQ(logs->Len(), 1u);

  // Deleted: the old pool stays in use.
  std::filesystem::remove(file);
  r.ReloadIfModified(t0 + std::chrono::seconds(6));
  EXPECT_EQ(r.Pool(), pool1);
  // A deleted file counts as a change from the broken one, so it is logged once more.
  EXPECT_EQ(logs->Len(), 2u);

  // The per-connection configuration keeps the restrictions of the configuration in use.
  auto loaded = s.LoadTLSConfig(Context());
  // The first load is stricter than a reload: there are no previous CAs to fall back on, so a
  // missing file makes it fail.
  ASSERT_FALSE(loaded.ok());  // the file is gone
  WriteText(file, ReadText(pki.Crt("ca")));
  loaded = s.LoadTLSConfig(Context());
  ASSERT_OK(loaded) << loaded.error().Message();
  ASSERT_TRUE((*loaded)->GetConfigForClient);
  (*loaded)->NextProtos = {"h2", "http/1.1"};
  // NextProtos was set after loading. It still reaches the result, so the callback builds on the
  // configuration passed to it, not on a copy taken at load time.
  auto conn = (*loaded)->GetConfigForClient(**loaded);
  ASSERT_OK(conn);
  EXPECT_EQ((*conn)->CipherSuites, (std::vector<uint16_t>{0x1302}));
  EXPECT_EQ((*conn)->CurvePreferences, (std::vector<uint16_t>{24}));
  EXPECT_EQ((*conn)->NextProtos, (*loaded)->NextProtos);
  EXPECT_EQ((*conn)->MinVersion, 0x0303);
  EXPECT_TRUE((*conn)->GetCertificate);
  EXPECT_EQ((*conn)->ClientAuth, ClientAuthType::kRequireAndVerifyClientCert);
  EXPECT_EQ((*conn)->ClientCAs->size(), 1u);
  // The per-connection configuration has no callback of its own, so the lookup ends after one
  // step.
  EXPECT_FALSE((*conn)->GetConfigForClient);
}

TEST(LoadTest, IdentifyFile) {
  const auto& pki = Certs();
  auto a = internal::IdentifyFile(pki.Crt("ca"));
  EXPECT_TRUE(a.exists);
  // A different spelling of the same path gives the same identity, so the path text is not part of
  // the comparison.
  EXPECT_EQ(a, internal::IdentifyFile(pki.dir() + "/./" + "ca.crt"));
  EXPECT_NE(a, internal::IdentifyFile(pki.Crt("ca2")));
  auto missing = internal::IdentifyFile(pki.Path("nope"));
  EXPECT_FALSE(missing.exists);
  // A missing file equals a default FileIdentity, so two looks at an absent file compare equal,
  // while its appearance or removal shows as a difference.
  EXPECT_EQ(missing, internal::FileIdentity{});
}

}  // namespace
}  // namespace kes::configtls

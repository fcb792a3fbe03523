// TLS with private keys held in a TPM: the key-file decoder, and handshakes whose signatures a
// software TPM (swtpm, started here on loopback ports) makes, checked by openssl s_client and by
// our own client.
#include "core/config/configtls/tpm_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config/configtls/configtls.h"
#include "core/config/configtls/internal.h"
#include "core/config/configtls/testutil_test.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::configtls {
namespace {

using internal::DecodeTPMKeyFile;
using testing::PKI;
using testing::Process;
using testing::ReadText;
using testing::RunHandshake;
using testing::RunSClient;
using testing::Sh;
using testing::WriteText;

// A key file made by tpm2_encodeobject for an ECDSA P-256 key under the owner hierarchy.
constexpr std::string_view kKeyFile = R"(-----BEGIN TSS2 PRIVATE KEY-----
MIHyBgZngQUKAQOgAwEBAQIEQAAAAQRaAFgAIwALAAQAcgAAABAAGAALAAMAEAAg
xHXRWsTDjJfkQlguX1XzknDViLAYuViCP/NoCxlbN6QAIFuMl0iqDuqKa56B7Kbw
iO06fc6is4UerXyXRK/ytACDBIGAAH4AIP4+nc933YR2i0jNpBnnHPIYYxpdxj0w
xteIVYxxFFSIABDQGqbnWJjjPC6Z8ubEka8RaywUgRcskUGUevJ/s18BXcpNiyEa
Py7cJiYDfj4Nvfxb98tHsemo9dtCt9A70chHPcyLz95YceFvXX7U1bTX42Pk4SVq
p32ETkk=
-----END TSS2 PRIVATE KEY-----
)";

std::string PEM(std::string_view type, const std::string& der) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // which the extra byte makes room for. The 245-byte key needs 4 * 82 + 1 = 329 bytes; the
  // returned count of 328 leaves the NUL out.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  return "-----BEGIN " + std::string(type) + "-----\n" + b64 + "\n-----END " + std::string(type) + "-----\n";
}

std::string DERBody(std::string_view pem) {
  auto blocks = internal::DecodePEMBlocks(pem);
  return blocks.empty() ? "" : blocks.front().der;
}

// Runs without a TPM: the good key, then the same key without its optional [0] element, then
// broken inputs that must fail with an exact message.
TEST(TPMKeyFileTest, Decodes) {
  auto key = DecodeTPMKeyFile(std::string("text before the block\n") + std::string(kKeyFile));
  ASSERT_OK(key);
  EXPECT_EQ(key->type, "2.23.133.10.1.3");
  EXPECT_TRUE(key->empty_auth);
  EXPECT_FALSE(key->has_policy);
  EXPECT_FALSE(key->has_secret);
  EXPECT_EQ(key->parent, 0x40000001u);
  // Both areas keep their two-byte size prefix: 0x0058 = 88 bytes plus the prefix make 90, and
  // 0x007e = 126 plus the prefix make 128.
  EXPECT_EQ(key->public_area.size(), 90u);
  EXPECT_EQ(key->private_area.size(), 128u);

  const std::string der = DERBody(kKeyFile);
  // The edits below rely on this layout: 3 bytes of outer header, the OID at 3 to 10, the [0]
  // element at 11 to 15, the parent INTEGER at 16 to 21 with its value from 18. Another key file
  // could need other offsets.
  ASSERT_EQ(der.size(), 245u);
  std::string no_empty_auth = der;  // the [0] element taken out, the outer length fixed up
  no_empty_auth.erase(11, 5);
  // Byte 2 holds the outer length, after the long-form marker 0x81. The new length of 237 still
  // needs that form, so the header stays three bytes long.
  no_empty_auth[2] = static_cast<char>(242 - 5);
  auto without = DecodeTPMKeyFile(PEM("TSS2 PRIVATE KEY", no_empty_auth));
  ASSERT_OK(without);
  EXPECT_FALSE(without->empty_auth);
  EXPECT_EQ(without->parent, 0x40000001u);

  struct Case {
    std::string name;
    std::string pem;
    std::string error;
  };
  std::string bad_parent = der;
  bad_parent[18] = static_cast<char>(0xc0);  // negative
  // The truncated body has 200 bytes, while its header announces 242 after the first three. "No
  // type" holds INTEGER 1 where the OID belongs. "No private part" has a length of 0x70 = 112:
  // type, [0] element, parent and public area take 8 + 5 + 6 + 92 = 111, which leaves just the
  // private part's tag byte.
  const std::vector<Case> cases = {
      {"no PEM block", "not a key", "not a TPM 2.0 key file: no \"TSS2 PRIVATE KEY\" PEM block"},
      {"another key type", PEM("PRIVATE KEY", der), "not a TPM 2.0 key file: no \"TSS2 PRIVATE KEY\" PEM block"},
      {"truncated", PEM("TSS2 PRIVATE KEY", der.substr(0, 200)), "malformed TPM 2.0 key file: not one DER SEQUENCE"},
      {"trailing bytes", PEM("TSS2 PRIVATE KEY", der + "x"), "malformed TPM 2.0 key file: not one DER SEQUENCE"},
      {"no type", PEM("TSS2 PRIVATE KEY", std::string("\x30\x03\x02\x01\x01", 5)),
       "malformed TPM 2.0 key file: no key type"},
      {"negative parent", PEM("TSS2 PRIVATE KEY", bad_parent), "malformed TPM 2.0 key file: bad parent"},
      {"no private part", PEM("TSS2 PRIVATE KEY", "\x30\x81\x70" + der.substr(3, 0x70)),
       "malformed TPM 2.0 key file: no private part"},
  };
  for (const auto& tc : cases) {
    auto r = DecodeTPMKeyFile(tc.pem);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.error) << tc.name;
  }
}

// A software TPM on loopback ports with the keys of the tests, made with tpm2-tools under an owner
// hierarchy that has a password, and certificates for them from the test CA.
bool BindsLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The range check comes first because the caller passes a port plus one: the cast would turn
  // 65536 into 0, and binding port 0 succeeds on whatever port is free.
  bool ok = port < 65536 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Owns the swtpm process, the PKI directory that holds its state, and the key and certificate
// files. Start has to run first: until then the connection string is empty and no key file exists.
// The tools and the tests use the same string, so they reach the same TPM.
class SoftwareTPM {
 public:
  static constexpr std::string_view kOwnerAuth = "owner-secret";
  static constexpr std::string_view kKeyAuth = "key-secret";
  static constexpr const char* kPersistentParent = "0x81000001";

  // Starts swtpm and makes the keys (a fatal failure of the test suite when that fails).
  void Start() {
    // The swtpm interface talks to the control channel on the port after the TPM's.
    int ports[2] = {0, 0};
    // Each round holds one port with a listener while the next number is tried: with 40000 held,
    // 40001 must be free too. The listener goes out of scope at the end of the round, before swtpm
    // is started on that number.
    for (int i = 0; i < 50 && ports[0] == 0; ++i) {
      testing::Listener a;
      if (BindsLoopback(a.port() + 1)) ports[0] = a.port();
    }
    ASSERT_NE(ports[0], 0) << "no two free ports in a row";
    ports[1] = ports[0] + 1;
    tcti_ = "swtpm:host=127.0.0.1,port=" + std::to_string(ports[0]);
    const std::string state = pki_.Path("tpm-state");
    std::filesystem::create_directories(state);
    swtpm_ = std::make_unique<Process>(std::vector<std::string>{
        "swtpm", "socket", "--tpm2", "--server", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(ports[0]),
        "--ctrl", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(ports[1]), "--flags",
        "not-need-init,startup-clear", "--tpmstate", "dir=" + state});
    bool up = false;
    // Waits for about 100 * 50 ms = 5 seconds at most. The trial connection is closed at once, as
    // the tools below make their own.
    for (int i = 0; i < 100 && !up; ++i) {
      int fd = testing::Dial(ports[0]);
      up = fd >= 0;
      if (up) {
        close(fd);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(up) << "swtpm did not start";
    Tool("tpm2_changeauth -c owner " + std::string(kOwnerAuth));
    // A primary key is derived from the hierarchy's seed and the template. The keys made under it
    // name only the owner hierarchy as parent, so the loader must recreate this very primary; with
    // a different template here it would get another key, which could not unwrap them. The context
    // file lets later tools use the primary after Tool has flushed it.
    Tool("tpm2_createprimary -C o -P " + std::string(kOwnerAuth) +
         " -G ecc256:aes128cfb -g sha256 -c primary.ctx "
         "-a 'restricted|decrypt|fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda'");
    MakeKey("ec256", "ecc256:ecdsa", std::string(kKeyAuth), "tpm-server");
    MakeKey("ec384", "ecc384", "", "tpm-server-384");
    MakeKey("rsa", "rsa2048", "", "tpm-rsa");
    // A key under a persistent copy of the primary key.
    Tool("tpm2_evictcontrol -C o -P " + std::string(kOwnerAuth) + " -c primary.ctx " + kPersistentParent);
    // Must follow the evictcontrol step, which creates the handle. The key file then names
    // 0x81000001 as parent, so no primary is recreated.
    MakeKey("ec256-persistent", "ecc256", "", "tpm-persistent", "", kPersistentParent);
    MakeKey("rsa-sign-only", "rsa2048:rsassa", "", "tpm-rsa-sign-only",
            " -a 'sign|fixedtpm|fixedparent|sensitivedataorigin|userwithauth'");
  }

  const PKI& pki() const { return pki_; }
  const std::string& tcti() const { return tcti_; }
  std::string Crt(const std::string& name) const { return pki_.Path(name + ".tpm.crt"); }
  std::string Key(const std::string& name) const { return pki_.Path(name + ".tss"); }

  // The TLS settings of a TPM key.
  Config TLS(const std::string& name, std::string_view auth) const {
    Config c;
    c.CertFile = Crt(name);
    c.KeyFile = Key(name);
    c.TPMConfig.Enabled = true;
    c.TPMConfig.Path = tcti_;
    c.TPMConfig.OwnerAuth = std::string(kOwnerAuth);
    c.TPMConfig.Auth = std::string(auth);
    return c;
  }

 private:
  // Runs a tool, then frees the objects and sessions it left in the TPM (without a resource
  // manager they stay, and a software TPM holds only three of each).
  void Tool(const std::string& cmd) {
    // The tool's status is saved before the flush loop and returned at the end; otherwise the last
    // flush would decide the result. A failed assertion returns only from Tool, so Start goes on
    // with its next step and SetUpTestSuite notices the failure afterwards.
    ASSERT_EQ(Sh("cd " + pki_.dir() + " && export TPM2TOOLS_TCTI='" + tcti_ + "' && " + cmd +
                 " >>tpm-tools.log 2>&1; rc=$?; for f in -t -l -s; do tpm2_flushcontext $f >>tpm-tools.log 2>&1; done; exit $rc"),
              0)
        << cmd << "\n"
        << ReadText(pki_.Path("tpm-tools.log"));
  }

  // A key made in the TPM under the primary key, its key file, and a certificate of the test CA
  // for its public half (valid for localhost and 127.0.0.1, for servers and clients).
  void MakeKey(const std::string& name, const std::string& alg, const std::string& auth, const std::string& cn,
               const std::string& attributes = "", const std::string& parent = "primary.ctx") {
    // The password-protected key is exempt from dictionary-attack lockout, which the wrong
    // passwords of the tests would otherwise trigger.
    const std::string pw =
        (auth.empty() ? "" : " -p " + auth + " -a 'sign|fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda'") +
        attributes;
    Tool("tpm2_create -C " + parent + " -G " + alg + pw + " -u " + name + ".pub -r " + name + ".priv -f pem -o " + name +
         ".pubkey.pem");
    // The bare -p has no value: it marks the key as one that needs a password, and the password
    // itself is not passed.
    Tool("tpm2_encodeobject -C " + parent + " -u " + name + ".pub -r " + name + ".priv" + (auth.empty() ? "" : " -p") +
         " -o " + name + ".tss");
    WriteText(pki_.Path(name + ".tpm.ext"),
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n");
    // A certificate request is signed with its own key, so openssl makes it with a throwaway
    // software key, and -force_pubkey then puts the TPM key's public half into the certificate.
    // The serial is raised before use: ec256 gets 501 and rsa-sign-only, the fifth key, 505.
    ASSERT_EQ(Sh("cd " + pki_.dir() + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 name + ".throwaway.key -out " + name + ".tpm.csr -subj '/CN=" + cn +
                 "' >/dev/null 2>&1 && openssl x509 -req -in " + name + ".tpm.csr -CA ca.crt -CAkey ca.key " +
                 "-force_pubkey " + name + ".pubkey.pem -set_serial " + std::to_string(++serial_) +
                 " -days 2 -out " + name + ".tpm.crt -extfile " + name + ".tpm.ext >/dev/null 2>&1"),
              0);
  }

  PKI pki_;
  std::string tcti_;
  std::unique_ptr<Process> swtpm_;
  int serial_ = 500;
};

// The tests share one software TPM, so they must leave its keys and files as Start made them.
// missing_ holds the reason why the TPM cannot be used and stays empty when setup succeeds.
class TPMTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first missing tool ends the setup before tpm_ is created. The pointer stays null, and
    // the delete in the teardown then does nothing.
    for (const char* tool : {"swtpm", "tpm2_createprimary", "tpm2_encodeobject", "openssl"}) {
      if (!kes::testing::FindProgram(tool).empty()) continue;
      missing_ = std::string(tool) + " is not installed";
      return;
    }
    tpm_ = new SoftwareTPM();
    tpm_->Start();
    // Start returns nothing, so its failed assertions can be seen only through this check.
    if (::testing::Test::HasFatalFailure()) missing_ = "the software TPM could not be set up";
  }
  static void TearDownTestSuite() {
    delete tpm_;
    tpm_ = nullptr;
  }
  void SetUp() override {
    KES_REQUIRE_PEER_IF(missing_.empty(), missing_);
  }

  static SoftwareTPM* tpm_;
  static std::string missing_;
};

SoftwareTPM* TPMTest::tpm_ = nullptr;
std::string TPMTest::missing_;

TEST_F(TPMTest, OpenSSLClientVerifiesTheTPMSignedHandshake) {
  struct Case {
    std::string name;
    std::string key;
    std::string_view auth;
    std::vector<std::string> args;
    std::string cn;
    std::string signature;  // as s_client names the server's signature: "<type>/<digest>"
  };
  // TLS 1.3 ties the digest to the curve, P-256 to SHA-256 and P-384 to SHA-384, so the crossed
  // pairs need TLS 1.2, where -sigalgs selects them. PKCS #1 v1.5 handshake signatures also end
  // with TLS 1.2. One RSA key serves both paddings.
  const std::vector<Case> cases = {
      {"TLS 1.3, P-256", "ec256", SoftwareTPM::kKeyAuth, {}, "tpm-server", "ECDSA/SHA256"},
      {"TLS 1.2, P-256", "ec256", SoftwareTPM::kKeyAuth, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "tpm-server", "ECDSA/SHA256"},
      // A SHA-384 digest signed by a P-256 key whose TPM scheme is fixed to SHA-256.
      {"TLS 1.2, P-256 signing SHA-384", "ec256", SoftwareTPM::kKeyAuth, {"-tls1_2", "-sigalgs", "ECDSA+SHA384"},
       "tpm-server", "ECDSA/SHA384"},
      {"TLS 1.3, P-384", "ec384", "", {}, "tpm-server-384", "ECDSA/SHA384"},
      {"TLS 1.2, P-384 signing SHA-256", "ec384", "", {"-tls1_2", "-sigalgs", "ECDSA+SHA256"}, "tpm-server-384",
       "ECDSA/SHA256"},
      {"TLS 1.3, P-256 under a persistent parent", "ec256-persistent", "", {}, "tpm-persistent", "ECDSA/SHA256"},
      {"TLS 1.3, RSA-PSS", "rsa", "", {}, "tpm-rsa", "RSA-PSS/SHA256"},
      {"TLS 1.2, RSA PKCS #1 v1.5", "rsa", "", {"-tls1_2", "-sigalgs", "RSA+SHA256"}, "tpm-rsa", "RSA/SHA256"},
      {"TLS 1.2, RSA-PSS", "rsa", "", {"-tls1_2", "-sigalgs", "RSA-PSS+SHA384"}, "tpm-rsa", "RSA-PSS/SHA384"},
  };
  auto persistent = DecodeTPMKeyFile(ReadText(tpm_->Key("ec256-persistent")));
  ASSERT_OK(persistent);
  EXPECT_EQ(persistent->parent, 0x81000001u);
  for (const auto& tc : cases) {
    ServerConfig s;
    s.Config = tpm_->TLS(tc.key, tc.auth);
    // Configuration and context live for one round, so the TPM key can be released between cases;
    // nine keys would not fit into three object slots.
    auto scfg = s.LoadTLSConfig(Context());
    ASSERT_OK(scfg) << tc.name;
    auto sctx = NewServerSSLContext(*scfg);
    ASSERT_OK(sctx) << tc.name;
    std::vector<std::string> args = {"-CAfile", tpm_->pki().Crt("ca"), "-servername", "localhost",
                                     "-verify_hostname", "localhost"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    testing::PeerRun run = RunSClient(sctx->get(), args);
    EXPECT_TRUE(run.server.ok) << tc.name << "\n" << run.server.error << "\n" << run.output;
    EXPECT_EQ(run.exit_code, 0) << tc.name << "\n" << run.output;
    EXPECT_NE(run.output.find("Verify return code: 0 (ok)"), std::string::npos) << tc.name << "\n" << run.output;
    EXPECT_NE(run.output.find("CN = " + tc.cn), std::string::npos) << tc.name << "\n" << run.output;
    // "RSA/SHA256" splits at 3 into "RSA" and "SHA256". The line break in the searched text
    // matters: without it "RSA" would also match a line that says "RSA-PSS".
    const auto slash = tc.signature.find('/');
    EXPECT_NE(run.output.find("Peer signature type: " + tc.signature.substr(0, slash) + "\n"), std::string::npos)
        << tc.name << "\n" << run.output;
    EXPECT_NE(run.output.find("Peer signing digest: " + tc.signature.substr(slash + 1) + "\n"), std::string::npos)
        << tc.name << "\n" << run.output;
  }
}

// Our own server and client contexts for two settings, and handshakes between them.
struct OwnPeers {
  // The members are set only after every step has succeeded. A failed assertion returns from Load
  // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise they would go on to Run with
  // null contexts.
  void Load(const ServerConfig& s, const ClientConfig& c) {
    auto scfg = s.LoadTLSConfig(Context());
    ASSERT_OK(scfg);
    auto ccfg = c.LoadTLSConfig(Context());
    ASSERT_OK(ccfg);
    auto sctx = NewServerSSLContext(*scfg);
    ASSERT_OK(sctx);
    auto cctx = NewClientSSLContext(*ccfg);
    ASSERT_OK(cctx);
    client_cfg = std::move(*ccfg);
    server = std::move(*sctx);
    client = std::move(*cctx);
  }
  testing::Handshake Run() const { return RunHandshake(server.get(), client.get(), "localhost", client_cfg.get()); }

  std::shared_ptr<TLSConfig> client_cfg;
  SSLCtxPtr server;
  SSLCtxPtr client;
};

TEST_F(TPMTest, TPMKeysOnBothSidesOfOurOwnHandshake) {
  // Server and client each sign with their own key in the one TPM, in parallel.
  ServerConfig s;
  s.Config = tpm_->TLS("ec256", SoftwareTPM::kKeyAuth);
  // Makes the server check the client's certificate against the test CA, so the client has to sign
  // with its TPM key too.
  s.ClientCAFile = tpm_->pki().Crt("ca");
  ClientConfig c;
  c.Config = tpm_->TLS("ec384", "");
  c.Config.CAFile = tpm_->pki().Crt("ca");
  OwnPeers peers;
  ASSERT_NO_FATAL_FAILURE(peers.Load(s, c));
  for (int i = 0; i < 3; ++i) {
    testing::Handshake h = peers.Run();
    ASSERT_TRUE(h.server.ok) << h.server.error;
    ASSERT_TRUE(h.client.ok) << h.client.error;
    EXPECT_EQ(h.client.peer_cn, "tpm-server");
    EXPECT_EQ(h.server.peer_cn, "tpm-server-384");
  }
}

TEST_F(TPMTest, ReloadLoadsTheNewTPMKey) {
  const std::string cert = tpm_->pki().Path("reload.tpm.crt");
  const std::string key = tpm_->pki().Path("reload.tss");
  // Works on copies, because the test overwrites these files and other tests read the originals.
  WriteText(cert, ReadText(tpm_->Crt("ec384")));
  WriteText(key, ReadText(tpm_->Key("ec384")));
  ServerConfig s;
  s.Config = tpm_->TLS("ec384", "");
  s.Config.CertFile = cert;
  s.Config.KeyFile = key;
  // Shorter than the sleeps of 5 and 2 ms below, so a reload is due again by the handshake that
  // follows each of them.
  s.Config.ReloadInterval = std::chrono::milliseconds(1);
  ClientConfig c;
  c.Config.CAFile = tpm_->pki().Crt("ca");
  OwnPeers peers;
  ASSERT_NO_FATAL_FAILURE(peers.Load(s, c));
  testing::Handshake h = peers.Run();
  ASSERT_TRUE(h.client.ok) << h.client.error;
  EXPECT_EQ(h.client.peer_cn, "tpm-server-384");

  // The other key needs its password, which the settings do not have: the reload fails, and so
  // does the handshake that asked for it. With the files put back the next reload succeeds.
  WriteText(cert, ReadText(tpm_->Crt("ec256")));
  WriteText(key, ReadText(tpm_->Key("ec256")));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h = peers.Run();
  EXPECT_FALSE(h.server.ok);
  WriteText(cert, ReadText(tpm_->Crt("ec384")));
  WriteText(key, ReadText(tpm_->Key("ec384")));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Five rounds exceed the three object slots of the software TPM, so reloads that left their old
  // keys loaded would run out of slots before the end.
  for (int i = 0; i < 5; ++i) {  // each one reloads: the old key's slot is freed every time
    h = peers.Run();
    ASSERT_TRUE(h.client.ok) << i << ": " << h.client.error << " / " << h.server.error;
    EXPECT_EQ(h.client.peer_cn, "tpm-server-384");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(TPMTest, LoadErrors) {
  const std::string prefix = "failed to load TLS config: failed to load TLS cert and key: failed to load private key "
                             "from TPM: ";
  struct Case {
    std::string name;
    Config config;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  std::vector<Case> cases;
  // Each edit starts from fresh, working ec256 settings, so a case breaks only what its edit
  // changes and cannot affect the next one.
  auto add = [&](std::string name, std::function<void(Config&)> edit, std::string error) {
    Config c = tpm_->TLS("ec256", SoftwareTPM::kKeyAuth);
    edit(c);
    cases.push_back({std::move(name), std::move(c), prefix + error});
  };
  add("software key", [&](Config& c) { c.KeyFile = tpm_->pki().Key("server"); },
      "failed to load TPM key: not a TPM 2.0 key file: no \"TSS2 PRIVATE KEY\" PEM block");
  add("wrong owner password", [](Config& c) { c.TPMConfig.OwnerAuth = std::string("wrong"); },
      "failed to load TPM signer: creating the parent key: ...");
  // The password is tried with a signature during the load, so a wrong one is reported here and
  // not at the first handshake.
  add("wrong key password", [](Config& c) { c.TPMConfig.Auth = std::string("wrong"); },
      "failed to load TPM signer: the TPM refused to sign with the key: ...");
  add("owner password too long", [](Config& c) { c.TPMConfig.OwnerAuth = std::string(65, 'x'); },
      "failed to load TPM signer: owner_auth is longer than 64 bytes");
  // Certificate and key change together, so the pair matches and the refusal concerns the key's
  // attributes.
  add("RSA key that may only sign", [&](Config& c) {
        c.KeyFile = tpm_->Key("rsa-sign-only");
        c.CertFile = tpm_->Crt("rsa-sign-only");
      }, "failed to load TPM signer: TPM RSA keys must allow decryption and have no scheme of their own (TLS signs "
         "through the raw RSA operation)");
  add("certificate text without PEM", [](Config& c) {
        c.CertFile.clear();
        c.CertPem = std::string("no certificate here");
      }, "failed to parse certificate: no PEM data in the certificate input");
  add("interface that runs a command", [](Config& c) { c.TPMConfig.Path = "cmd:swtpm"; },
      "failed to open TPM (cmd:swtpm): unsupported TPM interface \"cmd\" (want a device path, \"device:\", "
      "\"swtpm:\" or \"mssim:\")");
  add("nothing listening", [](Config& c) { c.TPMConfig.Path = "swtpm:host=127.0.0.1,port=1"; },
      "failed to open TPM (swtpm:host=127.0.0.1,port=1): ...");
  for (const auto& tc : cases) {
    ServerConfig s;
    s.Config = tc.config;
    auto r = s.LoadTLSConfig(Context());
    ASSERT_FALSE(r.ok()) << tc.name;
    const std::string got = r.error().Message();
    // The dots stand for a reason whose wording is not fixed. The comparison drops them but the
    // size check counts them: a start of 60 characters gives an expected size of 63, so the
    // message needs at least 64 and cannot stop right after the start.
    if (tc.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(tc.error.substr(0, tc.error.size() - 3))) << tc.name << "\n" << got;
      EXPECT_GT(got.size(), tc.error.size()) << tc.name << "\n" << got;
    } else {
      EXPECT_EQ(got, tc.error) << tc.name;
    }
    // The secrets never appear in an error.
    EXPECT_EQ(got.find(SoftwareTPM::kOwnerAuth), std::string::npos) << tc.name;
    EXPECT_EQ(got.find(SoftwareTPM::kKeyAuth), std::string::npos) << tc.name;
  }
}

}  // namespace
}  // namespace kes::configtls

/*
 * Checks the gRPC settings at three depths: decoding and validating configuration structs,
 * building channels and servers from them, and sending real trace exports between the two inside
 * one process. StartServer builds a server on a free loopback port, registers a Recorder and
 * starts it; PlainClient or TLSClient then derives a client configuration from the address it got,
 * and Send opens a channel and makes one call. The Recorder keeps what each handled call carried,
 * so a test compares what the client was told to send with what arrived, and an unchanged Recorder
 * shows that a call was refused before the service. The extension classes stand between the two
 * ends as authenticators, credentials and middlewares, looked up by ID in an Extensions map.
 * Registration has to come before Start, and the address is known only after it.
 */
#include "core/config/configgrpc/configgrpc.h"

#include <arpa/inet.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/client/client.h"
#include "core/client/lower.h"
#include "core/config/configgrpc/internal.h"
#include "core/config/configtls/testutil_test.h"
#include "core/confmap/confmap.h"
#include "core/telemetryapi/inmemory.h"
#include "core/internal/telemetrysdk/sdktrace/propagation.h"
#include "core/pdata/kesgrpc/signal_services.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/ptrace/ptraceotlp/grpc.h"
#include "tools/testmain/status_matchers.h"
#include "tools/testmain/peer.h"

namespace kes::configgrpc {
namespace {

using namespace std::chrono_literals;
using pdata::kesgrpc::StatusError;

// The text has to be valid YAML: a parse failure is only recorded as a test failure, and the
// result is dereferenced right after.
confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v) << text;
  return confmap::Conf::NewFromStringMap(*v);
}

// Every call makes a new context, so the 30 seconds count from that call and two steps of one test
// never share a deadline. It keeps a hanging call from blocking the test run.
Context Bounded() { return WithTimeout(Context::Background(), 30s).first; }

// Gives "" when there is no error, which lets the table tests use one string column for both
// outcomes: empty for valid, the exact message otherwise.
std::string ErrText(const Error& e) { return e ? e.Message() : ""; }

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(ClientConfigTest, DefaultsAndEncoding) {
  // TLS is on by default (Insecure is false), so a test that wants plaintext has to set Insecure
  // itself.
  ClientConfig cfg = NewDefaultClientConfig();
  ASSERT_TRUE(cfg.Keepalive.HasValue());
  EXPECT_EQ(cfg.Keepalive.Get()->Time, 10s);
  EXPECT_EQ(cfg.Keepalive.Get()->Timeout, 10s);
  EXPECT_FALSE(cfg.Keepalive.Get()->PermitWithoutStream);
  EXPECT_EQ(cfg.BalancerName, "round_robin");
  EXPECT_FALSE(cfg.TLS.Insecure);

  // Empty values are left out, except balancer_name and the keepalive durations.
  auto enc = confmap::Encode(cfg);
  ASSERT_OK(enc) << ErrText(enc.error());
  const confmap::Map& m = enc->AsMap();
  EXPECT_TRUE(m.contains("balancer_name"));
  EXPECT_FALSE(m.contains("endpoint"));
  EXPECT_FALSE(m.contains("headers"));
  ASSERT_TRUE(m.contains("keepalive"));
  EXPECT_TRUE(m.at("keepalive").AsMap().contains("time"));
  // Both keepalive fields go through the same Visit, but only permit_without_stream has kOmitEmpty
  // there; being false it disappears, while the durations are written whatever their value.
  EXPECT_FALSE(m.at("keepalive").AsMap().contains("permit_without_stream"));

  // An empty balancer_name is written too. Leaving it out would make a decode over the defaults
  // bring "round_robin" back in place of the empty choice.
  cfg.BalancerName.clear();
  enc = confmap::Encode(cfg);
  ASSERT_OK(enc);
  EXPECT_TRUE(enc->AsMap().contains("balancer_name"));
}

TEST(ClientConfigTest, Decode) {
  // Decoding goes into a struct that already holds the defaults, and only keys present in the text
  // overwrite them. Here keepalive names time and permit_without_stream, so Time becomes one
  // minute and Timeout stays at 10 seconds.
  ClientConfig cfg = NewDefaultClientConfig();
  ASSERT_FALSE(C(R"(
endpoint: "collector:4317"
compression: gzip
tls: {insecure: true}
keepalive: {time: 1m, permit_without_stream: true}
read_buffer_size: 1024
wait_for_ready: true
headers: {X-Tenant: a}
user_agent: ua
balancer_name: pick_first
authority: other
auth: {authenticator: oauth2client}
middlewares: [{id: mw}]
)")
                   .Unmarshal(cfg));
  EXPECT_EQ(cfg.Endpoint, "collector:4317");
  EXPECT_EQ(cfg.Compression, configcompression::TypeGzip);
  EXPECT_TRUE(cfg.TLS.Insecure);
  EXPECT_EQ(cfg.Keepalive.Get()->Time, 1min);
  EXPECT_EQ(cfg.Keepalive.Get()->Timeout, 10s);  // the default stays
  EXPECT_TRUE(cfg.Keepalive.Get()->PermitWithoutStream);
  EXPECT_EQ(cfg.ReadBufferSize, 1024);
  EXPECT_TRUE(cfg.WaitForReady);
  ASSERT_EQ(cfg.Headers.size(), 1u);
  // The decoded name keeps its configured spelling; it is lowered only when the header is added to
  // a call, which the round trips check by looking up "x-tenant".
  EXPECT_EQ(cfg.Headers[0].Name, "X-Tenant");
  EXPECT_EQ(cfg.UserAgent, "ua");
  EXPECT_EQ(cfg.BalancerName, "pick_first");
  EXPECT_EQ(cfg.Authority, "other");
  ASSERT_TRUE(cfg.Auth.HasValue());
  EXPECT_EQ(cfg.Auth.Get()->AuthenticatorID.String(), "oauth2client");
  ASSERT_EQ(cfg.Middlewares.size(), 1u);
  // The authenticator and the middleware named above exist nowhere in this test, and validation
  // still passes: IDs are resolved when the channel is built.
  EXPECT_OK(confmap::Validate(cfg));

  // An unknown key fails the decode instead of being ignored, and the message has to name it so
  // that a typing error in a configuration can be found.
  ClientConfig bad = NewDefaultClientConfig();
  Error err = C("endpoint: x:1\nnope: 1").Unmarshal(bad);
  EXPECT_NE(ErrText(err).find("nope"), std::string::npos) << ErrText(err);
}

TEST(ClientConfigTest, SanitizedEndpointAndDialTarget) {
  struct Case {
    std::string endpoint, sanitized, target;
  };
  for (const Case& c : std::vector<Case>{
           {"collector:4317", "collector:4317", "collector:4317"},
           {"http://collector:4317", "collector:4317", "collector:4317"},
           {"https://collector:4317", "collector:4317", "collector:4317"},
           {"dns:///collector:4317", "collector:4317", "dns:///collector:4317"},
           {"dns://8.8.8.8/collector:4317", "collector:4317", "dns://8.8.8.8/collector:4317"},
           {"dns://collector:4317", "", "dns://collector:4317"},
           {"unix:///tmp/kes.sock", "tmp/kes.sock", "unix:///tmp/kes.sock"},
           {"1dns://x/y:1", "1dns://x/y:1", "1dns://x/y:1"},  // not a URL
           {"", "", ""},
       }) {
    // A zero ClientConfig is enough, since both methods depend on Endpoint alone.
    ClientConfig cfg;
    cfg.Endpoint = c.endpoint;
    EXPECT_EQ(cfg.SanitizedEndpoint(), c.sanitized) << c.endpoint;
    EXPECT_EQ(cfg.GRPCDialTarget(), c.target) << c.endpoint;
  }
}

// Every case changes a default configuration in one respect and compares the whole message, so
// rewording an error breaks this table. Some cases record leniency to keep: an unknown balancer is
// accepted behind a Unix socket endpoint, zlib is refused only when the channel is built, and
// negative buffer sizes pass because buffers are applied only above 0.
TEST(ClientConfigTest, Validate) {
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> change;
    std::string err;  // empty: valid
  };
  std::vector<Case> cases = {
      {"defaults", [](ClientConfig&) {}, ""},
      {"host and port", [](ClientConfig& c) { c.Endpoint = "localhost:4317"; }, ""},
      {"ipv6", [](ClientConfig& c) { c.Endpoint = "[::1]:4317"; }, ""},
      {"no port", [](ClientConfig& c) { c.Endpoint = "localhost"; }, "address localhost: missing port in address"},
      {"too many colons", [](ClientConfig& c) { c.Endpoint = "::1:4317"; },
       "address ::1:4317: too many colons in address"},
      {"missing bracket", [](ClientConfig& c) { c.Endpoint = "[::1:4317"; },
       "address [::1:4317: missing ']' in address"},
      {"named port", [](ClientConfig& c) { c.Endpoint = "localhost:otlp"; }, "invalid port \"otlp\""},
      {"empty port", [](ClientConfig& c) { c.Endpoint = "localhost:"; }, "invalid port \"\""},
      {"https", [](ClientConfig& c) { c.Endpoint = "https://localhost:4317"; }, ""},
      {"https without port", [](ClientConfig& c) { c.Endpoint = "https://localhost"; },
       "address localhost: missing port in address"},
      {"resolver", [](ClientConfig& c) { c.Endpoint = "dns:///collector:4317"; }, ""},
      {"resolver without path", [](ClientConfig& c) { c.Endpoint = "dns://collector:4317"; }, ""},
      {"unix empty", [](ClientConfig& c) { c.Endpoint = "unix://"; }, "unix socket path cannot be empty"},
      {"unix with unknown balancer",
       [](ClientConfig& c) {
         c.Endpoint = "unix:///tmp/x.sock";
         // This name is refused on a TCP endpoint a few cases below; here it has to pass, so the
         // Unix socket endpoint is settled before the balancer is looked at.
         c.BalancerName = "nope";
       },
       ""},
      {"pick_first", [](ClientConfig& c) { c.BalancerName = "pick_first"; }, ""},
      {"empty balancer", [](ClientConfig& c) { c.BalancerName = ""; }, ""},
      {"unknown balancer", [](ClientConfig& c) { c.BalancerName = "nope"; }, "invalid balancer_name: nope"},
      {"zlib passes validation", [](ClientConfig& c) { c.Compression = configcompression::TypeZlib; }, ""},
      {"negative buffers pass", [](ClientConfig& c) { c.ReadBufferSize = c.WriteBufferSize = -1; }, ""},
      {"zstd", [](ClientConfig& c) { c.Compression = configcompression::TypeZstd; },
       "compression type \"zstd\" is not supported by the gRPC transport: use \"gzip\" or no compression"},
      {"tls 1.3 only", [](ClientConfig& c) { c.TLS.Config.MinVersion = "1.3"; },
       "TLS min_version \"1.3\" is not supported by the gRPC transport: it negotiates TLS 1.2 and 1.3"},
      {"tls max 1.1", [](ClientConfig& c) { c.TLS.Config.MaxVersion = "1.1"; },
       "TLS max_version \"1.1\" is not supported by the gRPC transport: it negotiates TLS 1.2 and 1.3"},
      {"tls min 1.0", [](ClientConfig& c) { c.TLS.Config.MinVersion = "1.0"; }, ""},
      {"cipher suites", [](ClientConfig& c) { c.TLS.Config.CipherSuites = {"TLS_AES_128_GCM_SHA256"}; },
       "TLS cipher_suites are not supported by the gRPC transport: it uses its own suites"},
      {"curves", [](ClientConfig& c) { c.TLS.Config.CurvePreferences = {"P256"}; },
       "TLS curve_preferences are not supported by the gRPC transport: it uses its own groups"},
      {"TPM key", [](ClientConfig& c) { c.TLS.Config.TPMConfig.Enabled = true; },
       "TLS keys held in a TPM are not supported by the gRPC transport: it takes the private key as PEM"},
  };
  for (const Case& c : cases) {
    // A new configuration per case keeps one change from reaching the next case.
    ClientConfig cfg = NewDefaultClientConfig();
    c.change(cfg);
    EXPECT_EQ(ErrText(cfg.Validate()), c.err) << c.name;
  }
}

TEST(ClientConfigTest, CompressionNameAndServiceConfig) {
  EXPECT_EQ(*internal::GetGRPCCompressionName(configcompression::TypeGzip), "gzip");
  // Types without a gRPC name give an error that quotes the configured text, for instance
  // unsupported compression type "zlib". ToClientConn returns the same message, see
  // BuildTest.ClientErrors.
  for (const auto& t : {configcompression::TypeZlib, configcompression::TypeDeflate, configcompression::TypeLz4,
                        configcompression::TypeSnappyFramed}) {
    auto r = internal::GetGRPCCompressionName(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unsupported compression type " + text::Quote(t.RawText()));
  }
  EXPECT_EQ(internal::ServiceConfigJSON("pick_first", false), R"({"loadBalancingPolicy":"pick_first"})");
  // With neither a balancer nor wait-for-ready there is nothing to say, and the result is an empty
  // string, not an empty JSON object.
  EXPECT_EQ(internal::ServiceConfigJSON("", false), "");
  // The empty object in "name" is how a gRPC service config matches every method of every service,
  // so waitForReady holds for all calls of the channel.
  EXPECT_EQ(internal::ServiceConfigJSON("round_robin", true),
            R"({"loadBalancingPolicy":"round_robin","methodConfig":[{"name":[{}],"waitForReady":true}]})");
}

// The address settings are squashed into the server's own level, so endpoint stands beside
// max_recv_msg_size_mib in the YAML and not under a "netaddr" key. The transport is not named in
// the text and keeps its default.
TEST(ServerConfigTest, DefaultsAndDecode) {
  ServerConfig cfg = NewDefaultServerConfig();
  EXPECT_EQ(cfg.NetAddr.Transport, confignet::TransportTypeTCP);
  ASSERT_TRUE(cfg.Keepalive.HasValue());
  EXPECT_TRUE(cfg.Keepalive.Get()->ServerParameters.HasValue());
  EXPECT_TRUE(cfg.Keepalive.Get()->EnforcementPolicy.HasValue());
  EXPECT_FALSE(cfg.TLS.HasValue());
  EXPECT_FALSE(cfg.Auth.HasValue());

  ASSERT_FALSE(C(R"(
endpoint: "localhost:4317"
max_recv_msg_size_mib: 16
max_concurrent_streams: 100
keepalive:
  server_parameters: {max_connection_idle: 11s, time: 30s}
  enforcement_policy: {min_time: 10s, permit_without_stream: true}
include_metadata: true
auth: {authenticator: bearer}
)")
                   .Unmarshal(cfg));
  EXPECT_EQ(cfg.NetAddr.Endpoint, "localhost:4317");
  EXPECT_EQ(cfg.NetAddr.Transport, confignet::TransportTypeTCP);
  EXPECT_EQ(cfg.MaxRecvMsgSizeMiB, 16);
  EXPECT_EQ(cfg.MaxConcurrentStreams, 100u);
  EXPECT_EQ(cfg.Keepalive.Get()->ServerParameters.Get()->MaxConnectionIdle, 11s);
  EXPECT_EQ(cfg.Keepalive.Get()->EnforcementPolicy.Get()->MinTime, 10s);
  EXPECT_TRUE(cfg.IncludeMetadata);
  EXPECT_TRUE(cfg.Auth.HasValue());

  // The field is unsigned, so a negative number has to fail the decode; wrapped around it would
  // become a limit of about four billion streams.
  ServerConfig neg = NewDefaultServerConfig();
  EXPECT_TRUE(C("max_concurrent_streams: -1").Unmarshal(neg));
}

// The largest receive limit comes from the change to bytes in a signed 64-bit number:
// 8796093022207 is 2^43 - 1, and times 2^20 it is 2^63 - 2^20, which still fits. One MiB more
// gives 2^63, which does not. Zero passes although the message speaks of 1 and up, because it
// means gRPC's own limit. Unlike the client, the server refuses negative buffer sizes.
TEST(ServerConfigTest, Validate) {
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> change;
    std::string err;
  };
  std::vector<Case> cases = {
      {"defaults", [](ServerConfig&) {}, ""},
      {"zero recv", [](ServerConfig& c) { c.MaxRecvMsgSizeMiB = 0; }, ""},
      {"largest recv", [](ServerConfig& c) { c.MaxRecvMsgSizeMiB = 8796093022207; }, ""},
      {"negative recv", [](ServerConfig& c) { c.MaxRecvMsgSizeMiB = -1; },
       "invalid max_recv_msg_size_mib value, must be between 1 and 8796093022207: -1"},
      {"too large recv", [](ServerConfig& c) { c.MaxRecvMsgSizeMiB = 8796093022208; },
       "invalid max_recv_msg_size_mib value, must be between 1 and 8796093022207: 8796093022208"},
      {"negative read buffer", [](ServerConfig& c) { c.ReadBufferSize = -1; }, "invalid read_buffer_size value: -1"},
      {"negative write buffer", [](ServerConfig& c) { c.WriteBufferSize = -1; },
       "invalid write_buffer_size value: -1"},
      {"udp", [](ServerConfig& c) { c.NetAddr.Transport = confignet::TransportTypeUDP; },
       "transport \"udp\" is not supported by the gRPC server: use \"tcp\", \"tcp4\", \"tcp6\" or \"unix\""},
      {"tls cipher suites",
       [](ServerConfig& c) {
         // The TLS section is absent by default, so the case has to build one and put it into the
         // optional before any TLS rule can apply.
         configtls::ServerConfig t;
         t.Config.CertFile = "c";
         t.Config.KeyFile = "k";
         t.Config.CipherSuites = {"TLS_AES_128_GCM_SHA256"};
         c.TLS = configoptional::Optional<configtls::ServerConfig>::Some(t);
       },
       "TLS cipher_suites are not supported by the gRPC transport: it uses its own suites"},
      {"client CA reload with PEM certificate",
       [](ServerConfig& c) {
         configtls::ServerConfig t;
         // The certificate and key are given as PEM text and leave no file to watch, while the
         // client CA is to be reloaded from one. That combination is what the case refuses.
         t.Config.CertPem = "c";
         t.Config.KeyPem = "k";
         t.ClientCAFile = "ca";
         t.ReloadClientCAFile = true;
         c.TLS = configoptional::Optional<configtls::ServerConfig>::Some(t);
       },
       "client_ca_file_reload is supported by the gRPC transport only with cert_file and key_file: the "
       "certificate and key are watched together with the client CAs"},
      {"reloaded client CAs with the system pool",
       [](ServerConfig& c) {
         configtls::ServerConfig t;
         t.Config.CertFile = "c";
         t.Config.KeyFile = "k";
         // reload_interval alone is enough to trigger the refusal, although ReloadClientCAFile
         // stays false: once the certificate is watched, the client CAs come from the watched
         // client_ca_file only and the system pool cannot be added to them.
         t.Config.ReloadInterval = 1min;
         t.Config.IncludeSystemCACertsPool = true;
         t.ClientCAFile = "ca";
         c.TLS = configoptional::Optional<configtls::ServerConfig>::Some(t);
       },
       "include_system_ca_certs_pool with a reloaded client_ca_file is not supported by the gRPC transport"},
      {"static client CAs with the system pool",
       [](ServerConfig& c) {
         configtls::ServerConfig t;
         t.Config.CertFile = "c";
         t.Config.KeyFile = "k";
         // The same settings without reload_interval are accepted, since the CAs are then read
         // once and can be joined with the system pool. The files c, k and ca need not exist:
         // validation judges the settings, and ToServer reads the files.
         t.Config.IncludeSystemCACertsPool = true;
         t.ClientCAFile = "ca";
         c.TLS = configoptional::Optional<configtls::ServerConfig>::Some(t);
       },
       ""},
  };
  for (const Case& c : cases) {
    ServerConfig cfg = NewDefaultServerConfig();
    c.change(cfg);
    EXPECT_EQ(ErrText(cfg.Validate()), c.err) << c.name;
  }
}

// gRPC describes the other end of a call as a URI-like string, which ParsePeer turns into the
// address kept in the client information. A null result means that the text could not be
// understood.
TEST(ServerTest, ParsePeer) {
  auto a = internal::ParsePeer("ipv4:127.0.0.1:5000");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "127.0.0.1:5000");
  EXPECT_EQ(a->Network(), "tcp");
  a = internal::ParsePeer("ipv6:[::1]:80");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "[::1]:80");
  // gRPC percent-encodes the brackets and the zone separator: %5B and %5D are the brackets and %25
  // is the percent sign itself, so the decoded address keeps the zone as "%eth0".
  a = internal::ParsePeer("ipv6:%5Bfe80::1%25eth0%5D:80");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "[fe80::1%eth0]:80");
  a = internal::ParsePeer("unix:/tmp/s.sock");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "/tmp/s.sock");
  // In order: nothing at all, no port, a host that is not an IPv4 address, an IPv6 address without
  // brackets, a port above 65535, and a scheme that is not known.
  for (std::string_view bad : {"", "ipv4:1.2.3.4", "ipv4:x:1", "ipv6:::1:80", "ipv4:1.2.3.4:99999", "other:x"}) {
    EXPECT_EQ(internal::ParsePeer(bad), nullptr) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Extensions used by the round trips

class ServerAuth final : public component::Component, public extensionauth::Server {
 public:
  // With the default argument refuse_ holds no error and the token decides. With an error given,
  // every call is refused with exactly that error, whatever it carries, which shows how the server
  // maps errors to status codes.
  explicit ServerAuth(Error refuse = Error()) : refuse_(std::move(refuse)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<Context> Authenticate(const Context& ctx, const extensionauth::Headers& headers) override {
    {
      // Calls arrive on the server's threads while the test reads seen from its own, so both take
      // the lock. The inner block ends it before the token is checked. Headers are stored even for
      // a call that is then refused, and each call replaces those of the one before.
      std::lock_guard<std::mutex> lk(mu);
      seen = headers;
    }
    if (refuse_) return refuse_;
    auto it = headers.find("authorization");
    // The name is looked up in lower case, the way metadata keys travel. The values have to be
    // exactly one "Bearer good"; a second value on the same key is refused as well.
    if (it == headers.end() || it->second != std::vector<std::string>{"Bearer good"}) {
      return NewError("missing or wrong token");
    }
    // The chain has already put the address and metadata into the context's client information.
    // Starting from that copy and setting only Auth keeps them; a new Info would lose both for the
    // handler.
    client::Info info = client::FromContext(ctx);
    info.Auth = std::make_shared<Subject>();
    return client::NewContext(ctx, std::move(info));
  }

  // Answers for the single attribute "subject" and gives nullopt for other names, so a caller can
  // tell an unknown attribute from an empty one.
  struct Subject final : client::AuthData {
    std::optional<std::any> GetAttribute(std::string_view name) const override {
      if (name == "subject") return std::any(std::string("good"));
      return std::nullopt;
    }
    std::vector<std::string> GetAttributeNames() const override { return {"subject"}; }
  };

  std::mutex mu;
  extensionauth::Headers seen;

 private:
  Error refuse_;
};

// The key is written "Authorization" with a capital letter on purpose of the check: ServerAuth
// finds it as "authorization" only if the client side lowers names before sending.
class Token final : public extensionauth::PerRPCCredentials {
 public:
  Token(std::string token, bool secure) : token_(std::move(token)), secure_(secure) {}
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context&, std::string_view) override {
    return std::map<std::string, std::string>{{"Authorization", "Bearer " + token_}};
  }
  // When this is true the credentials may be used over TLS only; on a plaintext channel the send
  // fails before anything reaches the server.
  bool RequireTransportSecurity() const override { return secure_; }

 private:
  std::string token_;
  bool secure_;
};

// The client-side counterpart of ServerAuth: it gives out a new Token for each request for
// credentials, with the token text and the TLS demand fixed when the extension is made.
class ClientAuth final : public component::Component, public extensionauth::GRPCClient {
 public:
  ClientAuth(std::string token, bool secure) : token_(std::move(token)), secure_(secure) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<std::shared_ptr<extensionauth::PerRPCCredentials>> PerRPCCredentials() override {
    return std::shared_ptr<extensionauth::PerRPCCredentials>(std::make_shared<Token>(token_, secure_));
  }

 private:
  std::string token_;
  bool secure_;
};

// Per-call credentials that answer from the call's context: the client metadata "x-tenant"
// ("none" without it) and whether the call has a deadline.
class ContextEcho final : public extensionauth::PerRPCCredentials, public extensionauth::GRPCClient,
                          public component::Component,
                          public std::enable_shared_from_this<ContextEcho> {
 public:
  explicit ContextEcho(bool secure) : secure_(secure) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<std::shared_ptr<extensionauth::PerRPCCredentials>> PerRPCCredentials() override {
    // The extension is its own credentials object. shared_from_this needs an owner that is a
    // shared_ptr, so a ContextEcho has to be made with make_shared, never on the stack.
    return std::shared_ptr<extensionauth::PerRPCCredentials>(shared_from_this());
  }
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx, std::string_view) override {
    // Only the first value of "x-tenant" is used. Both answers are sent as headers, which turns
    // what the credentials saw on the client into something the Recorder can report from the
    // server.
    auto tenant = client::FromContext(ctx).Metadata.Get("x-tenant");
    return std::map<std::string, std::string>{{"x-tenant", tenant.empty() ? "none" : tenant.front()},
                                              {"x-deadline", ctx.Deadline() ? "yes" : "no"}};
  }
  bool RequireTransportSecurity() const override { return secure_; }

 private:
  bool secure_;
};

class ClientMiddleware final : public component::Component, public extensionmiddleware::GRPCClient {
 public:
  explicit ClientMiddleware(std::string ua) : ua_(std::move(ua)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<std::vector<extensionmiddleware::GRPCClientOption>> GetGRPCClientOptions(const Context&) override {
    // The option holds its own copy of the text and no pointer to the extension, so it may run at
    // any later time without depending on the extension's life.
    std::string ua = ua_;
    return std::vector<extensionmiddleware::GRPCClientOption>{
        [ua](grpc::ChannelArguments& a) { a.SetUserAgentPrefix(ua); }};
  }

 private:
  std::string ua_;
};

// Changes the builder directly, in contrast to RefusingMiddleware below, whose option adds to the
// interceptor chain.
class ServerMiddleware final : public component::Component, public extensionmiddleware::GRPCServer {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<std::vector<extensionmiddleware::GRPCServerOption>> GetGRPCServerOptions(const Context&) override {
    return std::vector<extensionmiddleware::GRPCServerOption>{
        [](grpc::ServerBuilder& b) { b.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_GZIP); }};
  }
};

// A middleware whose option carries an interceptor for the server's chain: it refuses calls of
// tenant "blocked" before they reach the service, and sees the client information.
class RefusingMiddleware final : public component::Component, public extensionmiddleware::GRPCServer {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<std::vector<extensionmiddleware::GRPCServerOption>> GetGRPCServerOptions(const Context&) override {
    extensionmiddleware::GRPCUnaryServerInterceptorOption opt;
    opt.interceptor = [](const Context& ctx, std::any req, const pdata::kesgrpc::UnaryServerInfo&,
                         const pdata::kesgrpc::UnaryHandler& handler) -> Result<std::any> {
      // The tenant is read from the client information, so the server must have include_metadata
      // set; without it Metadata is empty and the comparison never matches. A call with no tenant
      // or with several values is let through.
      if (client::FromContext(ctx).Metadata.Get("x-tenant") == std::vector<std::string>{"blocked"}) {
        return pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "refused by middleware");
      }
      // Calling handler passes the request on towards the service. Returning without it, as the
      // refusal above does, ends the call there.
      return handler(ctx, std::move(req));
    };
    return std::vector<extensionmiddleware::GRPCServerOption>{opt};
  }
};

// Implements neither authenticator interface, so looking it up by ID succeeds and the following
// check of its kind fails. That separates "not found" from "wrong kind" in the build errors.
class NotAuth final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

// ---------------------------------------------------------------------------------------------
// Round trips

// A trace receiver that records the client information of every call and the span names.
class Recorder final : public ptraceotlp::UnimplementedGRPCServer {
 public:
  Result<ptraceotlp::ExportResponse> Export(const Context& ctx, const ptraceotlp::ExportRequest& req) override {
    // Several calls may be handled at once on the server's threads. Count and Last take the same
    // mutex, and a test that reads incoming directly has to take it as well.
    std::lock_guard<std::mutex> lk(mu);
    infos.push_back(client::FromContext(ctx));
    const client::Metadata* md = IncomingMetadataFromContext(ctx);
    // The metadata belongs to the call's context and the Recorder outlives the call, so the value
    // is copied and the pointer is not kept. nullopt records that there was none.
    incoming.push_back(md != nullptr ? std::optional<client::Metadata>(*md) : std::nullopt);
    spans += req.Traces().SpanCount();
    return ptraceotlp::NewExportResponse();
  }
  client::Info Last() {
    std::lock_guard<std::mutex> lk(mu);
    // Before the first call this gives an empty Info, not a reference into an empty vector.
    return infos.empty() ? client::Info{} : infos.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return infos.size();
  }
  std::mutex mu;
  std::vector<client::Info> infos;
  // The incoming metadata of every call (IncomingMetadataFromContext).
  std::vector<std::optional<client::Metadata>> incoming;
  // A running total over all calls. After a refused call a test therefore expects the earlier sum,
  // such as the 10 that stays in GzipBothWays.
  int64_t spans = 0;
};

// Puts all spans under one resource and one scope. attr_bytes sets the size: each span gets that
// many 'x' characters, so the message is a little over spans times attr_bytes, and since the text
// repeats it compresses to very little.
ptraceotlp::ExportRequest Request(int spans, size_t attr_bytes = 0) {
  ptrace::Traces td = ptrace::NewTraces();
  auto ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  for (int i = 0; i < spans; ++i) {
    auto sp = ss.Spans().AppendEmpty();
    sp.SetName("span-" + std::to_string(i));
    if (attr_bytes > 0) sp.Attributes().PutStr("payload", std::string(attr_bytes, 'x'));
  }
  return ptraceotlp::NewExportRequestFromTraces(td);
}

// The server is null when building it failed, hence the check after each StartServer. The recorder
// is shared with the registered service and can still be read after the server has shut down.
struct Running {
  std::unique_ptr<Server> server;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Builds, registers the trace service on and starts a server on 127.0.0.1 at a free port.
Running StartServer(ServerConfig cfg, const Extensions* ext = nullptr, std::vector<ToServerOption> extra = {}) {
  Running r;
  // Port 0 lets the system choose a free port, so tests can run side by side; the chosen one is
  // read back through Addr() after Start. Any endpoint the caller has set is replaced here, which
  // is why the Unix socket test builds its own server.
  cfg.NetAddr.Endpoint = "127.0.0.1:0";
  auto srv = cfg.ToServer(Bounded(), ext, component::TelemetrySettings{}, extra);
  EXPECT_OK(srv) << ErrText(srv.error());
  if (!srv.ok()) return r;
  r.server = std::move(*srv);
  auto rec = r.recorder;
  // Register has to come before Start and fails afterwards. An Error is true when it holds a
  // failure, so EXPECT_FALSE asserts success here and in the other tests.
  EXPECT_FALSE(r.server->Register([&](grpc::ServerBuilder& b, const UnaryServerInterceptor& i) {
    return ptraceotlp::RegisterGRPCServer(b, rec, i);
  }));
  EXPECT_OK(r.server->Start(Bounded()));
  return r;
}

// The server must be running already: before Start its address is empty. Insecure is needed
// because the client defaults to TLS.
ClientConfig PlainClient(const Running& r) {
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Endpoint = r.server->Addr();
  cfg.TLS.Insecure = true;
  return cfg;
}

Result<ptraceotlp::ExportResponse> Send(const ClientConfig& cfg, const ptraceotlp::ExportRequest& req,
                                        const Extensions* ext = nullptr,
                                        const std::vector<ptraceotlp::CallOption>& opts = {},
                                        const std::vector<ToClientConnOption>& extra = {}) {
  // A new channel is built for every send, so a change to cfg between two sends takes effect at
  // once and no connection is carried over from the previous one. The channel and the call each
  // have their own 30 seconds.
  auto conn = cfg.ToClientConn(Bounded(), ext, component::TelemetrySettings{}, extra);
  // A channel that cannot be built and a call that fails come back in the same form. Callers tell
  // them apart by message, or by the status code a failed call carries.
  if (!conn.ok()) return conn.error();
  return ptraceotlp::NewGRPCClient((*conn)->Channel()).Export(Bounded(), req, opts);
}

grpc::StatusCode CodeOf(const Error& err) {
  const auto* st = errors::As<StatusError>(err);
  // An error without a gRPC status also gives OK, so comparing with a failure code proves both
  // that the send failed and that a status came with it. Comparing with OK would prove neither.
  return st != nullptr ? st->code() : grpc::StatusCode::OK;
}

TEST(RoundTripTest, PlainWithClientInformation) {
  ServerConfig scfg = NewDefaultServerConfig();
  // Without this the handler would get the address only, and every metadata check below would find
  // nothing.
  scfg.IncludeMetadata = true;
  Running r = StartServer(scfg);
  ASSERT_NE(r.server, nullptr);
  EXPECT_TRUE(r.server->Addr().starts_with("127.0.0.1:"));

  ClientConfig cfg = PlainClient(r);
  cfg.Headers.push_back(configopaque::Pair{"X-Tenant", "a"});
  cfg.UserAgent = "kes-test";
  auto res = Send(cfg, Request(3));
  ASSERT_OK(res) << ErrText(res.error());
  EXPECT_EQ(r.recorder->spans, 3);

  client::Info info = r.recorder->Last();
  ASSERT_NE(info.Addr, nullptr);
  EXPECT_EQ(info.Addr->Network(), "tcp");
  EXPECT_TRUE(info.Addr->String().starts_with("127.0.0.1:")) << info.Addr->String();
  EXPECT_NE(info.Addr->Port(), 0);
  EXPECT_EQ(info.Metadata.Get("x-tenant"), std::vector<std::string>{"a"});
  // The call's authority is visible under both "host" and ":authority". It is the dialed address
  // here because no Authority is configured yet.
  EXPECT_EQ(info.Metadata.Get("host"), std::vector<std::string>{r.server->Addr()});
  EXPECT_EQ(info.Metadata.Get(":authority"), std::vector<std::string>{r.server->Addr()});
  ASSERT_EQ(info.Metadata.Get("user-agent").size(), 1u);
  // gRPC puts its own library name after the configured text, so only the beginning is compared;
  // the space in the pattern shows that the configured part ends there.
  EXPECT_TRUE(info.Metadata.Get("user-agent")[0].starts_with("kes-test ")) << info.Metadata.Get("user-agent")[0];

  // A header the call carries already keeps its own value.
  ptraceotlp::CallOption own = [](grpc::ClientContext& cc) { cc.AddMetadata("x-tenant", "mine"); };
  ASSERT_OK(Send(cfg, Request(1), nullptr, {own}));
  // The comparison is with a list of one value: the configured "a" must be left out entirely, not
  // added as a second value beside "mine".
  EXPECT_EQ(r.recorder->Last().Metadata.Get("x-tenant"), std::vector<std::string>{"mine"});

  // An authority of its own.
  cfg.Authority = "collector.example:4317";
  ASSERT_OK(Send(cfg, Request(1)));
  // Only the name sent with the call changes. The connection still goes to the address in
  // Endpoint.
  EXPECT_EQ(r.recorder->Last().Metadata.Get(":authority"), std::vector<std::string>{"collector.example:4317"});
}

TEST(RoundTripTest, MiddlewaresAndExtraOptions) {
  Extensions ext{{component::MustNewID("mw1"), std::make_shared<ClientMiddleware>("from-mw1")},
                 {component::MustNewID("mw2"), std::make_shared<ClientMiddleware>("from-mw2")},
                 {component::MustNewID("smw"), std::make_shared<ServerMiddleware>()}};
  ServerConfig scfg = NewDefaultServerConfig();
  scfg.IncludeMetadata = true;
  // Replies of this server are compressed with gzip while the client has no compression
  // configured, so the sends below also need the client to accept compressed replies.
  scfg.Middlewares = {configmiddleware::Config{component::MustNewID("smw")}};
  Running r = StartServer(scfg, &ext);
  ASSERT_NE(r.server, nullptr);
  // Reads the user agent of the latest call and gives "" when it is missing, which makes the
  // comparisons below fail with a readable value instead of indexing an empty list.
  auto ua = [&] {
    auto v = r.recorder->Last().Metadata.Get("user-agent");
    return v.empty() ? std::string() : v[0];
  };

  // Middlewares apply in order, then extra options, then the configured user agent.
  ClientConfig cfg = PlainClient(r);
  cfg.Middlewares = {configmiddleware::Config{component::MustNewID("mw1")},
                     configmiddleware::Config{component::MustNewID("mw2")}};
  ASSERT_OK(Send(cfg, Request(1), &ext));
  // Both middlewares set the same argument, and the one listed later ends up in front. The list
  // order is therefore visible to users and has to be kept.
  EXPECT_TRUE(ua().starts_with("from-mw2 ")) << ua();
  auto extra = WithGrpcDialOption([](grpc::ChannelArguments& a) { a.SetUserAgentPrefix("extra"); });
  ASSERT_OK(Send(cfg, Request(1), &ext, {}, {extra}));
  EXPECT_TRUE(ua().starts_with("extra ")) << ua();
  cfg.UserAgent = "configured";
  ASSERT_OK(Send(cfg, Request(1), &ext, {}, {extra}));
  EXPECT_TRUE(ua().starts_with("configured ")) << ua();
  // The configured user agent takes the place of the earlier prefixes: "extra" is gone altogether,
  // not merely moved behind "configured".
  EXPECT_EQ(ua().find("extra"), std::string::npos) << ua();
}

TEST(RoundTripTest, MiddlewareInterceptorRunsBeforeTheService) {
  Extensions ext{{component::MustNewID("refuse"), std::make_shared<RefusingMiddleware>()}};
  ServerConfig scfg = NewDefaultServerConfig();
  // The middleware decides by tenant from the client information, so this test depends on
  // include_metadata: with it off, the blocked tenant would be served.
  scfg.IncludeMetadata = true;
  scfg.Middlewares = {configmiddleware::Config{component::MustNewID("refuse")}};
  Running r = StartServer(scfg, &ext);
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = PlainClient(r);
  cfg.Headers.push_back(configopaque::Pair{"X-Tenant", "ok"});
  ASSERT_OK(Send(cfg, Request(1)));
  // The count is taken after the accepted call, and finding it unchanged after the refused one
  // shows that the interceptor ended the call before the service saw it.
  const size_t served = r.recorder->Count();
  cfg.Headers = {configopaque::Pair{"X-Tenant", "blocked"}};
  auto res = Send(cfg, Request(1));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.error()), grpc::StatusCode::RESOURCE_EXHAUSTED) << ErrText(res.error());
  EXPECT_EQ(r.recorder->Count(), served);
}

TEST(RoundTripTest, MetadataOnlyWhenAsked) {
  // include_metadata is off by default, and the client information then holds the address alone.
  Running r = StartServer(NewDefaultServerConfig());
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = PlainClient(r);
  cfg.Headers.push_back(configopaque::Pair{"X-Tenant", "a"});
  ASSERT_OK(Send(cfg, Request(1)));
  client::Info info = r.recorder->Last();
  EXPECT_NE(info.Addr, nullptr);
  EXPECT_TRUE(info.Metadata.Keys().empty());
  // The call's incoming metadata is in its Context whatever include_metadata says, keys lower case.
  std::lock_guard<std::mutex> lk(r.recorder->mu);
  ASSERT_EQ(r.recorder->incoming.size(), 1u);
  ASSERT_TRUE(r.recorder->incoming[0].has_value());
  EXPECT_EQ(r.recorder->incoming[0]->Get("x-tenant"), std::vector<std::string>{"a"});
  // Lookup alone would not show how keys are stored, so each stored key is checked for capitals.
  // The client was configured with "X-Tenant" to give this a chance to fail.
  for (const auto& key : r.recorder->incoming[0]->Keys()) EXPECT_FALSE(client::HasUpper(key)) << key;
  // A context that has passed through no server gives null, which is why the Recorder tests the
  // pointer before it copies.
  EXPECT_EQ(IncomingMetadataFromContext(Context()), nullptr);
}

TEST(RoundTripTest, HTTPPrefixDialsPlaintextAndHTTPSUsesTLS) {
  Running r = StartServer(NewDefaultServerConfig());
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.TLS.Insecure = true;
  cfg.Endpoint = "http://" + r.server->Addr();
  ASSERT_OK(Send(cfg, Request(1)));
  // https:// means TLS even with insecure set: the plaintext server cannot answer.
  cfg.Endpoint = "https://" + r.server->Addr();
  auto res = Send(cfg, Request(1));
  ASSERT_FALSE(res.ok());
  // The failed TLS handshake shows up as UNAVAILABLE on the call, not as an error of ToClientConn,
  // because the connection is made in the background.
  EXPECT_EQ(CodeOf(res.error()), grpc::StatusCode::UNAVAILABLE) << ErrText(res.error());
}

TEST(RoundTripTest, Instrumentation) {
  // The propagator is shared by the whole process. The previous one is kept here and put back
  // after the calls, so that later tests do not run with trace context propagation switched on.
  auto previous = sdktrace::GetTextMapPropagator();
  sdktrace::SetTextMapPropagator(sdktrace::NewTraceContextPropagator());
  auto tracer = std::make_shared<telemetry::InMemoryTracerProvider>();
  auto meter = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings ts;
  ts.TracerProvider = tracer;
  ts.MeterProvider = meter;

  // StartServer passes empty telemetry settings, so this test goes through ToServer, Register and
  // Start itself to hand its in-memory providers to both ends.
  ServerConfig scfg = NewDefaultServerConfig();
  scfg.NetAddr.Endpoint = "127.0.0.1:0";
  auto srv = scfg.ToServer(Bounded(), nullptr, ts);
  ASSERT_OK(srv);
  auto rec = std::make_shared<Recorder>();
  ASSERT_FALSE((*srv)->Register([&](grpc::ServerBuilder& b, const UnaryServerInterceptor& i) {
    return ptraceotlp::RegisterGRPCServer(b, rec, i);
  }));
  ASSERT_OK((*srv)->Start(Bounded()));
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Endpoint = (*srv)->Addr();
  cfg.TLS.Insecure = true;
  ptraceotlp::CallOption traceparent = [](grpc::ClientContext& cc) {
    // The header holds a version, a 16-byte trace ID running from 01 to 10, an 8-byte parent span
    // ID and the sampled flag. The first and last bytes of the trace ID are compared below, which
    // shows that the server took its parent from this header.
    cc.AddMetadata("traceparent", "00-0102030405060708090a0b0c0d0e0f10-0102030405060708-01");
  };
  auto conn = cfg.ToClientConn(Bounded(), nullptr, ts);
  ASSERT_OK(conn);
  ASSERT_OK(ptraceotlp::NewGRPCClient((*conn)->Channel()).Export(Bounded(), Request(1), {traceparent}));
  (*srv)->Shutdown(Bounded());
  sdktrace::SetTextMapPropagator(previous);

  // Read only after Shutdown has returned. It waits for running calls, so the server's span has
  // ended by now and cannot be missed.
  auto spans = tracer->Ended();
  // Both ends share one tracer provider, so a single span also shows that the client makes none of
  // its own.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "zuvudazeviziz.proto.collector.trace.v1.TraceService/Export");
  EXPECT_EQ(spans[0].kind, telemetry::SpanKind::kServer);
  EXPECT_EQ(spans[0].scope_name, "kescol/config/configgrpc");
  EXPECT_EQ(spans[0].parent.trace_id[0], 0x01);
  EXPECT_EQ(spans[0].parent.trace_id[15], 0x10);
  // The server span joins the caller's trace and does not start a new one.
  EXPECT_EQ(spans[0].span_context.trace_id, spans[0].parent.trace_id);
  auto collected = meter->Collect();
  const auto* duration = collected.Find("kescol/config/configgrpc", "rpc.server.duration");
  ASSERT_NE(duration, nullptr);
  ASSERT_EQ(duration->histogram_points.size(), 1u);
  EXPECT_EQ(duration->histogram_points[0].count, 1u);
  const auto* client = collected.Find("kescol/config/configgrpc", "rpc.client.duration");
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->histogram_points.size(), 1u);
  EXPECT_EQ(client->histogram_points[0].count, 1u);
}

TEST(RoundTripTest, GzipBothWays) {
  // The server answers compressed when told so by an extra option; the client compresses requests.
  auto gzip_replies = WithGrpcServerOption([](grpc::ServerBuilder& b) {
    b.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  });
  ServerConfig scfg = NewDefaultServerConfig();
  // The small limit serves the second half of the test; the first request of about 10,000 bytes is
  // far below it even when inflated.
  scfg.MaxRecvMsgSizeMiB = 1;
  Running r = StartServer(scfg, nullptr, {gzip_replies});
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = PlainClient(r);
  cfg.Compression = configcompression::TypeGzip;
  auto res = Send(cfg, Request(10, 1000));
  ASSERT_OK(res) << ErrText(res.error());
  EXPECT_EQ(r.recorder->spans, 10);

  // The limit applies to the decompressed message: 2000 spans of 1000 bytes are about 2 MiB,
  // which gzip shrinks far below the 1 MiB limit.
  auto big = Send(cfg, Request(2000, 1000));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(CodeOf(big.error()), grpc::StatusCode::RESOURCE_EXHAUSTED) << ErrText(big.error());
  // Still the 10 spans of the first call: the oversized request was refused before it reached the
  // service.
  EXPECT_EQ(r.recorder->spans, 10);
}

TEST(RoundTripTest, ReceiveLimit) {
  ServerConfig scfg = NewDefaultServerConfig();
  scfg.MaxRecvMsgSizeMiB = 16;
  Running r = StartServer(scfg);
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = PlainClient(r);
  // 1 << 20 bytes are one MiB, so this request is 15 MiB plus a little framing and stays under 16;
  // the next one, with 17, is over. Staying a whole MiB away from the limit keeps the overhead of
  // the encoding out of the result.
  EXPECT_OK(Send(cfg, Request(15, 1 << 20)));
  auto res = Send(cfg, Request(17, 1 << 20));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // 0 keeps gRPC's own limit of 4 MiB.
  Running d = StartServer(NewDefaultServerConfig());
  ASSERT_NE(d.server, nullptr);
  // Three and five MiB lie on either side of the 4 MiB limit in the same way.
  EXPECT_OK(Send(PlainClient(d), Request(3, 1 << 20)));
  EXPECT_EQ(CodeOf(Send(PlainClient(d), Request(5, 1 << 20)).error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// Peak and current resident memory of this process, in bytes.
int64_t ProcStatusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A matching line looks like "VmRSS:   12345 kB". The colon belongs to the prefix so that a
    // longer key with the same start does not match; stoll then skips the blanks and stops before
    // the unit. The figure is in kibibytes, so 12345 becomes 12,641,280 bytes.
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  // Returned when the file cannot be read or has no such key, which the caller has to tell from a
  // real size.
  return -1;
}

// A gzip message of about 16 KiB that inflates to 16 MiB, sent by Python's gRPC (its own process, so
// that only the server's memory is measured here), is refused with RESOURCE_EXHAUSTED while it
// inflates: this process's peak resident memory grows by less than half the inflated size (gRPC's
// own decompression inflated the whole message before comparing it with the limit).
TEST(RoundTripTest, GzipBombIsRefusedWhileInflating) {
  // The probe only imports the module and looks at the exit status, so it needs no server and
  // prints nothing.
  KES_REQUIRE_PEER_IF(std::system("/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1") == 0,
                      "python3-grpcio is not installed");
  ServerConfig scfg = NewDefaultServerConfig();
  // One MiB is 1048576 bytes, the number expected in the error details further down.
  scfg.MaxRecvMsgSizeMiB = 1;
  Running r = StartServer(scfg);
  ASSERT_NE(r.server, nullptr);
  // One compressed call first, so that the server's connection and call machinery exist.
  ClientConfig cfg = PlainClient(r);
  cfg.Compression = configcompression::TypeGzip;
  ASSERT_OK(Send(cfg, Request(1, 10)));

  char dir_tmpl[] = "/tmp/kes-configgrpc-bomb-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  const std::string dir = mkdtemp(dir_tmpl);
  const std::string script = dir + "/bomb.py";
  // The script encodes the nested protobuf messages by hand, each as a tag, a length and a body,
  // so it needs no generated code. It prints the compressed size first, then either OK or the
  // status name and details, all on one line for the parsing below. Its own send limit is lifted
  // so that the refusal can only come from the server.
  std::ofstream(script) << R"(import gzip, sys, grpc
def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F; n >>= 7; out.append(b | (0x80 if n else 0))
        if not n: return bytes(out)
def field(tag, body): return tag + varint(len(body)) + body
# ExportTraceServiceRequest{ResourceSpans{ScopeSpans{Span{name: 16 MiB}}}}: valid, so only the limit refuses it.
req = field(b"\x0a", field(b"\x12", field(b"\x12", field(b"\x2a", b"a" * (16 << 20)))))
print(len(gzip.compress(req)), end=" ")
ch = grpc.insecure_channel(sys.argv[1], options=[("grpc.max_send_message_length", -1)])
try:
    ch.unary_unary(sys.argv[2])(req, timeout=30, compression=grpc.Compression.Gzip)
    print("OK", end=" ")
except grpc.RpcError as e:
    print(e.code().name, e.details(), end="")
)";
  // The script gets the server's address as its first argument and the full method name as its
  // second, the same name the registered trace service answers to.
  const std::string cmd = "/usr/bin/python3 " + script + " " + r.server->Addr() + " " +
                          std::string(pdata::kesgrpc::TraceSignal::kFullMethod);
  // The peak is reset to the present resident size, so the growth is this call's alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Taken right after the peak was reset, when peak and resident size are the same, so it is the
  // base from which growth is measured.
  const int64_t before = ProcStatusBytes("VmRSS");
  std::string out;
  // Reading goes on until the script closes its output and pclose waits for it to exit, so the
  // call is over before the peak is read.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  const int64_t peak = ProcStatusBytes("VmHWM");
  std::filesystem::remove_all(dir);

  std::istringstream fields(out);
  size_t compressed = 0;
  std::string code, details;
  // The two extractions stop right after the status name and leave the following space in the
  // stream. getline takes it along, which is why the expected details begin with a space.
  fields >> compressed >> code;
  std::getline(fields, details);
  // The message on the wire has to stay under 20 KiB, far below the 1 MiB limit. Otherwise the
  // refusal could be due to the compressed size and would say nothing about inflation.
  EXPECT_LT(compressed, size_t{20} << 10) << out;
  EXPECT_EQ(code, "RESOURCE_EXHAUSTED") << out;
  EXPECT_EQ(details, " grpc: received message after decompression larger than max 1048576") << out;
  // Guards the comparison that follows: with -1 for a missing value the difference would be
  // meaningless.
  ASSERT_GT(before, 0);
  // The bound is 8 MiB, half of what the message inflates to. Holding the whole inflated message
  // would take at least 16 MiB and break it.
  EXPECT_LT(peak - before, int64_t{8} << 20) << "peak resident memory grew by " << (peak - before) << " bytes";
  // The one span of the warm-up call; the refused message added none.
  EXPECT_EQ(r.recorder->spans, 1);
  // The server goes on serving.
  EXPECT_OK(Send(cfg, Request(2, 10)));
}

TEST(RoundTripTest, ServerAuthentication) {
  // Kept in a variable of its own as well as in the map, so that the test can look at the headers
  // it received.
  auto good = std::make_shared<ServerAuth>();
  Extensions ext{
      {component::MustNewID("bearer"), good},
      {component::MustNewID("plain"), std::make_shared<ServerAuth>(NewError("go away"))},
      {component::MustNewID("denied"),
       std::make_shared<ServerAuth>(pdata::kesgrpc::NewStatusError(grpc::StatusCode::PERMISSION_DENIED, "not you"))},
      {component::MustNewID("oauth2client"), std::make_shared<ClientAuth>("good", false)},
      {component::MustNewID("wrongtoken"), std::make_shared<ClientAuth>("bad", false)},
  };
  // All servers share one extension map and differ only in the authenticator they name, so each
  // status below can be put down to that authenticator.
  auto server_with = [&](std::string_view id) {
    ServerConfig scfg = NewDefaultServerConfig();
    scfg.IncludeMetadata = true;
    scfg.Auth = configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID(id)});
    return StartServer(scfg, &ext);
  };
  auto client_with = [&](const Running& r, std::string_view id) {
    ClientConfig cfg = PlainClient(r);
    cfg.Auth = configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID(id)});
    return cfg;
  };

  Running r = server_with("bearer");
  ASSERT_NE(r.server, nullptr);
  // The client's authenticator supplies the token; the handler sees what the server's added.
  auto sent = Send(client_with(r, "oauth2client"), Request(1), &ext);
  ASSERT_OK(sent) << ErrText(sent.error());
  client::Info info = r.recorder->Last();
  ASSERT_NE(info.Auth, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*info.Auth->GetAttribute("subject")), "good");
  ASSERT_NE(info.Addr, nullptr);
  // The client information collected before authentication is still there afterwards: the
  // authenticator added Auth without dropping the address or the metadata.
  EXPECT_EQ(info.Metadata.Get("authorization"), std::vector<std::string>{"Bearer good"});
  {
    std::lock_guard<std::mutex> lk(good->mu);
    // The authenticator gets more than the headers the client set; the call's authority is among
    // them.
    EXPECT_TRUE(good->seen.contains(":authority"));
  }

  auto res = Send(client_with(r, "wrongtoken"), Request(1), &ext);
  // An ordinary error from the authenticator reaches the client as UNAUTHENTICATED with its own
  // text as the message. A call without any token is treated the same way.
  EXPECT_EQ(CodeOf(res.error()), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(errors::As<StatusError>(res.error())->message(), "missing or wrong token");
  EXPECT_EQ(CodeOf(Send(PlainClient(r), Request(1)).error()), grpc::StatusCode::UNAUTHENTICATED);
  // Three calls were sent to this server and only the first, with the good token, was handled.
  EXPECT_EQ(r.recorder->infos.size(), 1u);

  Running plain = server_with("plain");
  ASSERT_NE(plain.server, nullptr);
  res = Send(PlainClient(plain), Request(1));
  EXPECT_EQ(CodeOf(res.error()), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(errors::As<StatusError>(res.error())->message(), "go away");

  Running denied = server_with("denied");
  ASSERT_NE(denied.server, nullptr);
  res = Send(PlainClient(denied), Request(1));
  // An error that already carries a gRPC status keeps its code and is not turned into
  // UNAUTHENTICATED, so an authenticator can tell "unknown caller" from "not allowed".
  EXPECT_EQ(CodeOf(res.error()), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(errors::As<StatusError>(res.error())->message(), "not you");
  EXPECT_TRUE(denied.recorder->infos.empty());

  // Plain services cannot be authenticated.
  EXPECT_TRUE(denied.server->RegisterService(std::make_shared<grpc::Service>()));
}

TEST(RoundTripTest, CredentialsThatNeedTLSAreNotSentInPlaintext) {
  // The token itself would be fine; true makes the credentials demand TLS, and the client below is
  // plaintext.
  Extensions ext{{component::MustNewID("oauth2client"), std::make_shared<ClientAuth>("good", true)}};
  Running r = StartServer(NewDefaultServerConfig());
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = PlainClient(r);
  cfg.Auth =
      configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID("oauth2client")});
  auto res = Send(cfg, Request(1), &ext);
  ASSERT_FALSE(res.ok());
  // The exact text is part of the contract here. The empty recorder below shows that no call got
  // through to the service without its credentials either.
  EXPECT_EQ(res.error().Message(),
            "grpc: the credentials require transport level security (use grpc.WithTransportCredentials() to set)");
  EXPECT_TRUE(r.recorder->infos.empty());
}

// The per-call credentials are asked with the context of the call they go with: its client
// information and its deadline reach them, on plaintext and TLS channels alike (see also
// TLSTest.CredentialsSeeTheCallContext).
Result<client::Info> SendAs(const ClientConfig& cfg, const Running& r, const Extensions* ext, const Context& ctx) {
  // The channel is built under a context of its own, apart from ctx. A value of ctx seen by the
  // credentials must therefore have come from the call and not from the building of the channel.
  auto conn = cfg.ToClientConn(Bounded(), ext, component::TelemetrySettings{}, {});
  if (!conn.ok()) return conn.error();
  auto res = ptraceotlp::NewGRPCClient((*conn)->Channel()).Export(ctx, Request(1));
  if (!res.ok()) return res.error();
  // Valid only because the calls are made one after another: the last recorded call is the one
  // just sent.
  return r.recorder->Last();
}

// Shared by the plaintext and the TLS test. The server has to be started with include_metadata,
// since the credentials' answers travel as headers and are read back from the client information.
void ExpectCallContextReachesCredentials(const ClientConfig& base, const Running& r, const Extensions& ext) {
  ClientConfig cfg = base;
  cfg.Auth = configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID("echo")});
  struct Case {
    std::string name;
    Context ctx;
    std::string tenant, deadline;
  };
  client::Info acme;
  acme.Metadata = client::NewMetadata({{"x-tenant", {"acme"}}});
  // The three contexts change one thing at a time: the second drops the deadline and keeps the
  // tenant, the third has neither. The expected "no" also means that the client must not add a
  // deadline of its own.
  std::vector<Case> cases = {
      {"client metadata and deadline", client::NewContext(Bounded(), acme), "acme", "yes"},
      {"metadata without deadline", client::NewContext(Context::Background(), acme), "acme", "no"},
      {"nothing", Context::Background(), "none", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = SendAs(cfg, r, &ext, c.ctx);
    ASSERT_OK(info) << ErrText(info.error());
    // Exactly one value is expected, so credentials asked twice or headers added twice would show.
    EXPECT_EQ(info->Metadata.Get("x-tenant"), std::vector<std::string>{c.tenant});
    EXPECT_EQ(info->Metadata.Get("x-deadline"), std::vector<std::string>{c.deadline});
  }
}

TEST(RoundTripTest, CredentialsSeeTheCallContext) {
  Extensions ext{{component::MustNewID("echo"), std::make_shared<ContextEcho>(false)}};
  ServerConfig scfg = NewDefaultServerConfig();
  scfg.IncludeMetadata = true;
  Running r = StartServer(scfg);
  ASSERT_NE(r.server, nullptr);
  ExpectCallContextReachesCredentials(PlainClient(r), r, ext);
}

TEST(RoundTripTest, WaitForReady) {
  // A port that nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is 0, so bind picks a free one and getsockname reads back which. Closing the
  // socket leaves an address at which connections are refused at once.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string ep = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  close(fd);

  // The same unreachable address gives two results. Without wait-for-ready the call fails as soon
  // as the connection does, with UNAVAILABLE; with it the call stays queued until its 500 ms are
  // over and ends with DEADLINE_EXCEEDED.
  for (bool wait : {false, true}) {
    ClientConfig cfg = NewDefaultClientConfig();
    cfg.Endpoint = ep;
    cfg.TLS.Insecure = true;
    cfg.WaitForReady = wait;
    auto conn = cfg.ToClientConn(Bounded(), nullptr, component::TelemetrySettings{});
    // Building the channel succeeds although nobody listens: ToClientConn starts connecting and
    // does not wait for the outcome.
    ASSERT_OK(conn);
    Context ctx = WithTimeout(Context::Background(), 500ms).first;
    auto res = ptraceotlp::NewGRPCClient((*conn)->Channel()).Export(ctx, Request(1));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(CodeOf(res.error()),
              wait ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::UNAVAILABLE)
        << wait << ": " << ErrText(res.error());
  }
}

TEST(BuildTest, ClientErrors) {
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Endpoint = "localhost:4317";
  cfg.TLS.Insecure = true;
  // Gives "" for a channel that could be built and the message otherwise. It reads cfg by
  // reference, so each call sees the changes made just before it.
  auto build = [&](const Extensions* ext) {
    auto r = cfg.ToClientConn(Bounded(), ext, component::TelemetrySettings{});
    return r.ok() ? std::string() : r.error().Message();
  };
  EXPECT_EQ(build(nullptr), "");

  // This type gets through Validate, so building the channel is the step that has to refuse it.
  cfg.Compression = configcompression::TypeZlib;
  EXPECT_EQ(build(nullptr), "unsupported compression type \"zlib\"");
  cfg.Compression = configcompression::TypeNone;
  EXPECT_EQ(build(nullptr), "");

  cfg.Auth = configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID("a")});
  // A null map means that the component has no access to extensions at all, and the message says
  // so. An empty map, further down, means that the host was asked and the ID is not there.
  EXPECT_EQ(build(nullptr), "authentication was configured but this component or its host does not support extensions");
  Extensions ext{{component::MustNewID("a"), std::make_shared<NotAuth>()}};
  EXPECT_EQ(build(&ext), "requested authenticator is not a gRPC client authenticator");
  Extensions none;
  EXPECT_EQ(build(&none), "failed to resolve authenticator \"a\": authenticator not found");
  // The authenticator is removed again so that the next errors can only come from the middlewares.
  cfg.Auth = configoptional::Optional<configauth::Config>::None();

  cfg.Middlewares = {configmiddleware::Config{component::MustNewID("mw")}};
  EXPECT_EQ(build(nullptr), "middlewares were configured but this component or its host does not support extensions");
  EXPECT_EQ(build(&none),
            "failed to get gRPC client options from middleware: failed to resolve middleware \"mw\": middleware not "
            "found");
}

TEST(BuildTest, ServerErrors) {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.NetAddr.Endpoint = "127.0.0.1:0";
  auto build = [&](const Extensions* ext) {
    auto r = cfg.ToServer(Bounded(), ext, component::TelemetrySettings{});
    return r.ok() ? std::string() : r.error().Message();
  };
  EXPECT_EQ(build(nullptr), "");
  cfg.Auth = configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID("a")});
  // Unlike the client, the server makes no difference between a null map and a map without the ID:
  // both are "not found".
  EXPECT_EQ(build(nullptr), "failed to resolve authenticator \"a\": authenticator not found");
  Extensions ext{{component::MustNewID("a"), std::make_shared<NotAuth>()}};
  EXPECT_EQ(build(&ext), "requested authenticator is not a server authenticator");
  cfg.Auth = configoptional::Optional<configauth::Config>::None();
  cfg.Middlewares = {configmiddleware::Config{component::MustNewID("mw")}};
  EXPECT_EQ(build(nullptr),
            "failed to get gRPC server options from middleware: failed to resolve middleware \"mw\": middleware not "
            "found");
}

TEST(BuildTest, ServerLifecycle) {
  Running a = StartServer(NewDefaultServerConfig());
  ASSERT_NE(a.server, nullptr);
  // A second server on the same address fails to listen.
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.NetAddr.Endpoint = a.server->Addr();
  auto b = cfg.ToServer(Bounded(), nullptr, component::TelemetrySettings{});
  // Building does not touch the address. The conflict shows only in Start, when the server tries
  // to listen on the port the first one holds.
  ASSERT_OK(b);
  EXPECT_TRUE((*b)->Start(Bounded()));
  // Registration after start fails; shutdown is idempotent.
  EXPECT_TRUE(a.server->RegisterService(std::make_shared<grpc::Service>()));
  a.server->Shutdown(Bounded());
  a.server->Shutdown(Bounded());
  EXPECT_FALSE(Send(PlainClient(a), Request(1)).ok());
}

// A receiver whose calls block until their context ends.
class Blocker final : public ptraceotlp::UnimplementedGRPCServer {
 public:
  Result<ptraceotlp::ExportResponse> Export(const Context& ctx, const ptraceotlp::ExportRequest&) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Set under the mutex and announced after it is released, so the waiting test can neither
      // miss the change nor wake up only to wait for the lock.
      entered = true;
    }
    cv.notify_all();
    // Blocks until the call's context ends, so this handler comes back only by cancellation or a
    // deadline. The error then returned is the context's own reason.
    ctx.Wait();
    return ctx.Err();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
};

TEST(BuildTest, ShutdownCancelsRunningCallsAtTheDeadline) {
  ServerConfig scfg = NewDefaultServerConfig();
  scfg.NetAddr.Endpoint = "127.0.0.1:0";
  auto srv = scfg.ToServer(Bounded(), nullptr, component::TelemetrySettings{});
  ASSERT_OK(srv);
  auto blocker = std::make_shared<Blocker>();
  // The test registers a Blocker, so it cannot use StartServer, which registers a Recorder.
  ASSERT_FALSE((*srv)->Register([&](grpc::ServerBuilder& b, const UnaryServerInterceptor& i) {
    return ptraceotlp::RegisterGRPCServer(b, blocker, i);
  }));
  ASSERT_OK((*srv)->Start(Bounded()));
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Endpoint = (*srv)->Addr();
  cfg.TLS.Insecure = true;
  // A Result must hold something before the thread runs. An error is the safe start: if the send
  // never stored its outcome, this text would say so.
  Result<ptraceotlp::ExportResponse> res = NewError("not sent");
  std::thread caller([&] { res = Send(cfg, Request(1)); });
  {
    std::unique_lock<std::mutex> lk(blocker->mu);
    // Shutdown must find a call in progress, or there would be nothing to cancel. The predicate
    // covers a handler that was entered before the wait began.
    blocker->cv.wait(lk, [&] { return blocker->entered; });
  }
  (*srv)->Shutdown(WithTimeout(Context::Background(), 100ms).first);
  // The client's own limit is 30 seconds, so the call ends soon only if Shutdown cancels it after
  // its 100 ms. Joining also makes res readable here without a lock.
  caller.join();
  EXPECT_FALSE(res.ok());
}

TEST(RoundTripTest, UnixSocket) {
  char tmpl[] = "/tmp/kes-configgrpc-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ServerConfig scfg = NewDefaultServerConfig();
  scfg.NetAddr.Transport = confignet::TransportTypeUnix;
  // A directory made for this test holds the socket, so the path is new and cannot meet a socket
  // left by another run.
  scfg.NetAddr.Endpoint = dir + "/s.sock";
  auto srv = scfg.ToServer(Bounded(), nullptr, component::TelemetrySettings{});
  ASSERT_OK(srv);
  auto rec = std::make_shared<Recorder>();
  ASSERT_FALSE((*srv)->Register([&](grpc::ServerBuilder& b, const UnaryServerInterceptor& i) {
    return ptraceotlp::RegisterGRPCServer(b, rec, i);
  }));
  ASSERT_OK((*srv)->Start(Bounded()));
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Endpoint = "unix://" + scfg.NetAddr.Endpoint;
  cfg.TLS.Insecure = true;
  ASSERT_OK(cfg.Validate());
  auto res = Send(cfg, Request(2));
  EXPECT_OK(res) << ErrText(res.error());
  EXPECT_EQ(rec->spans, 2);
  (*srv)->Shutdown(Bounded());
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// TLS

class TLSTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by all tests of the suite, which only read them. The
  // pointer is cleared after deletion so that no stale address is left behind.
  static void SetUpTestSuite() { pki_ = new configtls::testing::PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  ServerConfig TLSServer(bool client_ca) {
    ServerConfig scfg = NewDefaultServerConfig();
    configtls::ServerConfig t;
    t.Config.CertFile = pki_->Crt("server");
    t.Config.KeyFile = pki_->Key("server");
    // Naming a client CA is what makes the server demand a certificate from each client; without
    // it any client that trusts the server can connect.
    if (client_ca) t.ClientCAFile = pki_->Crt("ca");
    scfg.TLS = configoptional::Optional<configtls::ServerConfig>::Some(t);
    return scfg;
  }

  ClientConfig TLSClient(const Running& r) {
    ClientConfig cfg = NewDefaultClientConfig();
    cfg.Endpoint = "localhost:" + r.server->Addr().substr(r.server->Addr().rfind(':') + 1);
    cfg.TLS.Config.CAFile = pki_->Crt("ca");
    return cfg;
  }

  static configtls::testing::PKI* pki_;
};

configtls::testing::PKI* TLSTest::pki_ = nullptr;

TEST_F(TLSTest, ServerCertificate) {
  Running r = StartServer(TLSServer(false));
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = TLSClient(r);
  auto res = Send(cfg, Request(2));
  ASSERT_OK(res) << ErrText(res.error());
  EXPECT_EQ(r.recorder->spans, 2);

  // Without the CA (system CAs only) the server is not trusted.
  ClientConfig untrusted = cfg;
  // With no CA file the client falls back to the system's CAs, which do not know the one made for
  // these tests.
  untrusted.TLS.Config.CAFile.clear();
  EXPECT_EQ(CodeOf(Send(untrusted, Request(1)).error()), grpc::StatusCode::UNAVAILABLE);
  // ... unless verification is off.
  untrusted.TLS.InsecureSkipVerify = true;
  EXPECT_OK(Send(untrusted, Request(1)));

  // A name the certificate does not hold fails; the override names one it holds.
  ClientConfig wrong = cfg;
  // Replaces the name that is checked, not the host that is dialed: the connection still goes to
  // localhost and fails on the certificate alone.
  wrong.TLS.ServerName = "other.example";
  EXPECT_EQ(CodeOf(Send(wrong, Request(1)).error()), grpc::StatusCode::UNAVAILABLE);

  // A plaintext client cannot talk to the TLS server.
  ClientConfig plain = cfg;
  // Starts from an empty TLS section, so the CA file left in the copied configuration cannot lead
  // to a TLS connection.
  plain.TLS = configtls::ClientConfig{};
  plain.TLS.Insecure = true;
  EXPECT_FALSE(Send(plain, Request(1)).ok());
}

TEST_F(TLSTest, ClientCertificateRequired) {
  Running r = StartServer(TLSServer(true));
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = TLSClient(r);
  // The client trusts the server, but has no certificate to show and is turned away.
  EXPECT_FALSE(Send(cfg, Request(1)).ok());

  cfg.TLS.Config.CertFile = pki_->Crt("client");
  cfg.TLS.Config.KeyFile = pki_->Key("client");
  auto res = Send(cfg, Request(1));
  EXPECT_OK(res) << ErrText(res.error());

  // A client certificate of another CA is refused.
  cfg.TLS.Config.CertFile = pki_->Crt("client2");
  cfg.TLS.Config.KeyFile = pki_->Key("client2");
  EXPECT_FALSE(Send(cfg, Request(1)).ok());
  // One span in all: of the three attempts only the one with a certificate from the right CA was
  // served.
  EXPECT_EQ(r.recorder->spans, 1);
}

TEST_F(TLSTest, CredentialsOverTLS) {
  Extensions ext{{component::MustNewID("bearer"), std::make_shared<ServerAuth>()},
                 {component::MustNewID("oauth2client"), std::make_shared<ClientAuth>("good", true)}};
  ServerConfig scfg = TLSServer(false);
  scfg.Auth = configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID("bearer")});
  Running r = StartServer(scfg, &ext);
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = TLSClient(r);
  // UNAUTHENTICATED and not UNAVAILABLE: the TLS connection stands, and only the missing token is
  // the reason for the refusal.
  EXPECT_EQ(CodeOf(Send(cfg, Request(1), &ext).error()), grpc::StatusCode::UNAUTHENTICATED);
  cfg.Auth =
      configoptional::Optional<configauth::Config>::Some(configauth::Config{component::MustNewID("oauth2client")});
  auto res = Send(cfg, Request(1), &ext);
  ASSERT_OK(res) << ErrText(res.error());
  ASSERT_NE(r.recorder->Last().Auth, nullptr);
}

TEST_F(TLSTest, CredentialsSeeTheCallContext) {
  // true makes these credentials demand transport security, so this run covers the TLS path that
  // the plaintext test cannot reach.
  Extensions ext{{component::MustNewID("echo"), std::make_shared<ContextEcho>(true)}};
  ServerConfig scfg = TLSServer(false);
  scfg.IncludeMetadata = true;
  Running r = StartServer(scfg);
  ASSERT_NE(r.server, nullptr);
  ExpectCallContextReachesCredentials(TLSClient(r), r, ext);
}

TEST_F(TLSTest, ReloadedFilesServe) {
  // A client CA is needed here, because the settings below turn on its reloading as well as that
  // of the certificate and key.
  ServerConfig scfg = TLSServer(true);
  // gRPC watches files in whole seconds, which makes this the shortest interval it can take. The
  // files do not change during the test: it shows that credentials built on watched files serve a
  // mutual TLS call.
  scfg.TLS.Get()->Config.ReloadInterval = 1s;
  scfg.TLS.Get()->ReloadClientCAFile = true;
  ASSERT_OK(scfg.Validate());
  Running r = StartServer(scfg);
  ASSERT_NE(r.server, nullptr);
  ClientConfig cfg = TLSClient(r);
  cfg.TLS.Config.CertFile = pki_->Crt("client");
  cfg.TLS.Config.KeyFile = pki_->Key("client");
  auto res = Send(cfg, Request(1));
  EXPECT_OK(res) << ErrText(res.error());
}

TEST_F(TLSTest, BuildFailsOnMissingFiles) {
  ServerConfig scfg = TLSServer(false);
  // The path lies in the directory of the test certificates, but no such file was made. Building
  // reads the files, so the failure comes from ToServer, before Register or Start.
  scfg.TLS.Get()->Config.CertFile = pki_->Path("missing.crt");
  scfg.NetAddr.Endpoint = "127.0.0.1:0";
  auto srv = scfg.ToServer(Bounded(), nullptr, component::TelemetrySettings{});
  ASSERT_FALSE(srv.ok());
  EXPECT_NE(srv.error().Message().find("failed to load TLS"), std::string::npos) << srv.error().Message();

  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Endpoint = "localhost:4317";
  // The client reads its CA file when the channel is built, so a missing file is reported there
  // and not as a failed call later. No server has to listen on this endpoint.
  cfg.TLS.Config.CAFile = pki_->Path("missing.crt");
  auto conn = cfg.ToClientConn(Bounded(), nullptr, component::TelemetrySettings{});
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("failed to load CA CertPool File"), std::string::npos)
      << conn.error().Message();
}

}  // namespace
}  // namespace kes::configgrpc

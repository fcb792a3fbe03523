/*
 * Tests how the receiver's configuration is decoded, validated and written back. Most tests go
 * through Load, which decodes YAML over the factory's defaults just as a user's file would be, and
 * then look at the resulting sections or at what confmap::Validate says. The URL path type is also
 * tested directly through UnmarshalText, where each error can be compared.
 */
#include "core/receiver/otlpreceiver/config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/confmap/confmap.h"
#include "core/confmap/encode.h"
#include "core/confmap/validate.h"
#include "core/confmap/yaml.h"
#include "core/receiver/otlpreceiver/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::otlpreceiver {
namespace {

using namespace std::chrono_literals;

// The default configuration with yaml decoded over it.
Result<Config> Load(std::string_view yaml) {
  auto base = CreateDefaultConfig();
  // A copy, so decoding leaves the record held by base unchanged.
  Config cfg = confmap::ConfigAs<Config>(*base);
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error e = conf.Unmarshal(cfg)) return e;
  return cfg;
}

// The message is searched for rather than compared whole, so any text that confmap::Validate puts
// around it does not matter.
TEST(ConfigTest, DefaultsAreOffUntilWritten) {
  auto base = CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*base);
  EXPECT_FALSE(cfg.Protocols.GRPC.HasValue());
  EXPECT_FALSE(cfg.Protocols.HTTP.HasValue());
  Error err = confmap::Validate(cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("must specify at least one protocol when using the OTLP receiver"), std::string::npos);
}

TEST(ConfigTest, EmptySectionsTakeTheDefaults) {
  // A key with no value is enough to switch a section on; its fields then come from the defaults
  // stored in the optional.
  auto cfg = Load("protocols:\n  grpc:\n  http:\n");
  ASSERT_OK(cfg) << cfg.error().Message();
  const auto* g = cfg->Protocols.GRPC.Get();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->NetAddr.Endpoint, "localhost:4317");
  EXPECT_EQ(g->NetAddr.Transport, confignet::TransportTypeTCP);
  // 512 * 1024, the value the factory sets over the gRPC package's own default.
  EXPECT_EQ(g->ReadBufferSize, 524288);
  EXPECT_TRUE(g->Keepalive.HasValue());
  EXPECT_FALSE(g->TLS.HasValue());

  const auto* h = cfg->Protocols.HTTP.Get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->ServerConfig.NetAddr.Endpoint, "localhost:4318");
  EXPECT_EQ(h->ServerConfig.NetAddr.Transport, confignet::TransportTypeTCP);
  EXPECT_FALSE(h->ServerConfig.TLS.HasValue());
  EXPECT_EQ(h->ServerConfig.ReadHeaderTimeout, 0s);
  EXPECT_EQ(h->ServerConfig.WriteTimeout, 0s);
  EXPECT_EQ(h->ServerConfig.IdleTimeout, 0s);
  EXPECT_TRUE(h->ServerConfig.KeepAlivesEnabled);
  EXPECT_EQ(h->TracesURLPath.RawText(), "/v1/traces");
  EXPECT_EQ(h->MetricsURLPath.RawText(), "/v1/metrics");
  EXPECT_EQ(h->LogsURLPath.RawText(), "/v1/logs");
  EXPECT_OK(confmap::Validate(*cfg));
}

TEST(ConfigTest, Validation) {
  struct Case {
    const char* yaml;
    bool valid;
  };
  // A section can be written and still be off through "enabled: false", which counts as missing.
  // The last case has a transport switched on and fails all the same, so validation also reaches
  // the nested server settings.
  const Case cases[] = {
      {"protocols:\n", false},
      {"protocols:\n  grpc:\n    enabled: false\n", false},
      {"protocols:\n  grpc:\n    enabled: false\n  http:\n", true},
      {"protocols:\n  grpc:\n", true},
      {"protocols:\n  http:\n    endpoint: 127.0.0.1:0\n", true},
      {"protocols:\n  grpc:\n    max_recv_msg_size_mib: -1\n", false},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.yaml);
    // Even the invalid cases must decode, so that the failure comes from validation and not from
    // Load.
    ASSERT_OK(cfg) << c.yaml << cfg.error().Message();
    EXPECT_EQ(!confmap::Validate(*cfg), c.valid) << c.yaml;
  }
  // Only the written section is switched on.
  auto grpc_only = Load("protocols:\n  grpc:\n");
  EXPECT_FALSE(grpc_only->Protocols.HTTP.HasValue());
  // An unknown protocol name is a decoding error, found before any validation.
  EXPECT_FALSE(Load("protocols:\n  udp:\n").ok());
}

TEST(ConfigTest, SanitizedURLPath) {
  struct Case {
    const char* in;
    const char* want;  // null: an error
  };
  // "http:opaque" has a scheme but no path, so the empty result becomes "/". "1a:b" cannot be a
  // scheme because it starts with a digit, and is then refused for the colon in its first segment.
  // "//host:abc/p" reads "host:abc" as the authority and fails on the port.
  const Case cases[] = {
      {"/v1/traces", "/v1/traces"},
      {"v1/traces", "/v1/traces"},
      {"https://example.com:4318/custom/traces", "/custom/traces"},
      {"/v1/traces?key=value#frag", "/v1/traces"},
      {"", "/"},
      {"/", "/"},
      {"/a%20b", "/a b"},
      {"//host/p", "/p"},
      {"http:opaque", "/"},
      {"%zz", nullptr},
      {":nothing", nullptr},
      {"1a:b", nullptr},
      {"http://[::1/x", nullptr},
      {"//host:abc/p", nullptr},
      {"/bad\x01", nullptr},
  };
  for (const auto& c : cases) {
    SanitizedURLPath p;
    Error err = p.UnmarshalText(c.in);
    if (c.want == nullptr) {
      ASSERT_TRUE(err) << c.in;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(err.Message().rfind("invalid HTTP URL path set for signal: parse ", 0), 0u) << err.Message();
    } else {
      ASSERT_OK(err) << c.in << ": " << err.Message();
      EXPECT_EQ(p.RawText(), c.want) << c.in;
    }
  }
  SanitizedURLPath p;
  EXPECT_EQ(p.UnmarshalText("%zz").Message(), R"(invalid HTTP URL path set for signal: parse "%zz": invalid URL escape "%zz")");

  auto cfg = Load("protocols:\n  http:\n    traces_url_path: v1/x\n    logs_url_path: \"http://h/l?q\"\n");
  ASSERT_OK(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Protocols.HTTP.Get()->TracesURLPath.RawText(), "/v1/x");
  EXPECT_EQ(cfg->Protocols.HTTP.Get()->LogsURLPath.RawText(), "/l");
  EXPECT_FALSE(Load("protocols:\n  http:\n    metrics_url_path: \"%zz\"\n").ok());
}

TEST(ConfigTest, EmptyPathsAreLeftOutWhenWritten) {
  auto cfg = Load("protocols:\n  http:\n");
  ASSERT_OK(cfg);
  // Only the constructors can give an empty path, since UnmarshalText turns empty text into "/".
  // Being empty, it is left out under kOmitEmpty.
  cfg->Protocols.HTTP.Get()->MetricsURLPath = SanitizedURLPath();
  auto v = confmap::Encode(*cfg);
  ASSERT_OK(v);
  confmap::Conf out = confmap::Conf::NewFromStringMap(*v);
  EXPECT_EQ(out.Get("protocols::http::traces_url_path").AsString(), "/v1/traces");
  EXPECT_FALSE(out.IsSet("protocols::http::metrics_url_path"));
  // The endpoint sits directly under "http" because the server settings are squashed into that
  // section.
  EXPECT_EQ(out.Get("protocols::http::endpoint").AsString(), "localhost:4318");
}

}  // namespace
}  // namespace kes::otlpreceiver

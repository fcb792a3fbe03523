// Decoding and validation of the client and server settings from configuration text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/confighttp/client.h"
#include "core/config/confighttp/server.h"
#include "core/confmap/validate.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::confighttp {
namespace {

// Wraps parsed YAML for decoding. A parse failure is reported together with the text that caused
// it.
confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v) << text;
  return confmap::Conf::NewFromStringMap(*v);
}

TEST(ServerConfigDecodeTest, Keys) {
  ServerConfig cfg = NewDefaultServerConfig();
  // Unmarshal returns an Error that tests true on failure, so ASSERT_FALSE here means that
  // decoding succeeded.
  ASSERT_FALSE(C(R"(
endpoint: 127.0.0.1:4318
cors:
  allowed_origins: [https://app.example]
  allowed_headers: [x-custom]
  max_age: 60
auth:
  authenticator: bearer
  request_params: [token]
max_request_body_size: 1024
include_metadata: true
response_headers:
  x-served-by: kescol
compression_algorithms: []
read_timeout: 5s
keep_alives_enabled: false
middlewares:
  - id: trail
)")
                   .Unmarshal(cfg));
  EXPECT_EQ(cfg.NetAddr.Endpoint, "127.0.0.1:4318");
  ASSERT_TRUE(cfg.CORS.HasValue());
  EXPECT_THAT(cfg.CORS.Get()->AllowedOrigins, testing::ElementsAre("https://app.example"));
  EXPECT_EQ(cfg.CORS.Get()->MaxAge, 60);
  ASSERT_TRUE(cfg.Auth.HasValue());
  EXPECT_EQ(cfg.Auth.Get()->Config.AuthenticatorID.String(), "bearer");
  EXPECT_THAT(cfg.Auth.Get()->RequestParameters, testing::ElementsAre("token"));
  EXPECT_EQ(cfg.MaxRequestBodySize, 1024);
  EXPECT_TRUE(cfg.IncludeMetadata);
  ASSERT_EQ(cfg.ResponseHeaders.size(), 1u);
  EXPECT_EQ(cfg.ResponseHeaders[0].Value.RawText(), "kescol");
  // A present empty list stays present.
  ASSERT_TRUE(cfg.CompressionAlgorithms.has_value());
  EXPECT_TRUE(cfg.CompressionAlgorithms->empty());
  EXPECT_EQ(cfg.ReadTimeout, std::chrono::seconds(5));
  // This key is not in the text above. The minute comes from NewDefaultServerConfig, which shows
  // that decoding leaves the fields of absent keys alone.
  EXPECT_EQ(cfg.ReadHeaderTimeout, std::chrono::minutes(1));
  EXPECT_FALSE(cfg.KeepAlivesEnabled);
  ASSERT_EQ(cfg.Middlewares.size(), 1u);
  // No tls key was given, so the optional section has to stay unset rather than become a default
  // one.
  EXPECT_FALSE(cfg.TLS.HasValue());

  ServerConfig absent = NewDefaultServerConfig();
  ASSERT_OK(C("endpoint: localhost:4318\n").Unmarshal(absent));
  // The counterpart of the empty list above: a missing key gives no value, so "not configured" and
  // "configured as none" can be told apart.
  EXPECT_FALSE(absent.CompressionAlgorithms.has_value());
  // Decoding is strict: a key that matches no field is an error, not ignored.
  EXPECT_TRUE(C("endpoint: localhost:4318\nunknown: 1\n").Unmarshal(absent));
}

TEST(ServerConfigDecodeTest, TLSSectionValidates) {
  ServerConfig cfg = NewDefaultServerConfig();
  // An empty mapping is enough to make the section present. Decoding accepts it, since the need
  // for a certificate and key is checked by Validate alone.
  ASSERT_OK(C("tls: {}\n").Unmarshal(cfg));
  ASSERT_TRUE(cfg.TLS.HasValue());
  Error err = confmap::Validate(cfg);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("TLS configuration must include both certificate and key for server connections"));
}

TEST(ClientConfigDecodeTest, Keys) {
  ClientConfig cfg = NewDefaultClientConfig();
  ASSERT_FALSE(C(R"(
endpoint: https://backend.example:4318
proxy_url: http://proxy:3128
tls:
  insecure_skip_verify: true
timeout: 10s
headers:
  x-api-key: secret
auth:
  authenticator: bearer
compression: zstd
compression_params:
  level: 6
max_idle_conns: 5
idle_conn_timeout: 1m
cookies: {}
force_attempt_http2: false
)")
                   .Unmarshal(cfg));
  EXPECT_EQ(cfg.Endpoint, "https://backend.example:4318");
  EXPECT_EQ(cfg.ProxyURL, "http://proxy:3128");
  // Unlike the server's optional section, the client's TLS settings are a plain member and are
  // read without HasValue.
  EXPECT_TRUE(cfg.TLS.InsecureSkipVerify);
  EXPECT_EQ(cfg.Timeout, std::chrono::seconds(10));
  ASSERT_EQ(cfg.Headers.size(), 1u);
  EXPECT_EQ(cfg.Headers[0].Name, "x-api-key");
  EXPECT_TRUE(cfg.Auth.HasValue());
  EXPECT_EQ(cfg.Compression, configcompression::TypeZstd);
  EXPECT_EQ(cfg.CompressionParams.Level, 6);
  EXPECT_EQ(cfg.MaxIdleConns, 5);
  EXPECT_EQ(cfg.IdleConnTimeout, std::chrono::minutes(1));
  // As with the server's tls section, an empty mapping turns the option on.
  EXPECT_TRUE(cfg.Cookies.HasValue());
  EXPECT_FALSE(cfg.ForceAttemptHTTP2);
  // Level 6 is accepted for zstd, while the case below fails on its level.
  EXPECT_OK(confmap::Validate(cfg));

  ClientConfig bad = NewDefaultClientConfig();
  // Level 10 decodes as an ordinary number. It is refused only by Validate, which knows the
  // compression type: gzip levels end at 9.
  ASSERT_OK(C("compression: gzip\ncompression_params: {level: 10}\n").Unmarshal(bad));
  Error err = confmap::Validate(bad);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("unsupported parameters {Level:10} for compression type \"gzip\""));
}

}  // namespace
}  // namespace kes::confighttp

/*
 * Tests the configuration from its defaults, through YAML decoding, to validation. Decode lays a
 * YAML text over the factory's defaults, so a test writes just the keys it is about. The HMAC key
 * rules depend on two keys together, so they have a table of their own that compares whole
 * validation messages.
 */
#include "collection/processor/redactionprocessor/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "collection/processor/redactionprocessor/factory.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::redactionprocessor {
namespace {

Result<Config> Decode(std::string_view yaml) {
  return processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
}

TEST(Config, DefaultsAreEmpty) {
  auto def = CreateDefaultConfig();
  const Config& c = confmap::ConfigAs<Config>(*def);
  EXPECT_FALSE(c.AllowAllKeys);
  EXPECT_TRUE(c.AllowedKeys.empty() && c.IgnoredKeys.empty() && c.IgnoredKeyPatterns.empty());
  EXPECT_TRUE(c.BlockedKeyPatterns.empty() && c.BlockedValues.empty() && c.AllowedValues.empty());
  EXPECT_FALSE(c.RedactAllTypes);
  EXPECT_EQ(c.HashFunctionName.Name(), "");
  EXPECT_TRUE(c.HMACKey.empty());
  EXPECT_EQ(c.Summary, "");
  EXPECT_FALSE(c.DBSanitizer.SQLConfig.Enabled);
  // has_value() is tested because an unset flag is distinct from an explicit false, which
  // EveryKeyDecodes covers.
  EXPECT_FALSE(c.DBSanitizer.SanitizeSpanName.has_value());
  EXPECT_FALSE(c.DBSanitizer.AllowFallbackWithoutSystem);
  EXPECT_FALSE(c.URLSanitizer.Enabled);
  EXPECT_FALSE(c.URLSanitizer.SanitizeSpanName.has_value());
  EXPECT_OK(c.Validate());
}

// Each top-level key gets a value unlike its default, so a field that Visit did not bind would
// show up as a decode error or a mismatch.
TEST(Config, EveryKeyDecodes) {
  auto c = Decode(R"(
allow_all_keys: true
allowed_keys: [a, b]
ignored_keys: [i]
ignored_key_patterns: ["^ig"]
blocked_key_patterns: [".*token.*"]
blocked_values: ["\\d{4}"]
allowed_values: [".*@example.com"]
redact_all_types: true
hash_function: HMAC-SHA256
hmac_key: "0123456789abcdef0123456789abcdef"
summary: debug
db_sanitizer:
  sql: {enabled: true, attributes: [db.statement]}
  redis: {enabled: true, attributes: [db.redis]}
  valkey: {enabled: true, attributes: [v]}
  memcached: {enabled: true, attributes: [m]}
  mongo: {enabled: true, attributes: [q]}
  opensearch: {enabled: true, attributes: [o]}
  es: {enabled: true, attributes: [e]}
  sanitize_span_name: false
url_sanitizer:
  enabled: true
  attributes: [http.url]
  sanitize_span_name: false
)");
  ASSERT_OK(c);
  EXPECT_TRUE(c->AllowAllKeys);
  EXPECT_EQ(c->AllowedKeys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->IgnoredKeys, (std::vector<std::string>{"i"}));
  EXPECT_EQ(c->IgnoredKeyPatterns, (std::vector<std::string>{"^ig"}));
  EXPECT_EQ(c->BlockedKeyPatterns, (std::vector<std::string>{".*token.*"}));
  // The raw string hands both backslashes to YAML, whose double quotes reduce them to one, so the
  // stored pattern is \d{4}.
  EXPECT_EQ(c->BlockedValues, (std::vector<std::string>{"\\d{4}"}));
  EXPECT_EQ(c->AllowedValues, (std::vector<std::string>{".*@example.com"}));
  EXPECT_TRUE(c->RedactAllTypes);
  // Written as HMAC-SHA256 above; UnmarshalText stores it in lower case.
  EXPECT_EQ(c->HashFunctionName.Name(), "hmac-sha256");
  EXPECT_EQ(c->HMACKey.value(), "0123456789abcdef0123456789abcdef");
  // The marshalled form hides the key that value() returns in full.
  EXPECT_EQ(c->HMACKey.MarshalText(), "[REDACTED]");
  EXPECT_EQ(c->Summary, "debug");
  const auto& d = c->DBSanitizer;
  // Every kind lists one attribute above, so a size of 1 shows that its own list was decoded.
  for (const auto* k : {&d.SQLConfig, &d.RedisConfig, &d.ValkeyConfig, &d.MemcachedConfig, &d.MongoConfig,
                        &d.OpenSearchConfig, &d.ESConfig}) {
    EXPECT_TRUE(k->Enabled);
    EXPECT_EQ(k->Attributes.size(), 1u);
  }
  EXPECT_EQ(d.SQLConfig.Attributes[0], "db.statement");
  EXPECT_EQ(d.SanitizeSpanName, std::optional<bool>(false));
  EXPECT_TRUE(c->URLSanitizer.Enabled);
  EXPECT_EQ(c->URLSanitizer.Attributes, (std::vector<std::string>{"http.url"}));
  EXPECT_EQ(c->URLSanitizer.SanitizeSpanName, std::optional<bool>(false));
  // The key is 32 bytes long, exactly the minimum for hmac-sha256.
  EXPECT_OK(c->Validate());
}

TEST(Config, HashFunctionNames) {
  struct Case {
    std::string text, want, error;
  };
  // A row with an error must fail with it, and its want is unused. SHA256 shows that the message
  // quotes the lower-cased text, and hmac that a mere prefix of a known name does not match. The
  // quotes in '' give YAML an empty string rather than a null.
  const Case cases[] = {
      {"sha1", "sha1", ""},
      {"SHA1", "sha1", ""},
      {"Md5", "md5", ""},
      {"sha3", "sha3", ""},
      {"hmac-sha256", "hmac-sha256", ""},
      {"HMAC-SHA512", "hmac-sha512", ""},
      {"''", "", ""},
      {"SHA256", "",
       "unknown HashFunction sha256, allowed functions are sha1, sha3, md5, hmac-sha256 and hmac-sha512"},
      {"hmac", "", "unknown HashFunction hmac, allowed functions are sha1, sha3, md5, hmac-sha256 and hmac-sha512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Decode("hash_function: " + c.text);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->HashFunctionName.Name(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // A substring match leaves room for context that decoding may put around the message.
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST(Config, Validation) {
  struct Case {
    std::string yaml, error;
  };
  // The rows sit on both sides of each limit: 31 bytes fail and 32 pass for hmac-sha256, 40 fail
  // and 64 pass for hmac-sha512. The last two show that md5 needs no key and that a short key
  // alone is no error.
  const Case cases[] = {
      {"hash_function: hmac-sha256", "hmac_key must not be empty when hash_function is \"hmac-sha256\""},
      {"hash_function: hmac-sha512\nhmac_key: ''", "hmac_key must not be empty when hash_function is \"hmac-sha512\""},
      {"hash_function: hmac-sha256\nhmac_key: " + std::string(31, 'k'),
       "hmac_key must be at least 32 bytes long for \"hmac-sha256\", got 31 bytes"},
      {"hash_function: hmac-sha512\nhmac_key: " + std::string(40, 'k'),
       "hmac_key must be at least 64 bytes long for \"hmac-sha512\", got 40 bytes"},
      {"hash_function: hmac-sha256\nhmac_key: " + std::string(32, 'k'), ""},
      {"hash_function: hmac-sha512\nhmac_key: " + std::string(64, 'k'), ""},
      {"hash_function: md5", ""},
      {"hmac_key: short", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processortest::ValidationMessage<Config>(CreateDefaultConfig(), c.yaml), c.error) << c.yaml;
  }
}

// Each text is one letter short of a real key, allowed_keys at the top level and enabled in a
// nested record, so a misspelling is an error at either depth.
TEST(Config, UnknownKeysRefused) {
  EXPECT_FALSE(Decode("allowed_key: [a]").ok());
  EXPECT_FALSE(Decode("db_sanitizer: {sql: {enable: true}}").ok());
}

}  // namespace
}  // namespace kes::redactionprocessor

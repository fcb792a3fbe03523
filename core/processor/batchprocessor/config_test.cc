/*
 * Pins the default values, the outcome and message of each validation rule, and the decoding of
 * YAML into a Config. The default and decoding tests start from CreateDefaultConfig. The
 * validation cases build Config directly, so a member they leave out takes the struct's own
 * initializer, such as a size of 0, and not the factory's default.
 */
#include "core/processor/batchprocessor/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/confmap/confmap.h"
#include "core/processor/batchprocessor/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::batchprocessor {
namespace {

using namespace std::chrono_literals;

TEST(Config, Defaults) {
  component::ConfigPtr def = CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_EQ(cfg.Timeout, 200ms);
  EXPECT_EQ(cfg.SendBatchSize, 8192u);
  EXPECT_EQ(cfg.SendBatchMaxSize, 0u);
  EXPECT_TRUE(cfg.MetadataKeys.empty());
  EXPECT_EQ(cfg.MetadataCardinalityLimit, 1000u);
  EXPECT_OK(cfg.Validate());
}

TEST(Config, Validate) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;  // empty: valid
  };
  // "size rule first" breaks two rules at once to fix which message wins: 2 > 1 returns before the
  // timeout of -1ns is looked at.
  const Case cases[] = {
      {"max equal to size", Config{.Timeout = 1s, .SendBatchSize = 100, .SendBatchMaxSize = 100}, ""},
      {"max zero", Config{.Timeout = 1s, .SendBatchSize = 100000, .SendBatchMaxSize = 0}, ""},
      {"max below size", Config{.Timeout = 1s, .SendBatchSize = 101, .SendBatchMaxSize = 100},
       "send_batch_max_size must be greater or equal to send_batch_size"},
      {"keys differing in case", Config{.MetadataKeys = {"Tenant", "tenant"}},
       "duplicate entry in metadata_keys: \"tenant\" (case-insensitive)"},
      {"distinct keys", Config{.MetadataKeys = {"tenant", "region"}}, ""},
      {"negative timeout", Config{.Timeout = -1ns}, "timeout must be greater or equal to 0"},
      {"size rule first", Config{.Timeout = -1ns, .SendBatchSize = 2, .SendBatchMaxSize = 1},
       "send_batch_max_size must be greater or equal to send_batch_size"},
      {"no cardinality bound checked", Config{.MetadataKeys = {"a"}, .MetadataCardinalityLimit = 0}, ""},
  };
  for (const Case& c : cases) {
    Error err = c.cfg.Validate();
    if (c.want.empty()) {
      EXPECT_OK(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST(Config, DecodesKeys) {
  // The copy is made before the temporary config pointer dies at the end of this statement.
  Config c = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  // Each value differs from its default (5s against 200ms, 10 against 8192), so a key that was not
  // decoded shows up below.
  auto v = confmap::ParseYAML(
      "timeout: 5s\nsend_batch_size: 10\nsend_batch_max_size: 20\nmetadata_keys: [a, B]\n"
      "metadata_cardinality_limit: 3\n");
  ASSERT_OK(v);
  Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(c);
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(c.Timeout, 5s);
  EXPECT_EQ(c.SendBatchSize, 10u);
  EXPECT_EQ(c.SendBatchMaxSize, 20u);
  // "B" keeps its case, because Validate lowers only a local copy of a key.
  EXPECT_EQ(c.MetadataKeys, (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(c.MetadataCardinalityLimit, 3u);
}

}  // namespace
}  // namespace kes::batchprocessor

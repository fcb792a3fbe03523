/*
 * Checks the queue settings from YAML text to decoded values and validation results. Each test
 * puts a fragment under the sending_queue key and decodes it into a holder that starts from the
 * defaults, so keys the fragment leaves out keep their default values. Decoding and validation are
 * separate steps, and a fragment can pass the first and fail the second.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/config.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queuebatch {
namespace {

struct Holder {
  // The section starts out enabled, so a fragment needs no enabled key; enabled: false turns it
  // off.
  configoptional::Optional<Config> queue = configoptional::Some(NewDefaultConfig());
  template <class V>
  void Visit(V& v) {
    v("sending_queue", queue);
  }
};

// Lines of the fragment must be indented, or they would not nest under sending_queue. Only parse
// and decode errors come back from here; validation is left to the caller.
Result<Holder> Decode(const std::string& yaml) {
  Holder h;
  auto v = confmap::ParseYAML("sending_queue:\n" + yaml);
  if (!v.ok()) return v.error();
  if (Error e = confmap::Conf::NewFromStringMap(*v).Unmarshal(h)) return e;
  return h;
}

TEST(ConfigTest, Defaults) {
  Config c = NewDefaultConfig();
  EXPECT_FALSE(c.WaitForResult);
  EXPECT_EQ(c.Sizer, request::SizerTypeRequests);
  EXPECT_EQ(c.QueueSize, 1000);
  EXPECT_FALSE(c.BlockOnOverflow);
  EXPECT_FALSE(c.StorageID.has_value());
  EXPECT_EQ(c.NumConsumers, 10);
  EXPECT_FALSE(c.Batch.HasValue()) << "prepared but not enabled";
  // Turns the prepared defaults into a value so that they can be read. This changes c, which is
  // why the validation below uses a fresh config.
  const BatchConfig* b = c.Batch.GetOrInsertDefault();
  EXPECT_EQ(b->FlushTimeout, std::chrono::milliseconds(200));
  EXPECT_EQ(b->Sizer, request::SizerTypeItems);
  EXPECT_EQ(b->MinSize, 8192);
  EXPECT_EQ(b->MaxSize, 0);
  EXPECT_TRUE(b->Partition.MetadataKeys.empty());
  EXPECT_OK(confmap::Validate(NewDefaultConfig()));
}

TEST(ConfigTest, DecodeAndValidate) {
  struct Case {
    std::string yaml;
    std::string err;
  };
  // An empty err means the section is valid. Where a case breaks two rules, as the first one does,
  // the expected text is that of the rule checked first. The two cases with a minimum of 2000
  // differ only in the batch sizer: bytes compares with the queue size, items does not.
  const std::vector<Case> cases = {
      {"  num_consumers: 0\n  queue_size: 0", "`num_consumers` must be positive"},
      {"  queue_size: 0", "`queue_size` must be positive"},
      {"  storage: file_storage\n  wait_for_result: true",
       "`wait_for_result` is not supported with a persistent queue configured with `storage`"},
      {"  storage: file_storage", ""},
      {"  sizer: bytes\n  queue_size: 1000\n  batch:\n    min_size: 2000",
       "`min_size` must be less than or equal to `queue_size`"},
      {"  sizer: bytes\n  queue_size: 1000\n  batch:\n    sizer: items\n    min_size: 2000", ""},
      {"  sizer: requests\n  batch:\n    flush_timeout: 1s",
       "`batch` supports only `items` or `bytes` sizer, found \"requests\""},
      {"  batch:\n    flush_timeout: 1s", ""},
      {"  batch:\n    flush_timeout: 0s", "`flush_timeout` must be positive, found 0"},
      {"  batch:\n    flush_timeout: -1s", "`flush_timeout` must be positive, found -1000000000"},
      {"  batch:\n    min_size: -1", "`min_size` must be non-negative, found -1"},
      {"  batch:\n    max_size: -1\n    min_size: 0", "`max_size` must be non-negative, found -1"},
      {"  batch:\n    min_size: 10\n    max_size: 5", "`max_size` (5) must be greater or equal to `min_size` (10)"},
      {"  batch:\n    min_size: 10\n    max_size: 0", ""},
      {"  batch:\n    partition:\n      metadata_keys: [Tenant, tenant]",
       "duplicate entry in metadata_keys: \"tenant\" (case-insensitive)"},
      {"  batch:\n    enabled: false\n    flush_timeout: 0s", ""},
  };
  for (const auto& c : cases) {
    auto h = Decode(c.yaml);
    ASSERT_OK(h) << c.yaml << ": " << h.error().Message();
    const Config* cfg = h->queue.Get();
    ASSERT_NE(cfg, nullptr);
    Error err = confmap::Validate(*cfg);
    if (c.err.empty()) {
      EXPECT_OK(err) << c.yaml << ": " << err.Message();
    } else {
      // The validation walk puts the section's path in front of the errors of nested sections.
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.yaml << ": " << err.Message();
    }
  }
}

// The queue's sizer reaches the batch only if it was written out and the batch names none. In the
// last case the queue keeps its default of requests, and the batch stays with items.
TEST(ConfigTest, SizerPropagatesToAnEnabledBatchOnly) {
  auto h = Decode("  sizer: bytes\n  batch:\n    min_size: 10");
  ASSERT_OK(h);
  EXPECT_EQ(h->queue.Get()->Batch.Get()->Sizer, request::SizerTypeBytes);

  h = Decode("  sizer: bytes\n  batch:\n    sizer: items");
  ASSERT_OK(h);
  EXPECT_EQ(h->queue.Get()->Batch.Get()->Sizer, request::SizerTypeItems);

  h = Decode("  sizer: bytes");
  ASSERT_OK(h);
  EXPECT_FALSE(h->queue.Get()->Batch.HasValue());

  h = Decode("  batch:\n    min_size: 10");
  ASSERT_OK(h);
  EXPECT_EQ(h->queue.Get()->Batch.Get()->Sizer, request::SizerTypeItems);
}

// Sizer names are case-sensitive and unknown keys are refused, both already while decoding.
TEST(ConfigTest, DecodeErrors) {
  EXPECT_FALSE(Decode("  sizer: Items").ok());
  EXPECT_FALSE(Decode("  unknown_key: 1").ok());
  auto h = Decode("  enabled: false");
  ASSERT_OK(h);
  EXPECT_FALSE(h->queue.HasValue());
  h = Decode("  storage: file_storage/q\n  num_consumers: 3\n  block_on_overflow: true");
  ASSERT_OK(h);
  EXPECT_EQ(h->queue.Get()->StorageID->String(), "file_storage/q");
  EXPECT_EQ(h->queue.Get()->NumConsumers, 3);
  EXPECT_TRUE(h->queue.Get()->BlockOnOverflow);
}

TEST(ConfigTest, Encodes) {
  auto enc = confmap::Encode(NewDefaultConfig());
  ASSERT_OK(enc) << enc.error().Message();
  EXPECT_EQ(enc->AsMap().at("sizer"), confmap::Value(std::string("requests")));
  EXPECT_EQ(enc->AsMap().at("queue_size"), confmap::Value(int64_t{1000}));
}

}  // namespace
}  // namespace kes::exporterhelper::queuebatch

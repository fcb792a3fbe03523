/*
 * Remembers which policy decided a trace, behind one Cache interface with an LRU and a no-op
 * version. Both LRU operations reduce the trace identifier to 64 bits with CacheKey, so Get finds
 * what Put stored under the same right half.
 */
#include "collection/processor/tailsamplingprocessor/internal/cache/cache.h"

namespace kes::tailsampling::cache {

uint64_t CacheKey(const pcommon::TraceID& id) {
  uint64_t k = 0;
  // Byte 15 goes in first and ends up highest. With byte 8 = 0x02, byte 9 = 0x01 and the rest
  // zero, k becomes 0x01, then 0x0102.
  for (int i = 15; i >= 8; --i) k = (k << 8) | id.bytes[static_cast<size_t>(i)];
  return k;
}

namespace {

class LRUDecisionCache final : public Cache {
 public:
  explicit LRUDecisionCache(size_t size) : cache_(size) {}
  std::optional<DecisionMetadata> Get(const pcommon::TraceID& id) override { return cache_.Get(CacheKey(id)); }
  void Put(const pcommon::TraceID& id, DecisionMetadata metadata) override {
    cache_.Add(CacheKey(id), std::move(metadata));
  }

 private:
  lru::Cache<uint64_t, DecisionMetadata> cache_;
};

class NopDecisionCache final : public Cache {
 public:
  std::optional<DecisionMetadata> Get(const pcommon::TraceID&) override { return std::nullopt; }
  void Put(const pcommon::TraceID&, DecisionMetadata) override {}
};

}  // namespace

Result<std::unique_ptr<Cache>> NewLRUDecisionCache(int64_t size) {
  // Checked before the cast to size_t, which would turn -1 into a huge size.
  if (size <= 0) return NewError("must provide a positive size");
  return std::unique_ptr<Cache>(std::make_unique<LRUDecisionCache>(static_cast<size_t>(size)));
}

std::unique_ptr<Cache> NewNopDecisionCache() { return std::make_unique<NopDecisionCache>(); }

}  // namespace kes::tailsampling::cache

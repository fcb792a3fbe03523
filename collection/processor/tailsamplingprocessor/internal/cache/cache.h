// Caches of recent decisions by trace identifier: a least-recently-used cache keyed by the
// identifier's right half, and a cache that remembers nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "collection/internal/common/lru/lru.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/ids.h"

namespace kes::tailsampling::cache {

struct DecisionMetadata {
  std::string PolicyName;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::optional<DecisionMetadata> Get(const pcommon::TraceID& id) = 0;
  virtual void Put(const pcommon::TraceID& id, DecisionMetadata metadata) = 0;
};

// Bytes 8 to 15 of the identifier as a little-endian unsigned integer.
uint64_t CacheKey(const pcommon::TraceID& id);

// size entries; a size of 0 or less fails with "must provide a positive size".
Result<std::unique_ptr<Cache>> NewLRUDecisionCache(int64_t size);
std::unique_ptr<Cache> NewNopDecisionCache();

}  // namespace kes::tailsampling::cache

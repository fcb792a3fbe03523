// The batch processor's configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::batchprocessor {

struct Config {
  // Time after which a shard's batch is sent even when smaller than SendBatchSize; 0: no timer.
  std::chrono::nanoseconds Timeout{};
  // Number of items at which a batch is sent; 0: no timer, every arrival is sent at once.
  uint32_t SendBatchSize = 0;
  // Largest number of items in one sent batch; 0: no upper bound.
  uint32_t SendBatchMaxSize = 0;
  // Client-metadata keys whose values select the shard; compared without regard to case.
  std::vector<std::string> MetadataKeys;
  // Largest number of shards when MetadataKeys is set; 0: no limit.
  uint32_t MetadataCardinalityLimit = 0;

  template <class V>
  void Visit(V& v) {
    v("timeout", Timeout);
    v("send_batch_size", SendBatchSize);
    v("send_batch_max_size", SendBatchMaxSize);
    v("metadata_keys", MetadataKeys);
    v("metadata_cardinality_limit", MetadataCardinalityLimit);
  }

  // The first failing check gives its error.
  Error Validate() const;
};

}  // namespace kes::batchprocessor

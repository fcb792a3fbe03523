// The batch processor: gathers the containers it is given into larger batches per shard and hands
// a batch to the next consumer when it reaches send_batch_size items or when its timer expires,
// cut into pieces of at most send_batch_max_size items.
//
// A consume call only queues the container on its shard and returns; exports happen later on the
// processor's own threads and their failures are logged ("Sender failed"), never returned.
// Without metadata_keys there is one shard. With metadata_keys every distinct combination of the
// values of those client-metadata keys gets a shard (up to metadata_cardinality_limit); each
// shard's exports carry that metadata in their context.
//
// Threads: shards do not own threads. They run on a small bounded pool of workers plus one timer
// thread per processor (shard_pool.h), so the number of threads does not grow with the number of
// shards that peers make by sending distinct metadata values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/consumer/consumer.h"
#include "core/processor/batchprocessor/config.h"
#include "core/processor/processor.h"

namespace kes::batchprocessor {

// Refusal of a new shard beyond metadata_cardinality_limit (wrapped as a permanent error):
// "too many batcher metadata-value combinations".
const Error& ErrTooManyBatchers();

// Refusal of data handed in after Shutdown: "batch processor is shut down".
const Error& ErrShutdown();

// The most worker threads a processor with metadata shards uses (fewer on machines with fewer
// CPUs); a processor with its single shard uses one.
inline constexpr size_t kMaxShardWorkers = 8;

// What tests and the factory see of a signal's processor beyond the processor contract.
class Inspectable {
 public:
  virtual ~Inspectable() = default;
  // Worker threads running now (the timer thread not counted).
  virtual size_t WorkerCount() const = 0;
  // The number of shards made so far (1 in single-shard mode).
  virtual int64_t CurrentMetadataCardinality() const = 0;
};

Result<std::shared_ptr<processor::Traces>> NewTracesBatchProcessor(const processor::Settings& set,
                                                                   std::shared_ptr<consumer::Traces> next,
                                                                   const Config& cfg);
Result<std::shared_ptr<processor::Metrics>> NewMetricsBatchProcessor(const processor::Settings& set,
                                                                     std::shared_ptr<consumer::Metrics> next,
                                                                     const Config& cfg);
Result<std::shared_ptr<processor::Logs>> NewLogsBatchProcessor(const processor::Settings& set,
                                                               std::shared_ptr<consumer::Logs> next,
                                                               const Config& cfg);

}  // namespace kes::batchprocessor

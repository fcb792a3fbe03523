// The ring of batches that makes each trace come due for its decision after the configured wait:
// n slots of trace-identifier sets plus the set being filled, one set handed out per tick.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "collection/processor/tailsamplingprocessor/pkg/tailstorageextension/tailstorage.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/ids.h"

namespace kes::idbatcher {

using Batch = std::unordered_set<pcommon::TraceID, tailstorageextension::TraceIDHash>;

struct TakenBatch {
  Batch batch;
  bool more = false;
};

// Every operation holds one lock for its whole run.
class Batcher {
 public:
  // n batches (at least 1: 0 fails with "invalid number of batches, it must be greater than
  // zero"), each new set with room for capacity identifiers.
  static Result<std::unique_ptr<Batcher>> New(uint64_t n, uint64_t capacity);

  // Adds id to the set being filled; returns that set's batch identifier (takeID + n).
  uint64_t AddToCurrentBatch(const pcommon::TraceID& id);
  // Hands out the oldest batch and rotates the ring; after Stop, drains it (more is false once the
  // set being filled was handed out).
  TakenBatch CloseCurrentAndTakeFirstBatch();
  // Moves id from batch b to the batch handed out d calls from now, when that is earlier; returns
  // the batch that now holds it.
  uint64_t MoveToEarlierBatch(const pcommon::TraceID& id, uint64_t b, uint64_t d);
  // Removes id from batch b unless b was already handed out.
  void RemoveFromBatch(const pcommon::TraceID& id, uint64_t b);
  void Stop();

 private:
  Batcher(uint64_t n, uint64_t capacity);
  Batch NewBatch(size_t capacity) const;

  std::mutex mux_;
  uint64_t take_id_ = 0;
  std::vector<std::optional<Batch>> batches_;
  std::optional<Batch> current_batch_;
  uint64_t new_batches_initial_capacity_;
  uint64_t last_batch_id_ = std::numeric_limits<uint64_t>::max();
  bool stopped_ = false;
};

}  // namespace kes::idbatcher

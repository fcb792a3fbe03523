/*
 * Delays trace identifiers by a fixed number of ticks using a ring of sets. Batch k lives in slot
 * k % n while take_id_ <= k < take_id_ + n, and until Stop the set being filled is batch take_id_
 * + n. Each take empties the oldest slot, puts the filled set there and advances take_id_.
 */
#include "collection/processor/tailsamplingprocessor/internal/idbatcher/id_batcher.h"

#include <algorithm>

namespace kes::idbatcher {

Result<std::unique_ptr<Batcher>> Batcher::New(uint64_t n, uint64_t capacity) {
  if (n == 0) return NewError("invalid number of batches, it must be greater than zero");
  return std::unique_ptr<Batcher>(new Batcher(n, capacity));
}

Batcher::Batcher(uint64_t n, uint64_t capacity) : batches_(n), new_batches_initial_capacity_(capacity) {
  current_batch_ = NewBatch(capacity);
}

Batch Batcher::NewBatch(size_t capacity) const {
  Batch b;
  b.reserve(capacity);
  return b;
}

uint64_t Batcher::AddToCurrentBatch(const pcommon::TraceID& id) {
  std::lock_guard lk(mux_);
  // Handing out the filling set at the end of a drain leaves none, so one is made before the
  // insert.
  if (!current_batch_) current_batch_ = NewBatch(new_batches_initial_capacity_);
  current_batch_->insert(id);
  return take_id_ + batches_.size();
}

TakenBatch Batcher::CloseCurrentAndTakeFirstBatch() {
  std::lock_guard lk(mux_);
  if (take_id_ < last_batch_id_) {
    auto& slot = batches_[take_id_ % batches_.size()];
    std::optional<Batch> taken = std::move(slot);
    // A moved-from optional still counts as holding a value; the reset makes the slot empty when
    // no new set replaces it after Stop.
    slot.reset();
    if (!stopped_) {
      // A new set gets room for at least as many identifiers as the batch just taken.
      const size_t room = std::max<size_t>(new_batches_initial_capacity_, taken ? taken->size() : 0);
      // The filled set is batch take_id_ + n, which maps to the slot just emptied: with n = 3 and
      // take_id_ = 4, batch 7 goes to slot 1.
      slot = std::move(current_batch_);
      current_batch_ = NewBatch(room);
    }
    ++take_id_;
    return {taken ? std::move(*taken) : Batch(), true};
  }
  TakenBatch out{current_batch_ ? std::move(*current_batch_) : Batch(), false};
  current_batch_.reset();
  return out;
}

uint64_t Batcher::MoveToEarlierBatch(const pcommon::TraceID& id, uint64_t b, uint64_t d) {
  std::lock_guard lk(mux_);
  const uint64_t n = batches_.size();
  const uint64_t target = take_id_ + d;
  // Batches can only be brought forward; an equal or later target changes nothing.
  if (target >= b) return b;
  if (b == take_id_ + n) {
    if (current_batch_) current_batch_->erase(id);
  } else if (auto& slot = batches_[b % n]; slot) {
    slot->erase(id);
  }
  auto& dest = batches_[target % n];
  if (!dest) dest = NewBatch(new_batches_initial_capacity_);
  dest->insert(id);
  return target;
}

void Batcher::RemoveFromBatch(const pcommon::TraceID& id, uint64_t b) {
  std::lock_guard lk(mux_);
  const uint64_t n = batches_.size();
  if (b == take_id_ + n) {
    if (current_batch_) current_batch_->erase(id);
  } else if (b >= take_id_ && b < take_id_ + n) {
    if (auto& slot = batches_[b % n]; slot) slot->erase(id);
  }
}

void Batcher::Stop() {
  std::lock_guard lk(mux_);
  stopped_ = true;
  // Allows exactly n more takes from the ring; the take after those hands out the filling set with
  // more = false.
  last_batch_id_ = take_id_ + batches_.size();
}

}  // namespace kes::idbatcher

/*
 * Carries out the larger list operations on a handle that points at a vector of values and at a
 * state shared with other handles. Writers assert the state before they touch the vector, while
 * reads and comparisons pass the bare vector to the detail helpers.
 */
#include "core/pdata/pcommon/slice.h"

#include "core/pdata/pcommon/value_ops.h"

namespace kes::pcommon {

namespace pi = pdata::internal;

Value Slice::AppendEmpty() const {
  state_->AssertMutable();
  orig_->emplace_back();
  return Value(&orig_->back(), state_);
}

void Slice::EnsureCapacity(int64_t n) const {
  state_->AssertMutable();
  // A negative n also returns here, so the cast to size_t below cannot wrap.
  if (n <= static_cast<int64_t>(orig_->capacity())) return;
  orig_->reserve(static_cast<size_t>(n));
}

void Slice::MoveAndAppendTo(Slice dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Without this return the swap at the end would wipe the list that was just appended to itself.
  if (orig_ == dest.orig_) return;
  if (dest.orig_->capacity() == 0) {
    *dest.orig_ = std::move(*orig_);
  } else {
    dest.orig_->insert(dest.orig_->end(), std::make_move_iterator(orig_->begin()),
                       std::make_move_iterator(orig_->end()));
  }
  // Swapping with a temporary frees the storage, which clear() would keep.
  Vec().swap(*orig_);
}

void Slice::CopyTo(Slice dest) const {
  dest.state_->AssertMutable();
  if (orig_ == dest.orig_) return;
  pi::CopyAnyValueSlice(*dest.orig_, *orig_);
}

RawSlice Slice::AsRaw() const { return detail::ListAsRaw(*orig_); }

Error Slice::FromRaw(const RawSlice& raw) const {
  state_->AssertMutable();
  if (raw.empty()) {
    Vec().swap(*orig_);
    return Error();
  }
  // Elements are built aside and moved in at the end, so a failed conversion leaves an empty slot
  // and the later ones still run.
  Vec fresh(raw.size());
  std::vector<Error> errs;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (Error err = Value(&fresh[i], state_).FromRaw(raw[i])) errs.push_back(std::move(err));
  }
  *orig_ = std::move(fresh);
  return Join(errs, "; ");
}

bool Slice::Equal(Slice other) const { return detail::ListsEqual(*orig_, *other.orig_); }

OwnedSlice NewSlice() { return OwnedSlice(); }

}  // namespace kes::pcommon

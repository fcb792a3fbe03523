// Slice: a list of attribute values (the elements of a list value, or a standalone list).
//
// A Value taken from a slice (At, AppendEmpty, All) is valid until the list changes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/error.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/state.h"
#include "core/pdata/internal/wrappers.h"
#include "core/pdata/pcommon/value.h"

namespace kes::pcommon {

class Slice {
 public:
  using Vec = std::vector<pdata::internal::AnyValue>;

  Slice() = default;
  Slice(Vec* orig, pdata::internal::State* state) : orig_(orig), state_(state) {}

  int64_t Len() const { return static_cast<int64_t>(orig_->size()); }

  // Element i; an index outside [0, Len()) stops the process.
  Value At(int64_t i) const {
    pdata::internal::CheckIndex(i, Len());
    return Value(&(*orig_)[static_cast<size_t>(i)], state_);
  }

  // (index, value) pairs in order; the length is read again before every step, so elements
  // appended during the walk are visited.
  pdata::internal::IndexedRange<Slice, Value> All() const { return pdata::internal::IndexedRange<Slice, Value>(*this); }

  // Appends an empty value and returns it.
  Value AppendEmpty() const;

  // Makes room for at least n elements (new storage of exactly n when it grows); never shrinks.
  void EnsureCapacity(int64_t n) const;

  // Appends this list's elements after dest's (dest takes the list over whole when it never had
  // storage); this slice is left empty without storage. Onto itself nothing happens.
  void MoveAndAppendTo(Slice dest) const;

  // Removes every element for which pred(value) is true, keeping the order of the rest; removed
  // elements release their content (to the pools when pooling is on).
  template <typename Pred>
  void RemoveIf(Pred pred) const {
    state_->AssertMutable();
    size_t k = 0;
    const size_t n = orig_->size();
    for (size_t i = 0; i < n; ++i) {
      auto& e = (*orig_)[i];
      if (pred(Value(&e, state_))) {
        pdata::internal::DeleteAnyValue(&e, false);
        continue;
      }
      if (k != i) (*orig_)[k] = std::move(e);
      ++k;
    }
    orig_->resize(k);
  }

  // dest becomes a deep copy of this list, reusing its storage; only dest must be writable.
  void CopyTo(Slice dest) const;

  // The plain values of the elements, in order (an empty list for no elements).
  RawSlice AsRaw() const;
  // Replaces all elements with the plain list's. A value that cannot be converted stays as an
  // empty value; the failures are returned joined by "; ".
  Error FromRaw(const RawSlice& raw) const;

  // Same length and pairwise equal elements in order.
  bool Equal(Slice other) const;

  Vec* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  Vec* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

// A standalone list with its own State; keep it in an `auto` variable.
using OwnedSlice = pdata::internal::OwnedList<Slice, Slice::Vec>;
OwnedSlice NewSlice();

}  // namespace kes::pcommon

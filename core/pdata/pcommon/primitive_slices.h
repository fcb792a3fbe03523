// Typed views over the plain lists of a record: the bytes of a byte-valued attribute and, in the
// metric and profile models, bucket counts, bounds, indices and string tables.
//
// Every member of the family is a PrimitiveSlice<T, Storage> over a list inside some record (or a
// standalone list) plus the State of the tree that owns it. Reads never check anything; every
// change first checks that the tree is writable ("invalid access to shared data"), also when it
// would change nothing. Bytes are held in a std::string; the other lists in a std::vector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/pdata/internal/state.h"
#include "core/pdata/internal/wrappers.h"

namespace kes::pcommon {

template <typename T, typename Storage>
class PrimitiveSlice {
 public:
  using Element = T;
  using StorageType = Storage;
  // What At hands out: the element itself, or a view for texts (valid until the list changes).
  using ElementView = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;

  PrimitiveSlice() = default;
  PrimitiveSlice(Storage* orig, pdata::internal::State* state) : orig_(orig), state_(state) {}

  // A new list holding a copy of the elements.
  std::vector<T> AsRaw() const { return std::vector<T>(orig_->begin(), orig_->end()); }

  // Replaces the content with a copy of v, reusing the storage when it is large enough.
  void FromRaw(std::span<const T> v) const {
    state_->AssertMutable();
    orig_->assign(v.begin(), v.end());
  }

  int64_t Len() const { return static_cast<int64_t>(orig_->size()); }

  // The element at i; an index outside [0, Len()) stops the process.
  ElementView At(int64_t i) const {
    pdata::internal::CheckIndex(i, Len());
    return View((*orig_)[static_cast<size_t>(i)]);
  }

  // (index, element) pairs in order; the length is read again before every step.
  pdata::internal::IndexedRange<PrimitiveSlice, ElementView> All() const {
    return pdata::internal::IndexedRange<PrimitiveSlice, ElementView>(*this);
  }

  void SetAt(int64_t i, ElementView v) const {
    state_->AssertMutable();
    pdata::internal::CheckIndex(i, Len());
    auto& slot = (*orig_)[static_cast<size_t>(i)];
    if constexpr (std::is_same_v<T, std::string>) {
      slot.assign(v.data(), v.size());  // safe when v views slot itself
    } else {
      slot = static_cast<typename Storage::value_type>(v);
    }
  }

  // Makes room for at least n elements; never shrinks.
  void EnsureCapacity(int64_t n) const {
    state_->AssertMutable();
    if (n <= static_cast<int64_t>(orig_->capacity())) return;
    orig_->reserve(static_cast<size_t>(n));
  }

  // Appends the given elements in order: Append(1, 2, 3).
  template <typename... Args>
    requires(std::is_constructible_v<T, Args &&> && ...)
  void Append(Args&&... v) const {
    state_->AssertMutable();
    (orig_->push_back(static_cast<typename Storage::value_type>(T(std::forward<Args>(v)))), ...);
  }
  // Appends the elements of a list.
  void Append(std::span<const T> v) const {
    state_->AssertMutable();
    orig_->insert(orig_->end(), v.begin(), v.end());
  }

  // Hands the whole content to dest (its elements are dropped); this list is left without storage.
  void MoveTo(PrimitiveSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    *dest.orig_ = std::move(*orig_);
    Storage().swap(*orig_);
  }

  // Moves the content to the end of dest's; this list is left without storage. Onto itself the
  // content stays in place.
  void MoveAndAppendTo(PrimitiveSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    if (HasNoStorage(*dest.orig_)) {
      *dest.orig_ = std::move(*orig_);
    } else {
      dest.orig_->insert(dest.orig_->end(), std::make_move_iterator(orig_->begin()),
                         std::make_move_iterator(orig_->end()));
    }
    Storage().swap(*orig_);
  }

  // Removes every element for which pred(element) is true, keeping the order of the rest; the
  // predicate is called once per element, first to last. The capacity stays.
  template <typename Pred>
  void RemoveIf(Pred pred) const {
    state_->AssertMutable();
    size_t k = 0;
    const size_t n = orig_->size();
    for (size_t i = 0; i < n; ++i) {
      if (pred(View((*orig_)[i]))) continue;
      if (k != i) (*orig_)[k] = std::move((*orig_)[i]);
      ++k;
    }
    orig_->resize(k);
  }

  // Replaces dest's content with a copy of this content; only dest must be writable.
  void CopyTo(PrimitiveSlice dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    dest.orig_->assign(orig_->begin(), orig_->end());
  }

  // Same length and equal elements at every position (floats: NaN never equal, 0 == -0).
  bool Equal(PrimitiveSlice other) const {
    if (orig_->size() != other.orig_->size()) return false;
    for (size_t i = 0; i < orig_->size(); ++i) {
      if (!((*orig_)[i] == (*other.orig_)[i])) return false;
    }
    return true;
  }

  Storage* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  static ElementView View(const typename Storage::value_type& e) {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::string_view(e);
    } else {
      return static_cast<T>(e);
    }
  }
  template <typename U>
  static bool HasNoStorage(const std::vector<U>& v) {
    return v.capacity() == 0;
  }
  // A string always has its inline buffer; empty stands for "no storage".
  static bool HasNoStorage(const std::string& s) { return s.empty(); }

  Storage* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

using ByteSlice = PrimitiveSlice<uint8_t, std::string>;
using Float64Slice = PrimitiveSlice<double, std::vector<double>>;
using Int32Slice = PrimitiveSlice<int32_t, std::vector<int32_t>>;
using Int64Slice = PrimitiveSlice<int64_t, std::vector<int64_t>>;
using StringSlice = PrimitiveSlice<std::string, std::vector<std::string>>;
using UInt64Slice = PrimitiveSlice<uint64_t, std::vector<uint64_t>>;

// A standalone slice with its own list and State; keep it in an `auto` variable. A plain slice
// copied out of it is a view that must not outlive it.
template <typename S>
class OwnedPrimitiveSlice : public S {
 public:
  OwnedPrimitiveSlice() : S(new typename S::StorageType(), new pdata::internal::State()) {}
  ~OwnedPrimitiveSlice() { Release(); }
  OwnedPrimitiveSlice(OwnedPrimitiveSlice&& o) noexcept : S(o) { static_cast<S&>(o) = S(); }
  OwnedPrimitiveSlice& operator=(OwnedPrimitiveSlice&& o) noexcept {
    if (this != &o) {
      Release();
      static_cast<S&>(*this) = static_cast<S&>(o);
      static_cast<S&>(o) = S();
    }
    return *this;
  }
  OwnedPrimitiveSlice(const OwnedPrimitiveSlice&) = delete;
  OwnedPrimitiveSlice& operator=(const OwnedPrimitiveSlice&) = delete;

  S view() const { return static_cast<const S&>(*this); }

 private:
  void Release() {
    delete this->orig();
    delete this->state();
  }
};

using OwnedUInt64Slice = OwnedPrimitiveSlice<UInt64Slice>;
using OwnedFloat64Slice = OwnedPrimitiveSlice<Float64Slice>;

// New empty standalone slices with a writable State of their own.
inline OwnedUInt64Slice NewUInt64Slice() { return OwnedUInt64Slice(); }
inline OwnedFloat64Slice NewFloat64Slice() { return OwnedFloat64Slice(); }

}  // namespace kes::pcommon

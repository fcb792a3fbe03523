// Building blocks of the public wrappers: list wrappers over lists of records held by pointer or
// by value, standalone owning handles, and the owned tree behind every root container.
//
// A wrapper is two pointers (record or list, and the tree's State) and owns nothing: it is a view
// that must not outlive its tree, and, like an iterator, it is invalidated by structural changes
// of the list it came from (removal, a shrinking copy, a move out of the list).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/pdata/internal/records.h"
#include "core/pdata/internal/state.h"

namespace kes::pdata::internal {

// Moves the elements of src to the end of dst; src is left without storage. A list onto itself
// stays as it is. Range insertion grows dst geometrically, so appending one element at a time onto
// the same list stays linear.
template <typename Vec>
void MoveAppend(Vec& src, Vec& dst) {
  if (&src == &dst) return;
  if (dst.capacity() == 0) {
    dst = std::move(src);
  } else {
    dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
  }
  Vec().swap(src);
}

// Iteration of a list wrapper: yields (index, element) pairs; the length is read again before
// every step, so elements appended during the walk are visited.
template <typename List, typename Elem>
class IndexedRange {
 public:
  explicit IndexedRange(List list) : list_(list) {}
  class Iterator {
   public:
    Iterator(const List* l, int64_t i) : l_(l), i_(i) {}
    std::pair<int64_t, Elem> operator*() const { return {i_, l_->At(i_)}; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator&) const { return i_ < l_->Len(); }

   private:
    const List* l_;
    int64_t i_;
  };
  Iterator begin() const { return Iterator(&list_, 0); }
  Iterator end() const { return Iterator(&list_, 0); }

 private:
  List list_;
};

// A list of records held by pointer (spans of a scope, scopes of a resource, ...).
template <typename W, typename R>
class PtrSlice {
 public:
  using Vec = std::vector<std::unique_ptr<R>>;
  using Element = W;

  PtrSlice() = default;
  PtrSlice(Vec* orig, State* state) : orig_(orig), state_(state) {}

  int64_t Len() const { return static_cast<int64_t>(orig_->size()); }
  W At(int64_t i) const {
    CheckIndex(i, Len());
    return W((*orig_)[static_cast<size_t>(i)].get(), state_);
  }
  IndexedRange<PtrSlice, W> All() const { return IndexedRange<PtrSlice, W>(*this); }

  void EnsureCapacity(int64_t n) const {
    state_->AssertMutable();
    if (n <= static_cast<int64_t>(orig_->capacity())) return;
    orig_->reserve(static_cast<size_t>(n));
  }

  W AppendEmpty() const {
    state_->AssertMutable();
    orig_->emplace_back(RecordOps<R>::New());
    return W(orig_->back().get(), state_);
  }

  void MoveAndAppendTo(PtrSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    MoveAppend(*orig_, *dest.orig_);
  }

  template <typename Pred>
  void RemoveIf(Pred pred) const {
    state_->AssertMutable();
    size_t k = 0;
    for (size_t i = 0; i < orig_->size(); ++i) {
      auto& slot = (*orig_)[i];
      if (pred(W(slot.get(), state_))) {
        RecordOps<R>::Delete(slot.release(), true);
        continue;
      }
      if (k != i) (*orig_)[k] = std::move(slot);
      ++k;
    }
    orig_->resize(k);
  }

  void CopyTo(PtrSlice dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    RecordOps<R>::CopyPtrSlice(*dest.orig_, *orig_);
  }

  template <typename Less>
  void Sort(Less less) const {
    state_->AssertMutable();
    std::stable_sort(orig_->begin(), orig_->end(), [&](const std::unique_ptr<R>& a, const std::unique_ptr<R>& b) {
      return less(W(a.get(), state_), W(b.get(), state_));
    });
  }

  Vec* orig() const { return orig_; }
  State* state() const { return state_; }

 private:
  Vec* orig_ = nullptr;
  State* state_ = nullptr;
};

// A list of records held by value (exemplars). Element wrappers point into the list's storage
// and are invalidated by any change of the list.
template <typename W, typename R>
class ValueSlice {
 public:
  using Vec = std::vector<R>;
  using Element = W;

  ValueSlice() = default;
  ValueSlice(Vec* orig, State* state) : orig_(orig), state_(state) {}

  int64_t Len() const { return static_cast<int64_t>(orig_->size()); }
  W At(int64_t i) const {
    CheckIndex(i, Len());
    return W(&(*orig_)[static_cast<size_t>(i)], state_);
  }
  IndexedRange<ValueSlice, W> All() const { return IndexedRange<ValueSlice, W>(*this); }

  void EnsureCapacity(int64_t n) const {
    state_->AssertMutable();
    if (n <= static_cast<int64_t>(orig_->capacity())) return;
    orig_->reserve(static_cast<size_t>(n));
  }

  W AppendEmpty() const {
    state_->AssertMutable();
    orig_->emplace_back();
    return W(&orig_->back(), state_);
  }

  void MoveAndAppendTo(ValueSlice dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    MoveAppend(*orig_, *dest.orig_);
  }

  template <typename Pred>
  void RemoveIf(Pred pred) const {
    state_->AssertMutable();
    size_t k = 0;
    for (size_t i = 0; i < orig_->size(); ++i) {
      if (pred(W(&(*orig_)[i], state_))) {
        RecordOps<R>::Delete(&(*orig_)[i], false);
        continue;
      }
      if (k != i) (*orig_)[k] = std::move((*orig_)[i]);
      ++k;
    }
    orig_->resize(k);
  }

  void CopyTo(ValueSlice dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    RecordOps<R>::CopySlice(*dest.orig_, *orig_);
  }

  template <typename Less>
  void Sort(Less less) const {
    state_->AssertMutable();
    std::stable_sort(orig_->begin(), orig_->end(),
                     [&](R& a, R& b) { return less(W(&a, state_), W(&b, state_)); });
  }

  Vec* orig() const { return orig_; }
  State* state() const { return state_; }

 private:
  Vec* orig_ = nullptr;
  State* state_ = nullptr;
};

// A standalone record with a State of its own (NewSpan(), NewResource(), ...). It is the wrapper
// W itself plus ownership: keep it in an `auto` variable; a plain W copied out of it is a view
// that must not outlive it.
template <typename W, typename R>
class Owned : public W {
 public:
  Owned() : W(RecordOps<R>::New(), new State()) {}
  ~Owned() { Release(); }
  Owned(Owned&& o) noexcept : W(o) { static_cast<W&>(o) = W(); }
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      Release();
      static_cast<W&>(*this) = static_cast<W&>(o);
      static_cast<W&>(o) = W();
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  // The view; valid while this handle lives.
  W view() const { return static_cast<const W&>(*this); }

 private:
  void Release() {
    if (this->orig() != nullptr) {
      RecordOps<R>::Delete(this->orig(), true);
      delete this->state();
    }
  }
};

// A standalone list with a State of its own (NewSpanEventSlice(), NewMap(), ...).
template <typename L, typename Vec>
class OwnedList : public L {
 public:
  OwnedList() : L(new Vec(), new State()) {}
  ~OwnedList() { Release(); }
  OwnedList(OwnedList&& o) noexcept : L(o) { static_cast<L&>(o) = L(); }
  OwnedList& operator=(OwnedList&& o) noexcept {
    if (this != &o) {
      Release();
      static_cast<L&>(*this) = static_cast<L&>(o);
      static_cast<L&>(o) = L();
    }
    return *this;
  }
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;

  L view() const { return static_cast<const L&>(*this); }

 private:
  void Release() {
    if (this->orig() != nullptr) {
      ReleaseList(this->orig());
      delete this->orig();
      delete this->state();
    }
  }
  template <typename T>
  static void ReleaseList(std::vector<std::unique_ptr<T>>* v) {
    for (auto& e : *v) RecordOps<T>::Delete(e.release(), true);
  }
  template <typename T>
  static void ReleaseList(std::vector<T>* v) {
    for (auto& e : *v) RecordOps<T>::Delete(&e, false);
  }
};

// The tree behind a root container (Traces, Logs, Metrics, Profiles): the root record and the
// tree's State, kept alive by every handle of the container. When the last handle goes, the
// records return to their pools (pooling on) or are freed.
template <typename R>
struct Tree {
  State state;
  R* orig;

  Tree() : orig(RecordOps<R>::New()) {}
  explicit Tree(R* adopt) : orig(adopt) {}
  ~Tree() { RecordOps<R>::Delete(orig, true); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

}  // namespace kes::pdata::internal

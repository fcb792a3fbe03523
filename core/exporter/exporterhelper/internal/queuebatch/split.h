// The take-or-cut walk that cuts a piece of at most a given size from the front of a telemetry
// tree, level by level, without encoding anything; and the pruning of items that can never fit.
//
// Sizes come from a per-signal sizer (items or encoded bytes). With the bytes sizers, a child of
// size n grows its parent by DeltaSize(n) (n plus its tag and length prefix), so subtracting and
// adding deltas keeps every running size exact.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/pdata/internal/records.h"

namespace kes::exporterhelper::queuebatch::split {

// The embedding cost of a piece of size n in its parent, beyond n itself.
template <class Sz>
int64_t Overhead(const Sz& sz, int64_t n) {
  return sz.DeltaSize(n) - n;
}

// A record made for a piece, owned until it is appended to its destination list.
template <class R>
struct Piece {
  std::unique_ptr<R> rec;
  int64_t removed = 0;
};

template <class R>
void DiscardRecord(std::unique_ptr<R>& rec) {
  if (rec) pdata::internal::RecordOps<R>::Delete(rec.release(), true);
}

// Visits the elements of src in order with capacity cap: an element whose delta fits is moved to
// the end of dst whole; the first one that does not fit is cut (cut(elem, cap left) gives a piece,
// appended when it is not null) or, at a leaf level (cut is nullptr), left; after that nothing more
// is taken. Returns how much the source's size went down.
template <class Slice, class Sz, class SizeFn, class CutFn>
int64_t TakeOrCut(const Slice& src, const Slice& dst, int64_t cap, const Sz& sz, SizeFn&& size_of, CutFn&& cut) {
  using W = typename Slice::Element;
  src.state()->AssertMutable();
  dst.state()->AssertMutable();
  auto& sv = *src.orig();
  auto& dv = *dst.orig();
  int64_t removed = 0;
  size_t taken = 0;
  std::remove_reference_t<decltype(sv[0])> piece;
  while (taken < sv.size() && cap > 0) {
    W e(sv[taken].get(), src.state());
    const int64_t s = size_of(e);
    const int64_t d = sz.DeltaSize(s);
    if (d <= cap) {
      cap -= d;
      removed += d;
      ++taken;
      continue;
    }
    if constexpr (!std::is_same_v<std::decay_t<CutFn>, std::nullptr_t>) {
      auto p = cut(e, cap, s);
      removed += d - sz.DeltaSize(s - p.removed);
      piece = std::move(p.rec);
    }
    break;
  }
  if (taken > 0) {
    dv.insert(dv.end(), std::make_move_iterator(sv.begin()), std::make_move_iterator(sv.begin() + taken));
    sv.erase(sv.begin(), sv.begin() + taken);
  }
  if (piece) dv.push_back(std::move(piece));
  return removed;
}

// The largest size n >= 0 of a child whose delta in its parent is at most cap, or -1 when not even
// an empty child fits.
template <class Sz>
int64_t MaxInner(const Sz& sz, int64_t cap) {
  if (cap < sz.DeltaSize(0)) return -1;
  int64_t n = cap - Overhead(sz, cap);
  if (n < 0) n = 0;
  while (sz.DeltaSize(n + 1) <= cap) ++n;
  return n;
}

// The capacity left for the children of a piece cut with capacity cap whose own fields (the copied
// descriptors) measure header: exactly the room that keeps the piece's delta within cap.
template <class Sz>
int64_t ChildCapacity(const Sz& sz, int64_t cap, int64_t header) {
  const int64_t inner = MaxInner(sz, cap);
  return inner < 0 ? -1 : inner - header;
}

}  // namespace kes::exporterhelper::queuebatch::split

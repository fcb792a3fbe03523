// The list copies shared by every generated record (the record operations come from RecordOps).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace kes::pdata::internal {

template <typename R>
struct RecordOps;

// Copies a list of records held by pointer: destination records are reused in place, surplus
// ones deleted (back to their pool while pooling is on), missing ones created. When the
// capacity is too small, the storage grows to exactly the source's length.
template <typename R>
void CopyPtrSliceT(std::vector<std::unique_ptr<R>>& dest, const std::vector<std::unique_ptr<R>>& src) {
  if (dest.capacity() < src.size()) {
    std::vector<std::unique_ptr<R>> fresh;
    fresh.reserve(src.size());
    for (auto& e : dest) fresh.push_back(std::move(e));
    while (fresh.size() < src.size()) fresh.emplace_back(RecordOps<R>::New());
    dest = std::move(fresh);
  } else {
    for (size_t i = src.size(); i < dest.size(); ++i) RecordOps<R>::Delete(dest[i].release(), true);
    dest.resize(std::min(dest.size(), src.size()));
    while (dest.size() < src.size()) dest.emplace_back(RecordOps<R>::New());
  }
  for (size_t i = 0; i < src.size(); ++i) RecordOps<R>::Copy(dest[i].get(), src[i].get());
}

// Copies a list of records held by value: new storage of exactly the source's length when the
// capacity is too small (the old elements freed), otherwise surplus elements deleted in place.
template <typename R>
void CopyValueSliceT(std::vector<R>& dest, const std::vector<R>& src) {
  if (dest.capacity() < src.size()) {
    std::vector<R> fresh;
    fresh.reserve(src.size());
    fresh.resize(src.size());
    dest = std::move(fresh);
  } else {
    for (size_t i = src.size(); i < dest.size(); ++i) RecordOps<R>::Delete(&dest[i], false);
    dest.resize(src.size());
  }
  for (size_t i = 0; i < src.size(); ++i) RecordOps<R>::Copy(&dest[i], &src[i]);
}

// The deletion of a record while pooling is off: a record given up by its owner is freed, an
// embedded one only cleared.
template <typename R>
void DeleteUnpooled(R* orig, bool return_to_pool) {
  if (return_to_pool) {
    delete orig;
  } else {
    orig->Reset();
  }
}

}  // namespace kes::pdata::internal

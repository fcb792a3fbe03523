/*
 * Implements a map as an unsorted list of key-value records, searched from the front. A Map is a
 * handle: orig_ points to the list and state_ says whether it may change, which is why const
 * methods can still modify the content. The Put methods first assert mutability, then look for the
 * key, and either overwrite the value in place or append a new entry. Values handed out point into
 * the list, so adding or removing entries can leave them dangling.
 */
#include "core/pdata/pcommon/map.h"

#include <string>

#include "core/pdata/pcommon/value_ops.h"

namespace kes::pcommon {

namespace pi = pdata::internal;
using pi::AnyValue;

// Takes linear time and returns the first match, so a later entry with a duplicate key stays
// hidden. The result is -1 when the key is absent.
int64_t Map::Find(std::string_view key) const {
  const size_t n = orig_->size();
  for (size_t i = 0; i < n; ++i) {
    if ((*orig_)[i].Key == key) return static_cast<int64_t>(i);
  }
  return -1;
}

// Does not look for an existing entry: callers must have had -1 from Find, or the key ends up in
// the list twice.
AnyValue* Map::Append(std::string_view key) const {
  std::string k(key);  // before growing: key may view a key of this list
  orig_->emplace_back();
  orig_->back().Key = std::move(k);
  return &orig_->back().Value;
}

// Check the flag before using the Value: for a missing key it is a default one, tied to no entry.
std::pair<Value, bool> Map::Get(std::string_view key) const {
  const int64_t i = Find(key);
  if (i < 0) return {Value(), false};
  return {Value(&(*orig_)[static_cast<size_t>(i)].Value, state_), true};
}

void Map::PutStr(std::string_view key, std::string_view v) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) {
    Value(&(*orig_)[static_cast<size_t>(i)].Value, state_).SetStr(v);
    return;
  }
  std::string s(v);  // before growing: v may view a text of this list
  Append(key)->Value.emplace<AnyValue::kValueStringValue>(std::move(s));
}

void Map::PutInt(std::string_view key, int64_t v) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) {
    Value(&(*orig_)[static_cast<size_t>(i)].Value, state_).SetInt(v);
    return;
  }
  Append(key)->Value.emplace<AnyValue::kValueIntValue>(v);
}

void Map::PutDouble(std::string_view key, double v) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) {
    Value(&(*orig_)[static_cast<size_t>(i)].Value, state_).SetDouble(v);
    return;
  }
  Append(key)->Value.emplace<AnyValue::kValueDoubleValue>(v);
}

void Map::PutBool(std::string_view key, bool v) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) {
    Value(&(*orig_)[static_cast<size_t>(i)].Value, state_).SetBool(v);
    return;
  }
  Append(key)->Value.emplace<AnyValue::kValueBoolValue>(v);
}

Value Map::PutEmpty(std::string_view key) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) {
    AnyValue* v = &(*orig_)[static_cast<size_t>(i)].Value;
    v->Value.emplace<0>();  // the old content is dropped, not released to the pools
    return Value(v, state_);
  }
  return Value(Append(key), state_);
}

ByteSlice Map::PutEmptyBytes(std::string_view key) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) return Value(&(*orig_)[static_cast<size_t>(i)].Value, state_).SetEmptyBytes();
  return Value(Append(key), state_).SetEmptyBytes();
}

Map Map::PutEmptyMap(std::string_view key) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) return Value(&(*orig_)[static_cast<size_t>(i)].Value, state_).SetEmptyMap();
  return Value(Append(key), state_).SetEmptyMap();
}

Slice Map::PutEmptySlice(std::string_view key) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) return Value(&(*orig_)[static_cast<size_t>(i)].Value, state_).SetEmptySlice();
  return Value(Append(key), state_).SetEmptySlice();
}

// The flag tells whether the key was already there. An existing value is returned untouched,
// unlike in PutEmpty, which resets it.
std::pair<Value, bool> Map::GetOrPutEmpty(std::string_view key) const {
  state_->AssertMutable();
  if (int64_t i = Find(key); i >= 0) return {Value(&(*orig_)[static_cast<size_t>(i)].Value, state_), true};
  return {Value(Append(key), state_), false};
}

bool Map::Remove(std::string_view key) const {
  state_->AssertMutable();
  const int64_t i = Find(key);
  if (i < 0) return false;
  const size_t last = orig_->size() - 1;
  // The last entry fills the gap, which avoids shifting but changes the order: removing b from a,
  // b, c, d leaves a, d, c. When the entry is itself the last, the move is skipped so that it is
  // not assigned to itself.
  if (static_cast<size_t>(i) != last) (*orig_)[static_cast<size_t>(i)] = std::move((*orig_)[last]);
  orig_->pop_back();
  return true;
}

void Map::Clear() const {
  state_->AssertMutable();
  // Swapping with a temporary also gives up the list's storage, which clear() would keep.
  Vec().swap(*orig_);
}

void Map::EnsureCapacity(int64_t n) const {
  state_->AssertMutable();
  // The comparison is signed, so a negative n returns here instead of becoming a huge size in the
  // cast below.
  if (n <= static_cast<int64_t>(orig_->capacity())) return;
  orig_->reserve(static_cast<size_t>(n));
}

void Map::MoveTo(Map dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Without this check, moving a map onto itself would end with the swap below wiping its content.
  if (orig_ == dest.orig_) return;
  *dest.orig_ = std::move(*orig_);
  Vec().swap(*orig_);
}

// Only the destination has to be mutable, so a read-only map can be copied from.
void Map::CopyTo(Map dest) const {
  dest.state_->AssertMutable();
  if (orig_ == dest.orig_) return;
  pi::CopyKeyValueSlice(*dest.orig_, *orig_);
}

RawMap Map::AsRaw() const { return detail::MapAsRaw(*orig_); }

// Replaces the whole content rather than merging into it.
Error Map::FromRaw(const RawMap& raw) const {
  state_->AssertMutable();
  if (raw.empty()) {
    Vec().swap(*orig_);
    return Error();
  }
  Vec fresh;
  fresh.reserve(raw.size());
  std::vector<Error> errs;
  for (const auto& [k, v] : raw) {
    fresh.emplace_back();
    fresh.back().Key = k;
    // A failed conversion does not stop the loop: the entry stays in the list under its key, and
    // the errors are joined into one at the end.
    if (Error err = Value(&fresh.back().Value, state_).FromRaw(v)) errs.push_back(std::move(err));
  }
  *orig_ = std::move(fresh);
  return Join(errs, "; ");
}

bool Map::Equal(Map other) const { return detail::MapsEqual(*orig_, *other.orig_); }

OwnedMap NewMap() { return OwnedMap(); }

}  // namespace kes::pcommon

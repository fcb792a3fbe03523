// Map: the ordered list of key-value attributes of a record, of a map value, or a standalone one.
//
// Entries keep the order in which they were added, except that Remove moves the last entry into
// the freed place. Lookup is a linear scan comparing whole keys and takes the first match. The
// put operations never add a second entry for a present key; decoding and xpdata::MapBuilder
// append without looking, and then lookups see the first of equal keys.
//
// A Value taken from a map (Get, PutEmpty, GetOrPutEmpty, iteration) is valid until the map's
// list changes (an entry added or removed, Clear, EnsureCapacity, MoveTo, CopyTo or FromRaw into
// it). The Map, Slice or ByteSlice held by such a value lives in records of its own and survives
// changes of the list around it, until the value itself is set again, moved or removed.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/state.h"
#include "core/pdata/internal/wrappers.h"
#include "core/pdata/pcommon/primitive_slices.h"
#include "core/pdata/pcommon/value.h"

namespace kes::pcommon {

class Map {
 public:
  using Vec = std::vector<pdata::internal::KeyValue>;

  Map() = default;
  Map(Vec* orig, pdata::internal::State* state) : orig_(orig), state_(state) {}

  int64_t Len() const { return static_cast<int64_t>(orig_->size()); }

  // The value of the first entry with the key and true; an unset Value and false when absent.
  std::pair<Value, bool> Get(std::string_view key) const;

  // Sets the value of a present key with the matching Value setter, or appends a new entry.
  void PutStr(std::string_view key, std::string_view v) const;
  void PutInt(std::string_view key, int64_t v) const;
  void PutDouble(std::string_view key, double v) const;
  void PutBool(std::string_view key, bool v) const;

  // Empties the value of a present key (its content is dropped) or appends an empty one; returns it.
  Value PutEmpty(std::string_view key) const;
  // Gives a present key's value new empty bytes, map or list (SetEmpty...), or appends an entry
  // holding them; returns the handle of the new empty content.
  ByteSlice PutEmptyBytes(std::string_view key) const;
  pcommon::Map PutEmptyMap(std::string_view key) const;
  pcommon::Slice PutEmptySlice(std::string_view key) const;

  // The present value and true, or a newly appended empty value and false. Checks writability
  // also when the key is present.
  std::pair<Value, bool> GetOrPutEmpty(std::string_view key) const;

  // Removes the first entry with the key by moving the last entry into its place; true when an
  // entry was removed.
  bool Remove(std::string_view key) const;

  // Removes every entry for which pred(key, value) is true, keeping the order of the rest.
  template <typename Pred>
  void RemoveIf(Pred pred) const {
    state_->AssertMutable();
    size_t k = 0;
    const size_t n = orig_->size();
    for (size_t i = 0; i < n; ++i) {
      auto& e = (*orig_)[i];
      if (pred(std::string_view(e.Key), Value(&e.Value, state_))) continue;
      if (k != i) (*orig_)[k] = std::move(e);
      ++k;
    }
    orig_->resize(k);
  }

  // Empties the list and drops its storage.
  void Clear() const;

  // Makes room for at least n entries (new storage of exactly n when it grows); never shrinks.
  void EnsureCapacity(int64_t n) const;

  // Calls f(key, value) for each entry in order until it returns false. Entries appended by f are
  // not visited; the walk stops early when f shrinks the list.
  template <typename F>
  void Range(F f) const {
    const size_t n = orig_->size();
    for (size_t i = 0; i < n && i < orig_->size(); ++i) {
      auto& e = (*orig_)[i];
      if (!f(std::string_view(e.Key), Value(&e.Value, state_))) return;
    }
  }

  // The (key, value) pairs in order, with the count fixed as for Range:
  //   for (auto [k, v] : m.All()) { ... }
  class AllRange {
   public:
    class Iterator {
     public:
      Iterator(Vec* orig, pdata::internal::State* state, size_t i) : orig_(orig), state_(state), i_(i) {}
      std::pair<std::string_view, Value> operator*() const {
        auto& e = (*orig_)[i_];
        return {std::string_view(e.Key), Value(&e.Value, state_)};
      }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator!=(const Iterator& end) const { return i_ < end.i_ && i_ < orig_->size(); }

     private:
      Vec* orig_;
      pdata::internal::State* state_;
      size_t i_;
    };
    AllRange(Vec* orig, pdata::internal::State* state) : orig_(orig), state_(state), n_(orig->size()) {}
    Iterator begin() const { return Iterator(orig_, state_, 0); }
    Iterator end() const { return Iterator(orig_, state_, n_); }

   private:
    Vec* orig_;
    pdata::internal::State* state_;
    size_t n_;
  };
  AllRange All() const { return AllRange(orig_, state_); }

  // dest takes over the entries and their storage (its own are dropped) and this map becomes
  // empty without storage; nothing happens when both view the same list. Both must be writable.
  void MoveTo(pcommon::Map dest) const;
  // dest becomes a deep copy of this map, reusing its storage; only dest must be writable.
  void CopyTo(pcommon::Map dest) const;

  // Key to plain value; of two entries with one key the later wins.
  RawMap AsRaw() const;
  // Replaces all entries with the plain map's (in the map's key order). A value that cannot be
  // converted stays as an empty value; the failures are returned joined by "; ".
  Error FromRaw(const RawMap& raw) const;

  // Same number of entries and every key of this map found in other with an equal value.
  bool Equal(pcommon::Map other) const;

  Vec* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  // Index of the first entry with the key, or -1.
  int64_t Find(std::string_view key) const;
  // Appends an entry with the key and an empty value.
  pdata::internal::AnyValue* Append(std::string_view key) const;

  Vec* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

// A standalone map with its own list and State; keep it in an `auto` variable.
using OwnedMap = pdata::internal::OwnedList<Map, Map::Vec>;
OwnedMap NewMap();

}  // namespace kes::pcommon

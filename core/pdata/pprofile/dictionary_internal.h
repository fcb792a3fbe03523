// Package-private machinery of pprofile over the plain records: entry comparison, find-or-append
// on raw tables, re-indexing a tree into another dictionary, and the string-table reference form
// of resource and scope attributes used by the encoders and decoders. Not part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/internal/json/json.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/state.h"
#include "core/pdata/pprofile/dictionary.h"

namespace kes::pprofile::detail {

namespace pi = pdata::internal;

// Entry equality: positions compared as numbers.
bool Equal(const pi::Function& a, const pi::Function& b);
bool Equal(const pi::KeyValueAndUnit& a, const pi::KeyValueAndUnit& b);
bool Equal(const pi::Line& a, const pi::Line& b);
bool Equal(const std::vector<std::unique_ptr<pi::Line>>& a, const std::vector<std::unique_ptr<pi::Line>>& b);
bool Equal(const pi::Link& a, const pi::Link& b);
bool Equal(const pi::Location& a, const pi::Location& b);
bool Equal(const pi::Mapping& a, const pi::Mapping& b);
bool Equal(const pi::Stack& a, const pi::Stack& b);

template <typename R>
const Error& LimitError();
template <>
inline const Error& LimitError<pi::KeyValueAndUnit>() { return ErrTooManyAttributeTableEntries(); }
template <>
inline const Error& LimitError<pi::Function>() { return ErrTooManyFunctionTableEntries(); }
template <>
inline const Error& LimitError<pi::Link>() { return ErrTooManyLinkTableEntries(); }
template <>
inline const Error& LimitError<pi::Location>() { return ErrTooManyLocationTableEntries(); }
template <>
inline const Error& LimitError<pi::Mapping>() { return ErrTooManyMappingTableEntries(); }
template <>
inline const Error& LimitError<pi::Stack>() { return ErrTooManyStackTableEntries(); }

// Find-or-append on a string table: the first position at or after `from` holding value, else the
// value appended. An empty table first gets the empty text at position 0. The table must be
// writable (state) when something is appended; a table of `limit` entries takes no more.
Result<int32_t> FindOrAppendString(std::vector<std::string>& table, pi::State* state, std::string_view value,
                                   size_t from, int64_t limit);

// The same for a table of records: an empty table first gets a zero record at position 0.
template <typename R>
Result<int32_t> FindOrAppend(std::vector<std::unique_ptr<R>>& table, pi::State* state, const R& entry, size_t from,
                             int64_t limit) {
  if (table.empty()) {
    if (limit < 1) return LimitError<R>();
    state->AssertMutable();
    table.emplace_back(pi::RecordOps<R>::New());
  }
  for (size_t i = from; i < table.size(); ++i) {
    if (Equal(*table[i], entry)) {
      if (static_cast<int64_t>(i) > kMaxTableEntries) return LimitError<R>();
      return static_cast<int32_t>(i);
    }
  }
  if (static_cast<int64_t>(table.size()) >= limit) return LimitError<R>();
  state->AssertMutable();
  table.emplace_back(pi::RecordOps<R>::Copy(pi::RecordOps<R>::New(), &entry));
  return static_cast<int32_t>(table.size() - 1);
}

// Re-indexes every position of tree (its own dictionary's entries included, in place) so that it
// names entries of dest, adding to dest the entries that it lacks; string-table references held by
// resource and scope attributes (a key position where the key text is empty, string values given as
// positions) are re-indexed too. Every index is checked first:
// on an error (an index outside its source table, or a dest table that could pass `limit`
// entries) neither tree nor dest has been changed. A positive single reference never becomes 0.
Error SwitchDictionary(pi::ExportProfilesServiceRequest& tree, pi::ProfilesDictionary& dest, pi::State* dest_state,
                       int64_t limit = kMaxTableEntries);

// The encoders' view of a tree whose resource and scope attributes are given as string-table
// references: attribute keys and non-empty string values (nested ones included) become positions
// in the string table, texts missing from the table being added at its end. The tree is only
// read; converted attribute lists and added texts live in this object.
class ReferencedTree {
 public:
  explicit ReferencedTree(const pi::ExportProfilesServiceRequest& tree);
  ReferencedTree(const ReferencedTree&) = delete;
  ReferencedTree& operator=(const ReferencedTree&) = delete;

  size_t SizeProto() const;
  uint8_t* MarshalProtoTo(uint8_t* end) const;
  void MarshalJSON(pdata::json::Stream& dest) const;

  // Texts the conversion appends to the string table, in order.
  const std::deque<std::string>& added_strings() const { return added_; }

 private:
  struct Scopes {
    std::unique_ptr<pi::Resource> resource;                           // null: the tree's own
    std::vector<std::unique_ptr<pi::InstrumentationScope>> scopes;  // empty or one per scope; null: own
  };

  const pi::Resource& ResourceOf(size_t rp) const;
  const pi::InstrumentationScope& ScopeOf(size_t rp, size_t sp) const;
  bool Converted(size_t rp) const;

  void ConvertKeyValues(std::vector<pi::KeyValue>& kvs);
  void ConvertValue(pi::AnyValue& v);
  // Position of text in the table as extended so far; -1 when the table is full.
  int32_t Lookup(const std::string& text);

  size_t ResourceProfilesSize(size_t rp) const;
  size_t ScopeProfilesSize(size_t rp, size_t sp) const;
  size_t DictionarySize() const;
  uint8_t* MarshalResourceProfiles(uint8_t* pos, size_t rp) const;
  uint8_t* MarshalScopeProfiles(uint8_t* pos, size_t rp, size_t sp) const;
  uint8_t* MarshalDictionary(uint8_t* pos) const;
  void ResourceProfilesJSON(pdata::json::Stream& dest, size_t rp) const;
  void DictionaryJSON(pdata::json::Stream& dest) const;

  const pi::ExportProfilesServiceRequest& tree_;
  std::vector<Scopes> converted_;  // empty when nothing was converted
  std::deque<std::string> added_;
  std::unordered_map<std::string_view, int32_t> lookup_;
  bool lookup_built_ = false;
};

// Gives the resource and scope attributes of a freshly decoded tree their key texts and string
// values back from the string table. Positions outside the table are left as they are.
void ResolveReferences(pi::ExportProfilesServiceRequest& tree);

}  // namespace kes::pprofile::detail

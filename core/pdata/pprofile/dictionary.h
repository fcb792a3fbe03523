// Working with the positions that profiles hold into their dictionary: adding entries without
// duplicates and reading a record's attributes as a plain map.
//
// Every profile, sample and dictionary entry of one Profiles tree names entries of that tree's
// ProfilesDictionary by signed 32-bit position. A single reference (a field whose name ends in
// Strindex, MappingIndex, FunctionIndex, LinkIndex, StackIndex) of 0 or less names nothing; the
// elements of AttributeIndices and LocationIndices lists are always real positions, 0 included.
//
// So that position 0 never stands for a real entry, the find-or-append functions below first give
// an empty table its zero entry (the empty text, an empty function, ...) at position 0.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/common.h"
#include "core/pdata/pprofile/generated_wrappers.h"

namespace kes::pprofile {

// The most entries a table may hold, so that every position fits a signed 32-bit field.
inline constexpr int64_t kMaxTableEntries = 2147483647;

// The limit errors of the find-or-append functions ("too many entries in StringTable", ...).
const Error& ErrTooManyStringTableEntries();
const Error& ErrTooManyAttributeTableEntries();
const Error& ErrTooManyFunctionTableEntries();
const Error& ErrTooManyLinkTableEntries();
const Error& ErrTooManyLocationTableEntries();
const Error& ErrTooManyMappingTableEntries();
const Error& ErrTooManyStackTableEntries();

// Find-or-append: the position of the first entry of table equal to the given one (SetString: the
// same bytes; the others: Equal of the entry type). When there is none, a deep copy of the entry is
// appended (its own positions unchanged) and its position given. An empty table first gets its zero
// entry at position 0. Appending to a read-only table stops the process with "invalid access to
// shared data"; finding an entry in it succeeds. A full table gives the table's limit error.
// The entry may belong to any tree; only the table is written.
Result<int32_t> SetString(pcommon::StringSlice table, std::string_view value);
Result<int32_t> SetAttribute(KeyValueAndUnitSlice table, KeyValueAndUnit attr);
Result<int32_t> SetFunction(FunctionSlice table, Function fn);
Result<int32_t> SetLink(LinkSlice table, Link link);
Result<int32_t> SetLocation(LocationSlice table, Location loc);
Result<int32_t> SetMapping(MappingSlice table, Mapping mapping);
Result<int32_t> SetStack(StackSlice table, Stack stack);

// A view with attribute positions: Profile, Sample, Location, Mapping.
template <typename T>
concept Attributable = requires(const T& t) {
  { t.AttributeIndices() } -> std::same_as<pcommon::Int32Slice>;
};

// The attributes of a record, as a new standalone map (sharing nothing with the dictionary):
// each attribute position of the record, in order, is looked up in table and its key text in the
// dictionary's string table; a later entry with the same key replaces the value of the earlier one
// in its place. A value given as a string-table position is resolved to that text. A position
// outside its table fails with "attribute index <n> out of bounds [0, <n>)", "key string index <n>
// out of bounds [0, <n>)" or "value string index <n> out of bounds [0, <n>)".
Result<pcommon::OwnedMap> FromAttributeIndices(KeyValueAndUnitSlice table, pcommon::Int32Slice indices,
                                               ProfilesDictionary dictionary);
template <Attributable T>
Result<pcommon::OwnedMap> FromAttributeIndices(KeyValueAndUnitSlice table, const T& record,
                                               ProfilesDictionary dictionary) {
  return FromAttributeIndices(table, record.AttributeIndices(), dictionary);
}

}  // namespace kes::pprofile

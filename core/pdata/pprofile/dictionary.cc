/*
 * Adds entries to a profile dictionary's tables without duplicates and turns lists of attribute
 * positions into plain maps. The Set functions unwrap their views and hand the raw table, its
 * state and the entry to a find-or-append routine in detail, which compares records with the Equal
 * overloads and strings by their text. The Equal methods of the views end in the same overloads,
 * so a caller's comparison and the table search agree. Bad positions and full tables come back as
 * errors in the Result, while each write to a table is preceded by the state's AssertMutable.
 */
#include "core/pdata/pprofile/dictionary.h"

#include <fmt/format.h>

#include "core/pdata/pprofile/dictionary_internal.h"

namespace kes::pprofile {

namespace pi = pdata::internal;

// Built on the first call and kept until the process ends, so the returned reference stays valid
// and each call gives the same object.
const Error& ErrTooManyStringTableEntries() {
  static const Error err = NewError("too many entries in StringTable");
  return err;
}
const Error& ErrTooManyAttributeTableEntries() {
  static const Error err = NewError("too many entries in AttributeTable");
  return err;
}
const Error& ErrTooManyFunctionTableEntries() {
  static const Error err = NewError("too many entries in FunctionTable");
  return err;
}
const Error& ErrTooManyLinkTableEntries() {
  static const Error err = NewError("too many entries in LinkTable");
  return err;
}
const Error& ErrTooManyLocationTableEntries() {
  static const Error err = NewError("too many entries in LocationTable");
  return err;
}
const Error& ErrTooManyMappingTableEntries() {
  static const Error err = NewError("too many entries in MappingTable");
  return err;
}
const Error& ErrTooManyStackTableEntries() {
  static const Error err = NewError("too many entries in StackTable");
  return err;
}

namespace detail {

// The texts behind the positions are not looked up, so the result is meaningful only for entries
// that use the same dictionary: NameStrindex 3 in two trees may name different texts and still
// count as equal.
bool Equal(const pi::Function& a, const pi::Function& b) {
  return a.NameStrindex == b.NameStrindex && a.SystemNameStrindex == b.SystemNameStrindex &&
         a.FilenameStrindex == b.FilenameStrindex && a.StartLine == b.StartLine;
}

bool Equal(const pi::KeyValueAndUnit& a, const pi::KeyValueAndUnit& b) {
  if (a.KeyStrindex != b.KeyStrindex || a.UnitStrindex != b.UnitStrindex) return false;
  // A value given as a string-table position is compared by that position.
  constexpr size_t kStrindex = pi::AnyValue::kValueStringValueStrindex;
  const bool a_ref = a.Value.Value.index() == kStrindex;
  const bool b_ref = b.Value.Value.index() == kStrindex;
  // A position matches only another position: a value holding position 4 differs from a value
  // holding the very text stored there.
  if (a_ref || b_ref) {
    return a_ref && b_ref && a.Value.GetStringValueStrindex() == b.Value.GetStringValueStrindex();
  }
  // The wrapper is built from a non-const pointer, hence the casts; the values are only compared
  // here, so no state is passed.
  return pcommon::Value(const_cast<pi::AnyValue*>(&a.Value), nullptr)
      .Equal(pcommon::Value(const_cast<pi::AnyValue*>(&b.Value), nullptr));
}

bool Equal(const pi::Line& a, const pi::Line& b) {
  return a.FunctionIndex == b.FunctionIndex && a.LineNumber == b.LineNumber && a.Column == b.Column;
}

// Compares the lines behind the pointers, in order; comparing the vectors directly would compare
// addresses, and a deep copy would differ from its source.
bool Equal(const std::vector<std::unique_ptr<pi::Line>>& a, const std::vector<std::unique_ptr<pi::Line>>& b) {
  // Keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Equal(*a[i], *b[i])) return false;
  }
  return true;
}

bool Equal(const pi::Link& a, const pi::Link& b) { return a.TraceId == b.TraceId && a.SpanId == b.SpanId; }

bool Equal(const pi::Location& a, const pi::Location& b) {
  return a.MappingIndex == b.MappingIndex && a.Address == b.Address && a.AttributeIndices == b.AttributeIndices &&
         Equal(a.Lines, b.Lines);
}

bool Equal(const pi::Mapping& a, const pi::Mapping& b) {
  return a.MemoryStart == b.MemoryStart && a.MemoryLimit == b.MemoryLimit && a.FileOffset == b.FileOffset &&
         a.FilenameStrindex == b.FilenameStrindex && a.AttributeIndices == b.AttributeIndices;
}

bool Equal(const pi::Stack& a, const pi::Stack& b) { return a.LocationIndices == b.LocationIndices; }

Result<int32_t> FindOrAppendString(std::vector<std::string>& table, pi::State* state, std::string_view value,
                                   size_t from, int64_t limit) {
  // The zero entry goes in before the search, so with from at 0 the empty text is then found at 0,
  // while "cpu" is appended at 1. An empty table must therefore be writable even when the empty
  // text is asked for.
  if (table.empty()) {
    if (limit < 1) return ErrTooManyStringTableEntries();
    state->AssertMutable();
    table.emplace_back();
  }
  // A linear scan: the cost of a call grows with the table, and a larger from skips entries the
  // caller has ruled out.
  for (size_t i = from; i < table.size(); ++i) {
    if (table[i] == value) {
      // The table may already be longer than the limit, and a position such as 2147483648 would
      // not survive the cast to int32_t.
      if (static_cast<int64_t>(i) > kMaxTableEntries) return ErrTooManyStringTableEntries();
      return static_cast<int32_t>(i);
    }
  }
  // Tested after the search, so a full table still gives the positions of entries it holds. With
  // limit 2 and two entries, a third text fails and the table stays as it was.
  if (static_cast<int64_t>(table.size()) >= limit) return ErrTooManyStringTableEntries();
  state->AssertMutable();
  table.emplace_back(value);
  return static_cast<int32_t>(table.size() - 1);
}

}  // namespace detail

Result<int32_t> SetString(pcommon::StringSlice table, std::string_view value) {
  return detail::FindOrAppendString(*table.orig(), table.state(), value, 0, kMaxTableEntries);
}
// The record type of the table picks both the Equal overload and the limit error inside
// FindOrAppend, so the record functions below differ only in their types.
Result<int32_t> SetAttribute(KeyValueAndUnitSlice table, KeyValueAndUnit attr) {
  return detail::FindOrAppend(*table.orig(), table.state(), *attr.orig(), 0, kMaxTableEntries);
}
Result<int32_t> SetFunction(FunctionSlice table, Function fn) {
  return detail::FindOrAppend(*table.orig(), table.state(), *fn.orig(), 0, kMaxTableEntries);
}
Result<int32_t> SetLink(LinkSlice table, Link link) {
  return detail::FindOrAppend(*table.orig(), table.state(), *link.orig(), 0, kMaxTableEntries);
}
Result<int32_t> SetLocation(LocationSlice table, Location loc) {
  return detail::FindOrAppend(*table.orig(), table.state(), *loc.orig(), 0, kMaxTableEntries);
}
Result<int32_t> SetMapping(MappingSlice table, Mapping mapping) {
  return detail::FindOrAppend(*table.orig(), table.state(), *mapping.orig(), 0, kMaxTableEntries);
}
Result<int32_t> SetStack(StackSlice table, Stack stack) {
  return detail::FindOrAppend(*table.orig(), table.state(), *stack.orig(), 0, kMaxTableEntries);
}

// Attribute positions are checked against table but text positions against the string table of
// dictionary, so the two arguments must belong together. The first bad position ends the call, and
// the partly filled map is dropped.
Result<pcommon::OwnedMap> FromAttributeIndices(KeyValueAndUnitSlice table, pcommon::Int32Slice indices,
                                               ProfilesDictionary dictionary) {
  pcommon::OwnedMap out = pcommon::NewMap();
  // An upper bound, since positions whose keys have the same text share one place in the map.
  out.EnsureCapacity(indices.Len());
  const auto& attrs = *table.orig();
  const auto& strings = dictionary.orig()->StringTable;
  // Signed counts, so that comparing them with a position involves no conversion of a negative
  // number to a huge unsigned one.
  const int64_t n_attrs = static_cast<int64_t>(attrs.size());
  const int64_t n_strings = static_cast<int64_t>(strings.size());
  for (int32_t idx : *indices.orig()) {
    if (idx < 0 || idx >= n_attrs) {
      return Errorf("attribute index {} out of bounds [0, {})", idx, n_attrs);
    }
    const pi::KeyValueAndUnit& attr = *attrs[static_cast<size_t>(idx)];
    if (attr.KeyStrindex < 0 || attr.KeyStrindex >= n_strings) {
      return Errorf("key string index {} out of bounds [0, {})", attr.KeyStrindex, n_strings);
    }
    if (attr.Value.Value.index() == pi::AnyValue::kValueStringValueStrindex) {
      int32_t s = attr.Value.GetStringValueStrindex();
      if (s < 0 || s >= n_strings) {
        return Errorf("value string index {} out of bounds [0, {})", s, n_strings);
      }
      out.PutEmpty(strings[static_cast<size_t>(attr.KeyStrindex)]).SetStr(strings[static_cast<size_t>(s)]);
      continue;
    }
    pcommon::Value v = out.PutEmpty(strings[static_cast<size_t>(attr.KeyStrindex)]);
    pcommon::Value(const_cast<pi::AnyValue*>(&attr.Value), table.state()).CopyTo(v);
  }
  return out;
}

// Equal of the entry views.
bool Function::Equal(Function other) const { return detail::Equal(*orig_, *other.orig_); }
bool KeyValueAndUnit::Equal(KeyValueAndUnit other) const { return detail::Equal(*orig_, *other.orig_); }
bool Line::Equal(Line other) const { return detail::Equal(*orig_, *other.orig_); }
bool LineSlice::Equal(LineSlice other) const { return detail::Equal(*orig(), *other.orig()); }
bool Link::Equal(Link other) const { return detail::Equal(*orig_, *other.orig_); }
bool Location::Equal(Location other) const { return detail::Equal(*orig_, *other.orig_); }
bool Mapping::Equal(Mapping other) const { return detail::Equal(*orig_, *other.orig_); }
bool Stack::Equal(Stack other) const { return detail::Equal(*orig_, *other.orig_); }

}  // namespace kes::pprofile

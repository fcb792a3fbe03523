// Conversions between the data model's attribute values and the language's dynamic values.
#pragma once

#include "collection/pkg/ktl/internal/ktlcommon/value.h"
#include "core/base/error.h"
#include "core/pdata/pcommon/value.h"

namespace kes::ktlcommon {

// The dynamic value of a data-model value: nil for Empty, the scalar for Str (a borrowed view),
// Int, Double and Bool, a view of the same stored map or list for Map and Slice, and for Bytes a
// copy of the content (a null byte string when it is empty). Never fails.
Value GetValue(pcommon::Value v);

// Brings a value into the kinds the rest of the language expects: a data-model value becomes its
// GetValue, a one-byte unsigned integer an int, and a typed list of bools, 64-bit integers,
// 64-bit floats or strings a new plain list; anything else is returned unchanged.
Value NormalizeValue(const Value& v);

// Replaces dest's content with the value: data-model slices, values and maps deep-copied, the
// four common typed lists element by element, anything else by the raw conversion
// (FromRawValue). Fails only in the raw conversion; dest must be writable.
Error CopyValueTo(const Value& v, pcommon::Value dest);

// The raw conversion: nil gives Empty, integers Int, floats Double, texts Str, booleans Bool, byte
// strings Bytes (a copy), plain maps a Map and plain lists a Slice, converted entry by entry;
// every other kind fails with "<Invalid value type %T>" and leaves dest as it was. A failing
// entry of a plain container stays Empty and the failures are returned joined by "; ".
Error FromRawValue(const Value& v, pcommon::Value dest);
// Fills an empty map with a plain map's entries (key order), as FromRawValue does for a Map.
Error FromRawMap(const PlainMap& m, pcommon::Map dest);
Error FromRawList(const PlainList& l, pcommon::Slice dest);

}  // namespace kes::ktlcommon

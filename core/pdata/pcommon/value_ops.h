// Read-only helpers over the attribute records that Value, Map and Slice share. Not part of the
// package's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pdata/internal/records.h"
#include "core/pdata/pcommon/value.h"

namespace kes::pcommon::detail {

// The list of a map value or a list value, or null when the value holds another kind (or a case
// without its record).
const std::vector<pdata::internal::KeyValue>* MapEntries(const pdata::internal::AnyValue& v);
const std::vector<pdata::internal::AnyValue>* ListElements(const pdata::internal::AnyValue& v);

ValueType TypeOf(const pdata::internal::AnyValue& v);

bool ValuesEqual(const pdata::internal::AnyValue& a, const pdata::internal::AnyValue& b);
bool MapsEqual(const std::vector<pdata::internal::KeyValue>& a, const std::vector<pdata::internal::KeyValue>& b);
bool ListsEqual(const std::vector<pdata::internal::AnyValue>& a, const std::vector<pdata::internal::AnyValue>& b);

RawValue ValueAsRaw(const pdata::internal::AnyValue& v);
RawMap MapAsRaw(const std::vector<pdata::internal::KeyValue>& kvs);
RawSlice ListAsRaw(const std::vector<pdata::internal::AnyValue>& vs);

// Appends the one-line JSON text of the value's plain form (keys sorted); false when it holds a
// NaN or infinite double somewhere, and out is then unspecified. With html_escape, "<", ">" and
// "&" inside strings are written as \u003c, \u003e and \u0026.
bool AppendJSON(std::string& out, const pdata::internal::AnyValue& v, bool html_escape = false);
bool AppendJSONObject(std::string& out, const std::vector<pdata::internal::KeyValue>& kvs, bool html_escape = false);
bool AppendJSONArray(std::string& out, const std::vector<pdata::internal::AnyValue>& vs, bool html_escape = false);
// A JSON string with the escapes above.
void AppendJSONString(std::string& out, std::string_view s, bool html_escape = false);

// The shortest text that reads back to the same double: "NaN", "Infinity", "-Infinity"; plain
// notation for 0 and magnitudes in [1e-6, 1e21), otherwise exponent notation (1e-7, 2.5e-10,
// 1e+21).
std::string DoubleText(double v);

}  // namespace kes::pcommon::detail

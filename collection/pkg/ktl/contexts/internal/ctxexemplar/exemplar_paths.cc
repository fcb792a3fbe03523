/*
 * Reads and writes the scalar fields of one exemplar and lists these accessors in a table keyed by
 * path name and sub-field, which PathGetSetter passes to ctxmetric::TablePath to bind to a
 * context. Each setter checks the value first and writes only on success, so a value of the wrong
 * type returns an error and leaves the exemplar as it was. An Exemplar is passed by value, yet a
 * setter changes the record it refers to.
 */
#include "collection/pkg/ktl/contexts/internal/ctxexemplar/exemplar_paths.h"

#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"

namespace kes::ctxexemplar {

namespace {

using pmetric::Exemplar;

Value GetTime(Exemplar e) { return ctxmetric::TimeValue(e.Timestamp()); }
Error SetTime(Exemplar e, const Value& v) {
  auto t = ctxutil::ExpectType<ktlcommon::Time>(v);
  if (!t.ok()) return t.error();
  e.SetTimestamp(ctxmetric::TimestampOf(*t));
  return Error();
}

Value GetDoubleValue(Exemplar e) { return Value::Float(e.DoubleValue()); }
Error SetDoubleValue(Exemplar e, const Value& v) {
  auto d = ctxutil::ExpectType<double>(v);
  if (!d.ok()) return d.error();
  e.SetDoubleValue(*d);
  return Error();
}

Value GetIntValue(Exemplar e) { return Value::Int(e.IntValue()); }
Error SetIntValue(Exemplar e, const Value& v) {
  auto i = ctxutil::ExpectType<int64_t>(v);
  if (!i.ok()) return i.error();
  e.SetIntValue(*i);
  return Error();
}

// trace_id and span_id: the identifier itself, or its hexadecimal text.
template <class Id, Id (Exemplar::*kGet)() const, void (Exemplar::*kSet)(const Id&) const,
          Result<Id> (*kParse)(std::string_view)>
struct IdField {
  static Value Get(Exemplar e) { return ctxutil::NewObject((e.*kGet)()); }
  static Error Set(Exemplar e, const Value& v) {
    auto id = ctxutil::ExpectType<Id>(v);
    if (!id.ok()) return id.error();
    (e.*kSet)(*id);
    return Error();
  }
  static Value GetText(Exemplar e) { return Value::Str((e.*kGet)().Hex()); }
  // Two checks precede the write: the value must be text, and kParse must accept that text. Either
  // error is returned unchanged and the stored identifier stays.
  static Error SetText(Exemplar e, const Value& v) {
    auto text = ctxutil::ExpectType<std::string_view>(v);
    if (!text.ok()) return text.error();
    auto id = kParse(*text);
    if (!id.ok()) return id.error();
    (e.*kSet)(*id);
    return Error();
  }
};
using TraceID = IdField<pcommon::TraceID, &Exemplar::TraceID, &Exemplar::SetTraceID, &ctxcommon::ParseTraceID>;
using SpanID = IdField<pcommon::SpanID, &Exemplar::SpanID, &Exemplar::SetSpanID, &ctxcommon::ParseSpanID>;

// A row with an empty sub-field serves the plain path: trace_id gives the identifier object,
// trace_id with string gives its hexadecimal text.
constexpr ctxmetric::AccessorRow<Exemplar> kPaths[] = {
    {"time", {}, {&GetTime, &SetTime}},
    {"double_value", {}, {&GetDoubleValue, &SetDoubleValue}},
    {"int_value", {}, {&GetIntValue, &SetIntValue}},
    {"trace_id", {}, {&TraceID::Get, &TraceID::Set}},
    {"trace_id", "string", {&TraceID::GetText, &TraceID::SetText}},
    {"span_id", {}, {&SpanID::Get, &SpanID::Set}},
    {"span_id", "string", {&SpanID::GetText, &SpanID::SetText}},
};

}  // namespace

std::span<const ctxmetric::AccessorRow<pmetric::Exemplar>> ExemplarPaths() { return kPaths; }

}  // namespace kes::ctxexemplar

/*
 * Writes telemetry records and their attribute values as fields of structured log entries. The
 * marshalers of records wrap a view w_ and add its fields under fixed keys; nested maps, lists and
 * sub-records are handed to the encoder as further marshalers. Attribute values of every kind pass
 * through WriteValue, which calls itself indirectly through Map and Slice and counts the depth so
 * that the nesting ends at kMaxDepth. An error from a nested part does not stop the remaining
 * fields: it is kept and returned at the end.
 */
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

#include "core/pdata/pmetric/enums.h"
#include "core/pdata/ptrace/enums.h"

namespace kes::ktl::logging {

namespace {

// Adds one attribute value under a key of an object.
struct ObjectSink {
  // A reference, as key is a view: a sink is built for one WriteValue call and must not outlive
  // the encoder or the key.
  log::ObjectEncoder& enc;
  std::string_view key;
  void Text(std::string_view v) const { enc.AddString(key, v); }
  void Bytes(std::string_view v) const { enc.AddByteString(key, v); }
  void Int(int64_t v) const { enc.AddInt64(key, v); }
  void Double(double v) const { enc.AddFloat64(key, v); }
  void Bool(bool v) const { enc.AddBool(key, v); }
  // Only nested objects and arrays return an Error, because they run another marshaler; the plain
  // kinds above have nothing to report.
  Error Object(const log::ObjectMarshaler& v) const { return enc.AddObject(key, v); }
  Error Array(const log::ArrayMarshaler& v) const { return enc.AddArray(key, v); }
};

// Appends one attribute value to an array.
struct ArraySink {
  // The method names match those of ObjectSink, so one WriteValue template serves both. An array
  // element has no key.
  log::ArrayEncoder& enc;
  void Text(std::string_view v) const { enc.AppendString(v); }
  void Bytes(std::string_view v) const { enc.AppendByteString(v); }
  void Int(int64_t v) const { enc.AppendInt64(v); }
  void Double(double v) const { enc.AppendFloat64(v); }
  void Bool(bool v) const { enc.AppendBool(v); }
  Error Object(const log::ObjectMarshaler& v) const { return enc.AppendObject(v); }
  Error Array(const log::ArrayMarshaler& v) const { return enc.AppendArray(v); }
};

// Writes v in its kind's form; depth is the level of the map or list that holds v. Empty values
// write nothing.
template <class Sink>
Error WriteValue(const Sink& out, pcommon::Value v, int depth) {
  switch (v.Type()) {
    // In a map the key is then missing from the output. In a list the later items move up: 1,
    // empty, 3 is logged as 1, 3.
    case pcommon::ValueType::Empty:
      return Error();
    case pcommon::ValueType::Str:
      out.Text(v.Str());
      return Error();
    case pcommon::ValueType::Int:
      out.Int(v.Int());
      return Error();
    case pcommon::ValueType::Double:
      out.Double(v.Double());
      return Error();
    case pcommon::ValueType::Bool:
      out.Bool(v.Bool());
      return Error();
    case pcommon::ValueType::Bytes:
      out.Bytes(*v.Bytes().orig());
      return Error();
    case pcommon::ValueType::Map:
    case pcommon::ValueType::Slice:
      // Only maps and lists leave the switch, since only they can nest further and need the depth
      // check.
      break;
  }
  // A map or list held at level kMaxDepth is replaced by the marker text, while plain values at
  // that level are still written. This also bounds the recursion.
  if (depth >= kMaxDepth) {
    out.Text(kDepthMarker);
    // Cutting off the nesting is not treated as a failure, so the caller sees it only through the
    // marker.
    return Error();
  }
  // The new marshaler carries depth + 1, the level of the entries it holds. It is a temporary that
  // lives until the call returns, so the encoder has to run it during the call.
  if (v.Type() == pcommon::ValueType::Map) return out.Object(Map(v.Map(), depth + 1));
  return out.Array(Slice(v.Slice(), depth + 1));
}

// "attributes" and "dropped_attribute_count", the first two entries of most records.
template <class W>
Error AddAttributes(log::ObjectEncoder& enc, const W& w) {
  // The error is held back until the count is written, so a bad attribute does not cost the record
  // its other field.
  Error err = enc.AddObject("attributes", Map(w.Attributes()));
  enc.AddUint64("dropped_attribute_count", w.DroppedAttributesCount());
  return err;
}

// The time is logged as a plain unsigned number and not as a formatted date.
void AddNanos(log::ObjectEncoder& enc, std::string_view key, pcommon::Timestamp t) { enc.AddUint64(key, t.AsUint64()); }

// The value of a number data point or an exemplar: "value_int" or "value_double", or nothing.
template <class W, class Kind>
void AddNumber(log::ObjectEncoder& enc, const W& w, Kind int_kind, Kind double_kind) {
  // Data points and exemplars have separate enums for the kind of value, so the caller passes the
  // two constants to compare with. If neither matches, no key is added.
  if (w.ValueType() == int_kind) {
    enc.AddInt64("value_int", w.IntValue());
  } else if (w.ValueType() == double_kind) {
    enc.AddFloat64("value_double", w.DoubleValue());
  }
}

void AddFlags(log::ObjectEncoder& enc, pmetric::DataPointFlags f) { enc.AddUint64("flags", static_cast<uint32_t>(f)); }

}  // namespace

Error Map::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  // Carries on after an entry that fails; the errors are joined and returned together.
  for (auto [k, v] : m_.All()) errs.Add(WriteValue(ObjectSink{enc, k}, v, depth_));
  return errs.Take();
}

Error Slice::MarshalLogArray(log::ArrayEncoder& enc) const {
  JoinedErrors errs;
  // The length is read once, so the list must not change while it is being written.
  for (int64_t i = 0, n = s_.Len(); i < n; ++i) errs.Add(WriteValue(ArraySink{enc}, s_.At(i), depth_));
  return errs.Take();
}

template <>
Error Resource::MarshalLogObject(log::ObjectEncoder& enc) const {
  return AddAttributes(enc, w_);
}

template <>
Error InstrumentationScope::MarshalLogObject(log::ObjectEncoder& enc) const {
  // The error waits until name and version are written.
  Error err = AddAttributes(enc, w_);
  enc.AddString("name", w_.Name());
  enc.AddString("version", w_.Version());
  return err;
}

// The keys are added in alphabetical order, from attributes to trace_state; a new field should go
// in its place in that order.
template <>
Error Span::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  errs.Add(AddAttributes(enc, w_));
  enc.AddUint64("dropped_events_count", w_.DroppedEventsCount());
  enc.AddUint64("dropped_links_count", w_.DroppedLinksCount());
  AddNanos(enc, "end_time_unix_nano", w_.EndTimestamp());
  errs.Add(enc.AddArray("events", SpanEventSlice(w_.Events())));
  enc.AddString("kind", ptrace::String(w_.Kind()));
  errs.Add(enc.AddArray("links", SpanLinkSlice(w_.Links())));
  enc.AddString("name", w_.Name());
  // Ids are logged as hex text, the same form in spans, links and exemplars, so entries can be
  // matched by text.
  enc.AddString("parent_span_id", w_.ParentSpanID().Hex());
  enc.AddString("span_id", w_.SpanID().Hex());
  AddNanos(enc, "start_time_unix_nano", w_.StartTimestamp());
  // The status is flattened into two keys with a dot in their names and is not a nested object.
  enc.AddString("status.code", ptrace::String(w_.Status().Code()));
  enc.AddString("status.message", w_.Status().Message());
  enc.AddString("trace_id", w_.TraceID().Hex());
  enc.AddString("trace_state", w_.TraceState().AsRaw());
  return errs.Take();
}

template <>
Error SpanEvent::MarshalLogObject(log::ObjectEncoder& enc) const {
  Error err = AddAttributes(enc, w_);
  enc.AddString("name", w_.Name());
  AddNanos(enc, "time_unix_nano", w_.Timestamp());
  return err;
}

template <>
Error SpanLink::MarshalLogObject(log::ObjectEncoder& enc) const {
  Error err = AddAttributes(enc, w_);
  // Written directly, because AddFlags takes only the flags type of data points.
  enc.AddUint64("flags", w_.Flags());
  enc.AddString("span_id", w_.SpanID().Hex());
  enc.AddString("trace_id", w_.TraceID().Hex());
  enc.AddString("trace_state", w_.TraceState().AsRaw());
  return err;
}

template <>
Error Metric::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  enc.AddString("description", w_.Description());
  enc.AddString("name", w_.Name());
  enc.AddString("unit", w_.Unit());
  enc.AddString("type", pmetric::String(w_.Type()));
  errs.Add(enc.AddObject("metadata", Map(w_.Metadata())));
  // Takes auto because sums, histograms and exponential histograms are different types that share
  // this accessor. Gauges and summaries are logged without the key.
  auto temporality = [&](auto data) { enc.AddString("aggregation_temporality", pmetric::String(data.AggregationTemporality())); };
  // The type selects which data accessor is called, so each branch reads only the data that
  // belongs to its type.
  switch (w_.Type()) {
    case pmetric::MetricTypeGauge:
      errs.Add(enc.AddArray("datapoints", NumberDataPointSlice(w_.Gauge().DataPoints())));
      break;
    case pmetric::MetricTypeSum:
      temporality(w_.Sum());
      enc.AddBool("is_monotonic", w_.Sum().IsMonotonic());
      errs.Add(enc.AddArray("datapoints", NumberDataPointSlice(w_.Sum().DataPoints())));
      break;
    case pmetric::MetricTypeHistogram:
      temporality(w_.Histogram());
      errs.Add(enc.AddArray("datapoints", HistogramDataPointSlice(w_.Histogram().DataPoints())));
      break;
    case pmetric::MetricTypeExponentialHistogram:
      temporality(w_.ExponentialHistogram());
      errs.Add(enc.AddArray("datapoints", ExponentialHistogramDataPointSlice(w_.ExponentialHistogram().DataPoints())));
      break;
    case pmetric::MetricTypeSummary:
      errs.Add(enc.AddArray("datapoints", SummaryDataPointSlice(w_.Summary().DataPoints())));
      break;
    // A metric of another type keeps the fields written above and gets no "datapoints" key.
    default:
      break;
  }
  return errs.Take();
}

template <>
Error NumberDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  // Data points add their attributes directly and not through AddAttributes, which would also
  // write a dropped count.
  errs.Add(enc.AddObject("attributes", Map(w_.Attributes())));
  errs.Add(enc.AddArray("exemplars", ExemplarSlice(w_.Exemplars())));
  AddFlags(enc, w_.Flags());
  AddNanos(enc, "start_time_unix_nano", w_.StartTimestamp());
  AddNanos(enc, "time_unix_nano", w_.Timestamp());
  // Adds "value_int" or "value_double", so a reader can tell the number's kind from the key alone.
  AddNumber(enc, w_, pmetric::NumberDataPointValueTypeInt, pmetric::NumberDataPointValueTypeDouble);
  return errs.Take();
}

template <>
Error HistogramDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  errs.Add(enc.AddObject("attributes", Map(w_.Attributes())));
  errs.Add(enc.AddArray("bucket_counts", UInt64Slice(w_.BucketCounts())));
  enc.AddUint64("count", w_.Count());
  errs.Add(enc.AddArray("exemplars", ExemplarSlice(w_.Exemplars())));
  errs.Add(enc.AddArray("explicit_bounds", Float64Slice(w_.ExplicitBounds())));
  AddFlags(enc, w_.Flags());
  enc.AddFloat64("max", w_.Max());
  enc.AddFloat64("min", w_.Min());
  AddNanos(enc, "start_time_unix_nano", w_.StartTimestamp());
  enc.AddFloat64("sum", w_.Sum());
  AddNanos(enc, "time_unix_nano", w_.Timestamp());
  return errs.Take();
}

template <>
Error ExponentialHistogramDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  errs.Add(enc.AddObject("attributes", Map(w_.Attributes())));
  enc.AddUint64("count", w_.Count());
  errs.Add(enc.AddArray("exemplars", ExemplarSlice(w_.Exemplars())));
  AddFlags(enc, w_.Flags());
  enc.AddFloat64("max", w_.Max());
  enc.AddFloat64("min", w_.Min());
  // Each side is a nested object with its own bucket counts and offset.
  errs.Add(enc.AddObject("negative", ExponentialHistogramDataPointBuckets(w_.Negative())));
  errs.Add(enc.AddObject("positive", ExponentialHistogramDataPointBuckets(w_.Positive())));
  // Scale is written as a signed number, as is the offset of the buckets, while the counts are
  // unsigned.
  enc.AddInt64("scale", w_.Scale());
  AddNanos(enc, "start_time_unix_nano", w_.StartTimestamp());
  enc.AddFloat64("sum", w_.Sum());
  AddNanos(enc, "time_unix_nano", w_.Timestamp());
  enc.AddUint64("zero_count", w_.ZeroCount());
  enc.AddFloat64("zero_threshold", w_.ZeroThreshold());
  return errs.Take();
}

template <>
Error ExponentialHistogramDataPointBuckets::MarshalLogObject(log::ObjectEncoder& enc) const {
  // The offset is still added if the array fails; the error is returned afterwards.
  Error err = enc.AddArray("bucket_counts", UInt64Slice(w_.BucketCounts()));
  enc.AddInt64("offset", w_.Offset());
  return err;
}

template <>
Error SummaryDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  errs.Add(enc.AddObject("attributes", Map(w_.Attributes())));
  enc.AddUint64("count", w_.Count());
  AddFlags(enc, w_.Flags());
  AddNanos(enc, "start_time_unix_nano", w_.StartTimestamp());
  enc.AddFloat64("sum", w_.Sum());
  AddNanos(enc, "time_unix_nano", w_.Timestamp());
  errs.Add(enc.AddArray("quantile_values", SummaryDataPointValueAtQuantileSlice(w_.QuantileValues())));
  return errs.Take();
}

// Two plain numbers and no nested part, so there is no error to pass on.
template <>
Error SummaryDataPointValueAtQuantile::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddFloat64("value", w_.Value());
  enc.AddFloat64("quantile", w_.Quantile());
  return Error();
}

template <>
Error Exemplar::MarshalLogObject(log::ObjectEncoder& enc) const {
  // The key differs from the "attributes" of the other records.
  Error err = enc.AddObject("filtered_attributes", Map(w_.FilteredAttributes()));
  enc.AddString("span_id", w_.SpanID().Hex());
  AddNanos(enc, "time_unix_nano", w_.Timestamp());
  enc.AddString("trace_id", w_.TraceID().Hex());
  AddNumber(enc, w_, pmetric::ExemplarValueTypeInt, pmetric::ExemplarValueTypeDouble);
  return err;
}

}  // namespace kes::ktl::logging

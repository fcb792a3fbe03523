"""Public wrappers and list views of the metric records."""
from wrappers import A, L, W

PACKAGE_INCLUDES = {
    "pmetric": ["core/pdata/pcommon/common.h", "core/pdata/pmetric/enums.h"],
}

P = "pmetric"

L("ResourceMetricsSlice", P, "ResourceMetrics", "ResourceMetrics")
L("ScopeMetricsSlice", P, "ScopeMetrics", "ScopeMetrics")
L("MetricSlice", P, "Metric", "Metric")
L("NumberDataPointSlice", P, "NumberDataPoint", "NumberDataPoint", standalone=True)
L("HistogramDataPointSlice", P, "HistogramDataPoint", "HistogramDataPoint", standalone=True)
L("ExponentialHistogramDataPointSlice", P, "ExponentialHistogramDataPoint", "ExponentialHistogramDataPoint",
  standalone=True)
L("SummaryDataPointSlice", P, "SummaryDataPoint", "SummaryDataPoint", standalone=True)
L("SummaryDataPointValueAtQuantileSlice", P, "SummaryDataPointValueAtQuantile", "SummaryDataPointValueAtQuantile",
  standalone=True)
L("ExemplarSlice", P, "Exemplar", "Exemplar", by_value=True, standalone=True)

W("ResourceMetrics", P, [
    A("Resource", "Resource", "part", "::kes::pcommon::Resource"),
    A("ScopeMetrics", "ScopeMetrics", "slice", "ScopeMetricsSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])
W("ScopeMetrics", P, [
    A("Scope", "Scope", "part", "::kes::pcommon::InstrumentationScope"),
    A("Metrics", "Metrics", "slice", "MetricSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])

_KINDS = ["Gauge", "Sum", "Histogram", "ExponentialHistogram", "Summary"]
W("Metric", P, [
    A("Name", "Name", "str"),
    A("Description", "Description", "str"),
    A("Unit", "Unit", "str"),
    A("Metadata", "Metadata", "map"),
], extra=[
    "// The kind of data the metric holds; MetricTypeEmpty when it holds none.",
    "::kes::pmetric::MetricType Type() const;",
    "// The view of the metric's data of that kind. When Type() names another kind the view is",
    "// invalid (it refers to nothing) and must not be used: test Type() first.",
] + ["::kes::pmetric::%s %s() const;" % (k, k) for k in _KINDS] + [
    "// Gives the metric new empty data of that kind, dropping whatever data it held, and returns",
    "// its view.",
] + ["::kes::pmetric::%s SetEmpty%s() const;" % (k, k) for k in _KINDS])

W("Gauge", P, [A("DataPoints", "DataPoints", "slice", "NumberDataPointSlice")], standalone=False)
W("Sum", P, [
    A("AggregationTemporality", "AggregationTemporality", "enum", "AggregationTemporality"),
    A("IsMonotonic", "IsMonotonic", "bool"),
    A("DataPoints", "DataPoints", "slice", "NumberDataPointSlice"),
], standalone=False)
W("Histogram", P, [
    A("AggregationTemporality", "AggregationTemporality", "enum", "AggregationTemporality"),
    A("DataPoints", "DataPoints", "slice", "HistogramDataPointSlice"),
], standalone=False)
W("ExponentialHistogram", P, [
    A("AggregationTemporality", "AggregationTemporality", "enum", "AggregationTemporality"),
    A("DataPoints", "DataPoints", "slice", "ExponentialHistogramDataPointSlice"),
], standalone=False)
W("Summary", P, [A("DataPoints", "DataPoints", "slice", "SummaryDataPointSlice")], standalone=False)


def _value_choice(enum, rec):
    return [
        "// Which value the point holds; the other kind's getter then gives 0.",
        "::kes::pmetric::%s ValueType() const {" % enum,
        "  switch (orig_->Value.index()) {",
        "    case ::kes::pdata::internal::%s::kValueAsInt: return ::kes::pmetric::%sInt;" % (rec, enum),
        "    case ::kes::pdata::internal::%s::kValueAsDouble: return ::kes::pmetric::%sDouble;" % (rec, enum),
        "    default: return ::kes::pmetric::%sEmpty;" % enum,
        "  }",
        "}",
        "int64_t IntValue() const { return orig_->GetAsInt(); }",
        "double DoubleValue() const { return orig_->GetAsDouble(); }",
        "// Replaces whatever value the point held.",
        "void SetIntValue(int64_t v) const {",
        "  state_->AssertMutable();",
        "  orig_->Value.emplace<::kes::pdata::internal::%s::kValueAsInt>(v);" % rec,
        "}",
        "void SetDoubleValue(double v) const {",
        "  state_->AssertMutable();",
        "  orig_->Value.emplace<::kes::pdata::internal::%s::kValueAsDouble>(v);" % rec,
        "}",
    ]


W("NumberDataPoint", P, [
    A("Attributes", "Attributes", "map"),
    A("StartTimestamp", "StartTimeUnixNano", "ts"),
    A("Timestamp", "TimeUnixNano", "ts"),
    A("Exemplars", "Exemplars", "slice", "ExemplarSlice"),
    A("Flags", "Flags", "enum", "DataPointFlags"),
], extra=_value_choice("NumberDataPointValueType", "NumberDataPoint"))
W("HistogramDataPoint", P, [
    A("Attributes", "Attributes", "map"),
    A("StartTimestamp", "StartTimeUnixNano", "ts"),
    A("Timestamp", "TimeUnixNano", "ts"),
    A("Count", "Count", "num"),
    A("Sum", "Sum", "optdouble"),
    A("BucketCounts", "BucketCounts", "prim", "UInt64Slice"),
    A("ExplicitBounds", "ExplicitBounds", "prim", "Float64Slice"),
    A("Exemplars", "Exemplars", "slice", "ExemplarSlice"),
    A("Flags", "Flags", "enum", "DataPointFlags"),
    A("Min", "Min", "optdouble"),
    A("Max", "Max", "optdouble"),
])
W("ExponentialHistogramDataPoint", P, [
    A("Attributes", "Attributes", "map"),
    A("StartTimestamp", "StartTimeUnixNano", "ts"),
    A("Timestamp", "TimeUnixNano", "ts"),
    A("Count", "Count", "num"),
    A("Sum", "Sum", "optdouble"),
    A("Scale", "Scale", "num"),
    A("ZeroCount", "ZeroCount", "num"),
    A("Positive", "Positive", "part", "::kes::pmetric::ExponentialHistogramDataPointBuckets"),
    A("Negative", "Negative", "part", "::kes::pmetric::ExponentialHistogramDataPointBuckets"),
    A("Flags", "Flags", "enum", "DataPointFlags"),
    A("Exemplars", "Exemplars", "slice", "ExemplarSlice"),
    A("Min", "Min", "optdouble"),
    A("Max", "Max", "optdouble"),
    A("ZeroThreshold", "ZeroThreshold", "num"),
])
W("ExponentialHistogramDataPointBuckets", P, [
    A("Offset", "Offset", "num"),
    A("BucketCounts", "BucketCounts", "prim", "UInt64Slice"),
], standalone=False)
W("SummaryDataPoint", P, [
    A("Attributes", "Attributes", "map"),
    A("StartTimestamp", "StartTimeUnixNano", "ts"),
    A("Timestamp", "TimeUnixNano", "ts"),
    A("Count", "Count", "num"),
    A("Sum", "Sum", "num"),
    A("QuantileValues", "QuantileValues", "slice", "SummaryDataPointValueAtQuantileSlice"),
    A("Flags", "Flags", "enum", "DataPointFlags"),
])
W("SummaryDataPointValueAtQuantile", P, [
    A("Quantile", "Quantile", "num"),
    A("Value", "Value", "num"),
], standalone=False)
W("Exemplar", P, [
    A("FilteredAttributes", "FilteredAttributes", "map"),
    A("Timestamp", "TimeUnixNano", "ts"),
    A("TraceID", "TraceId", "id"),
    A("SpanID", "SpanId", "id"),
], standalone=False, extra=_value_choice("ExemplarValueType", "Exemplar"))

"""Metric records, their export envelopes and the persistent-queue container of a metrics batch."""
from schema import F, Oneof, Record, group


def data_points(msg):
    return F("DataPoints", 1, "msg", msg=msg, repeated=True)


def temporality():
    return F("AggregationTemporality", 2, "enum", enum_map="AggregationTemporality")


group("metrics", [
    Record("ExportMetricsServiceRequest", [F("ResourceMetrics", 1, "msg", msg="ResourceMetrics", repeated=True)]),
    Record("ExportMetricsServiceResponse", [F("PartialSuccess", 1, "msg", msg="ExportMetricsPartialSuccess")]),
    Record("ExportMetricsPartialSuccess", [
        F("RejectedDataPoints", 1, "int64"),
        F("ErrorMessage", 2, "string"),
    ]),
    Record("MetricsData", [F("ResourceMetrics", 1, "msg", msg="ResourceMetrics", repeated=True)],
           pooled=False, json=False),
    Record("MetricsRequest", [
        F("RequestContext", 2, "msg_ptr", msg="RequestContext"),
        F("MetricsData", 3, "msg", msg="MetricsData"),
        F("FormatVersion", 1, "fixed32"),
    ], pooled=False, json=False, comment="One metrics batch as the persistent queue stores it."),
    Record("ResourceMetrics", [
        F("Resource", 1, "msg", msg="Resource", json_read=[]),
        F("ScopeMetrics", 2, "msg", msg="ScopeMetrics", repeated=True),
        F("SchemaUrl", 3, "string"),
        F("DeprecatedScopeMetrics", 1000, "msg", msg="ScopeMetrics", repeated=True),
    ]),
    Record("ScopeMetrics", [
        F("Scope", 1, "msg", msg="InstrumentationScope", json_read=[]),
        F("Metrics", 2, "msg", msg="Metric", repeated=True, json_read=[]),
        F("SchemaUrl", 3, "string"),
    ]),
    Record("Metric", [
        F("Name", 1, "string", json_read=[]),
        F("Description", 2, "string", json_read=[]),
        F("Unit", 3, "string", json_read=[]),
        Oneof("Data", [
            F("Gauge", 5, "msg_ptr", msg="Gauge", json_read=[]),
            F("Sum", 7, "msg_ptr", msg="Sum", json_read=[]),
            F("Histogram", 9, "msg_ptr", msg="Histogram", json_read=[]),
            F("ExponentialHistogram", 10, "msg_ptr", msg="ExponentialHistogram"),
            F("Summary", 11, "msg_ptr", msg="Summary", json_read=[]),
        ]),
        F("Metadata", 12, "msg", msg="KeyValue", repeated=True, json_read=[]),
    ]),
    Record("Gauge", [data_points("NumberDataPoint")]),
    Record("Sum", [
        data_points("NumberDataPoint"),
        temporality(),
        F("IsMonotonic", 3, "bool"),
    ]),
    Record("Histogram", [data_points("HistogramDataPoint"), temporality()]),
    Record("ExponentialHistogram", [data_points("ExponentialHistogramDataPoint"), temporality()]),
    Record("Summary", [data_points("SummaryDataPoint")]),
    Record("NumberDataPoint", [
        F("Attributes", 7, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("StartTimeUnixNano", 2, "fixed64"),
        F("TimeUnixNano", 3, "fixed64"),
        Oneof("Value", [
            F("AsDouble", 4, "double"),
            F("AsInt", 6, "sfixed64"),
        ]),
        F("Exemplars", 5, "msg", msg="Exemplar", repeated=True, json_read=[]),
        F("Flags", 8, "uint32", json_read=[]),
    ]),
    Record("HistogramDataPoint", [
        F("Attributes", 9, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("StartTimeUnixNano", 2, "fixed64"),
        F("TimeUnixNano", 3, "fixed64"),
        F("Count", 4, "fixed64", json_read=[]),
        F("Sum", 5, "double", json_read=[], presence_bit=0),
        F("BucketCounts", 6, "fixed64", repeated=True),
        F("ExplicitBounds", 7, "double", repeated=True),
        F("Exemplars", 8, "msg", msg="Exemplar", repeated=True, json_read=[]),
        F("Flags", 10, "uint32", json_read=[]),
        F("Min", 11, "double", json_read=[], presence_bit=1),
        F("Max", 12, "double", json_read=[], presence_bit=2),
    ]),
    Record("ExponentialHistogramDataPoint", [
        F("Attributes", 1, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("StartTimeUnixNano", 2, "fixed64"),
        F("TimeUnixNano", 3, "fixed64"),
        F("Count", 4, "fixed64", json_read=[]),
        F("Sum", 5, "double", json_read=[], presence_bit=0),
        F("Scale", 6, "sint32", json_read=[]),
        F("ZeroCount", 7, "fixed64"),
        F("Positive", 8, "msg", msg="ExponentialHistogramDataPointBuckets", json_read=[]),
        F("Negative", 9, "msg", msg="ExponentialHistogramDataPointBuckets", json_read=[]),
        F("Flags", 10, "uint32", json_read=[]),
        F("Exemplars", 11, "msg", msg="Exemplar", repeated=True, json_read=[]),
        F("Min", 12, "double", json_read=[], presence_bit=1),
        F("Max", 13, "double", json_read=[], presence_bit=2),
        F("ZeroThreshold", 14, "double"),
    ]),
    Record("ExponentialHistogramDataPointBuckets", [
        F("Offset", 1, "sint32", json_read=[]),
        F("BucketCounts", 2, "uint64", repeated=True),
    ]),
    Record("SummaryDataPoint", [
        F("Attributes", 7, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("StartTimeUnixNano", 2, "fixed64"),
        F("TimeUnixNano", 3, "fixed64"),
        F("Count", 4, "fixed64", json_read=[]),
        F("Sum", 5, "double", json_read=[]),
        F("QuantileValues", 6, "msg", msg="SummaryDataPointValueAtQuantile", repeated=True),
        F("Flags", 8, "uint32", json_read=[]),
    ]),
    Record("SummaryDataPointValueAtQuantile", [
        F("Quantile", 1, "double", json_read=[]),
        F("Value", 2, "double", json_read=[]),
    ]),
    Record("Exemplar", [
        F("FilteredAttributes", 7, "msg", msg="KeyValue", repeated=True),
        F("TimeUnixNano", 2, "fixed64"),
        Oneof("Value", [
            F("AsDouble", 3, "double"),
            F("AsInt", 6, "sfixed64"),
        ]),
        F("TraceId", 5, "trace_id"),
        F("SpanId", 4, "span_id"),
    ]),
])

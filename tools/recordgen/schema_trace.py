"""Trace and log records and their export envelopes."""
from schema import F, Record, group

group("trace", [
    Record("Span", [
        F("TraceId", 1, "trace_id"),
        F("SpanId", 2, "span_id"),
        F("TraceState", 3, "string"),
        F("ParentSpanId", 4, "span_id"),
        F("Flags", 16, "fixed32", json_read=[]),
        F("Name", 5, "string", json_read=[]),
        F("Kind", 6, "enum", enum_map="SpanKind", json_read=[]),
        F("StartTimeUnixNano", 7, "fixed64"),
        F("EndTimeUnixNano", 8, "fixed64"),
        F("Attributes", 9, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("DroppedAttributesCount", 10, "uint32"),
        F("Events", 11, "msg", msg="SpanEvent", repeated=True, json_read=[]),
        F("DroppedEventsCount", 12, "uint32"),
        F("Links", 13, "msg", msg="SpanLink", repeated=True, json_read=[]),
        F("DroppedLinksCount", 14, "uint32"),
        F("Status", 15, "msg", msg="Status", json_read=[]),
    ]),
    Record("SpanEvent", [
        F("TimeUnixNano", 1, "fixed64"),
        F("Name", 2, "string", json_read=[]),
        F("Attributes", 3, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("DroppedAttributesCount", 4, "uint32"),
    ]),
    Record("SpanLink", [
        F("TraceId", 1, "trace_id"),
        F("SpanId", 2, "span_id"),
        F("TraceState", 3, "string"),
        F("Attributes", 4, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("DroppedAttributesCount", 5, "uint32"),
        F("Flags", 6, "fixed32", json_read=[]),
    ]),
    Record("Status", [
        F("Message", 2, "string", json_read=[]),
        F("Code", 3, "enum", enum_map="StatusCode", json_read=[]),
    ]),
    Record("ResourceSpans", [
        F("Resource", 1, "msg", msg="Resource", json_read=[]),
        F("ScopeSpans", 2, "msg", msg="ScopeSpans", repeated=True),
        F("SchemaUrl", 3, "string"),
        F("DeprecatedScopeSpans", 1000, "msg", msg="ScopeSpans", repeated=True),
    ]),
    Record("ScopeSpans", [
        F("Scope", 1, "msg", msg="InstrumentationScope", json_read=[]),
        F("Spans", 2, "msg", msg="Span", repeated=True, json_read=[]),
        F("SchemaUrl", 3, "string"),
    ]),
    Record("TracesData", [F("ResourceSpans", 1, "msg", msg="ResourceSpans", repeated=True)], pooled=False, json=False),
    Record("ExportTraceServiceRequest", [F("ResourceSpans", 1, "msg", msg="ResourceSpans", repeated=True)]),
    Record("ExportTraceServiceResponse", [F("PartialSuccess", 1, "msg", msg="ExportTracePartialSuccess")]),
    Record("ExportTracePartialSuccess", [
        F("RejectedSpans", 1, "int64"),
        F("ErrorMessage", 2, "string"),
    ]),
])

group("logs", [
    Record("LogRecord", [
        F("TimeUnixNano", 1, "fixed64"),
        F("ObservedTimeUnixNano", 11, "fixed64"),
        F("SeverityNumber", 2, "enum", enum_map="SeverityNumber"),
        F("SeverityText", 3, "string"),
        F("Body", 5, "msg", msg="AnyValue", json_read=[]),
        F("Attributes", 6, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("DroppedAttributesCount", 7, "uint32"),
        F("Flags", 8, "fixed32", json_read=[]),
        F("TraceId", 9, "trace_id"),
        F("SpanId", 10, "span_id"),
        F("EventName", 12, "string"),
    ]),
    Record("ScopeLogs", [
        F("Scope", 1, "msg", msg="InstrumentationScope", json_read=[]),
        F("LogRecords", 2, "msg", msg="LogRecord", repeated=True),
        F("SchemaUrl", 3, "string"),
    ]),
    Record("ResourceLogs", [
        F("Resource", 1, "msg", msg="Resource", json_read=[]),
        F("ScopeLogs", 2, "msg", msg="ScopeLogs", repeated=True),
        F("SchemaUrl", 3, "string"),
        F("DeprecatedScopeLogs", 1000, "msg", msg="ScopeLogs", repeated=True),
    ]),
    Record("LogsData", [F("ResourceLogs", 1, "msg", msg="ResourceLogs", repeated=True)], pooled=False, json=False),
    Record("ExportLogsServiceRequest", [F("ResourceLogs", 1, "msg", msg="ResourceLogs", repeated=True)]),
    Record("ExportLogsServiceResponse", [F("PartialSuccess", 1, "msg", msg="ExportLogsPartialSuccess")]),
    Record("ExportLogsPartialSuccess", [
        F("RejectedLogRecords", 1, "int64"),
        F("ErrorMessage", 2, "string"),
    ]),
])

# Persistent-queue containers: the data of one request with the context it arrived in.
group("queue", [
    Record("TracesRequest", [
        F("RequestContext", 2, "msg_ptr", msg="RequestContext"),
        F("TracesData", 3, "msg", msg="TracesData"),
        F("FormatVersion", 1, "fixed32"),
    ], pooled=False, json=False),
    Record("LogsRequest", [
        F("RequestContext", 2, "msg_ptr", msg="RequestContext"),
        F("LogsData", 3, "msg", msg="LogsData"),
        F("FormatVersion", 1, "fixed32"),
    ], pooled=False, json=False),
])

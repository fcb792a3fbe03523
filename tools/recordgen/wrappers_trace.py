"""Public wrappers of the common, trace and log records."""
from wrappers import A, L, W

PACKAGE_INCLUDES = {
    "pcommon": ["core/pdata/pcommon/map.h", "core/pdata/pcommon/primitive_slices.h"],
    "ptrace": ["core/pdata/pcommon/common.h", "core/pdata/ptrace/enums.h"],
    "plog": ["core/pdata/pcommon/common.h", "core/pdata/plog/enums.h"],
}

W("Resource", "pcommon", [
    A("Attributes", "Attributes", "map"),
    A("DroppedAttributesCount", "DroppedAttributesCount", "num"),
])
W("InstrumentationScope", "pcommon", [
    A("Name", "Name", "str"),
    A("Version", "Version", "str"),
    A("Attributes", "Attributes", "map"),
    A("DroppedAttributesCount", "DroppedAttributesCount", "num"),
])

L("ResourceSpansSlice", "ptrace", "ResourceSpans", "ResourceSpans")
L("ScopeSpansSlice", "ptrace", "ScopeSpans", "ScopeSpans")
L("SpanSlice", "ptrace", "Span", "Span")
L("SpanEventSlice", "ptrace", "SpanEvent", "SpanEvent", standalone=True)
L("SpanLinkSlice", "ptrace", "SpanLink", "SpanLink", standalone=True)

W("ResourceSpans", "ptrace", [
    A("Resource", "Resource", "part", "::kes::pcommon::Resource"),
    A("ScopeSpans", "ScopeSpans", "slice", "ScopeSpansSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])
W("ScopeSpans", "ptrace", [
    A("Scope", "Scope", "part", "::kes::pcommon::InstrumentationScope"),
    A("Spans", "Spans", "slice", "SpanSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])
W("Span", "ptrace", [
    A("TraceID", "TraceId", "id"),
    A("SpanID", "SpanId", "id"),
    A("ParentSpanID", "ParentSpanId", "id"),
    A("TraceState", "TraceState", "tracestate"),
    A("Flags", "Flags", "num"),
    A("Name", "Name", "str"),
    A("Kind", "Kind", "enum", "SpanKind"),
    A("StartTimestamp", "StartTimeUnixNano", "ts"),
    A("EndTimestamp", "EndTimeUnixNano", "ts"),
    A("Attributes", "Attributes", "map"),
    A("DroppedAttributesCount", "DroppedAttributesCount", "num"),
    A("Events", "Events", "slice", "SpanEventSlice"),
    A("DroppedEventsCount", "DroppedEventsCount", "num"),
    A("Links", "Links", "slice", "SpanLinkSlice"),
    A("DroppedLinksCount", "DroppedLinksCount", "num"),
    A("Status", "Status", "part", "::kes::ptrace::Status"),
])
W("SpanEvent", "ptrace", [
    A("Timestamp", "TimeUnixNano", "ts"),
    A("Name", "Name", "str"),
    A("Attributes", "Attributes", "map"),
    A("DroppedAttributesCount", "DroppedAttributesCount", "num"),
], standalone=False)
W("SpanLink", "ptrace", [
    A("TraceID", "TraceId", "id"),
    A("SpanID", "SpanId", "id"),
    A("TraceState", "TraceState", "tracestate"),
    A("Attributes", "Attributes", "map"),
    A("DroppedAttributesCount", "DroppedAttributesCount", "num"),
    A("Flags", "Flags", "num"),
], standalone=False)
W("Status", "ptrace", [
    A("Message", "Message", "str"),
    A("Code", "Code", "enum", "StatusCode"),
], standalone=False)

L("ResourceLogsSlice", "plog", "ResourceLogs", "ResourceLogs", standalone=True)
L("ScopeLogsSlice", "plog", "ScopeLogs", "ScopeLogs")
L("LogRecordSlice", "plog", "LogRecord", "LogRecord", standalone=True)

W("ResourceLogs", "plog", [
    A("Resource", "Resource", "part", "::kes::pcommon::Resource"),
    A("ScopeLogs", "ScopeLogs", "slice", "ScopeLogsSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])
W("ScopeLogs", "plog", [
    A("Scope", "Scope", "part", "::kes::pcommon::InstrumentationScope"),
    A("LogRecords", "LogRecords", "slice", "LogRecordSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])
W("LogRecord", "plog", [
    A("ObservedTimestamp", "ObservedTimeUnixNano", "ts"),
    A("Timestamp", "TimeUnixNano", "ts"),
    A("TraceID", "TraceId", "id"),
    A("SpanID", "SpanId", "id"),
    A("Flags", "Flags", "enum", "LogRecordFlags"),
    A("EventName", "EventName", "str"),
    A("SeverityText", "SeverityText", "str"),
    A("SeverityNumber", "SeverityNumber", "enum", "SeverityNumber"),
    A("Body", "Body", "value"),
    A("Attributes", "Attributes", "map"),
    A("DroppedAttributesCount", "DroppedAttributesCount", "num"),
])

"""Records of attribute values, resources, scopes, entity references and request contexts."""
from schema import F, Oneof, Record, group

group("common", [
    Record("AnyValue", [Oneof("Value", [
        F("StringValue", 1, "string"),
        F("BoolValue", 2, "bool"),
        F("IntValue", 3, "int64"),
        F("DoubleValue", 4, "double"),
        F("ArrayValue", 5, "msg_ptr", msg="ArrayValue"),
        F("KvlistValue", 6, "msg_ptr", msg="KeyValueList"),
        F("BytesValue", 7, "bytes"),
        F("StringValueStrindex", 8, "int32"),
    ])]),
    Record("KeyValue", [
        F("Key", 1, "string", json_read=[]),
        F("Value", 2, "msg", msg="AnyValue", json_read=[]),
        F("KeyStrindex", 3, "int32"),
    ]),
    Record("ArrayValue", [F("Values", 1, "msg", msg="AnyValue", repeated=True, json_read=[])]),
    Record("KeyValueList", [F("Values", 1, "msg", msg="KeyValue", repeated=True, json_read=[])]),
    Record("EntityRef", [
        F("SchemaUrl", 1, "string"),
        F("Type", 2, "string", json_read=[]),
        F("IdKeys", 3, "string", repeated=True),
        F("DescriptionKeys", 4, "string", repeated=True),
    ]),
    Record("Resource", [
        F("Attributes", 1, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("DroppedAttributesCount", 2, "uint32"),
        F("EntityRefs", 3, "msg", msg="EntityRef", repeated=True),
    ]),
    Record("InstrumentationScope", [
        F("Name", 1, "string", json_read=[]),
        F("Version", 2, "string", json_read=[]),
        F("Attributes", 3, "msg", msg="KeyValue", repeated=True, json_read=[]),
        F("DroppedAttributesCount", 4, "uint32"),
    ]),
])

group("request", [
    Record("RequestContext", [
        F("SpanContext", 1, "msg_ptr", msg="SpanContext"),
        F("ClientMetadata", 2, "msg", msg="KeyValue", repeated=True),
        Oneof("ClientAddress", [
            F("IP", 3, "msg_ptr", msg="IPAddr", json="iP", json_read=[]),
            F("TCP", 4, "msg_ptr", msg="TCPAddr", json="tCP", json_read=[]),
            F("UDP", 5, "msg_ptr", msg="UDPAddr", json="uDP", json_read=[]),
            F("Unix", 6, "msg_ptr", msg="UnixAddr", json="unix", json_read=[]),
        ]),
    ]),
    Record("SpanContext", [
        F("TraceID", 1, "trace_id", json="traceID", json_read=["trace_id"]),
        F("SpanID", 2, "span_id", json="spanID", json_read=["span_id"]),
        F("TraceFlags", 3, "fixed32"),
        F("TraceState", 4, "string"),
        F("Remote", 5, "bool", json_read=[]),
    ]),
    Record("IPAddr", [
        F("IP", 1, "bytes", json="iP", json_read=[]),
        F("Zone", 2, "string", json_read=[]),
    ]),
    Record("TCPAddr", [
        F("IP", 1, "bytes", json="iP", json_read=[]),
        F("Port", 2, "int64", json_read=[]),
        F("Zone", 3, "string", json_read=[]),
    ]),
    Record("UDPAddr", [
        F("IP", 1, "bytes", json="iP", json_read=[]),
        F("Port", 2, "int64", json_read=[]),
        F("Zone", 3, "string", json_read=[]),
    ]),
    Record("UnixAddr", [
        F("Name", 1, "string", json_read=[]),
        F("Net", 2, "string", json_read=[]),
    ]),
])

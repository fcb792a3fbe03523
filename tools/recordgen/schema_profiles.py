"""Profile records: the tree, the shared dictionary, the export envelopes and the persistent-queue
container of a profiles batch.

Every record but ProfilesRequest visits its fields in field-number order. Index fields (names ending
in Index or Strindex, and the AttributeIndices / LocationIndices lists) are positions in the tables of
the request's one ProfilesDictionary.
"""
from schema import F, Record, group


def attribute_indices(num):
    return F("AttributeIndices", num, "int32", repeated=True)


group("profiles", [
    Record("ExportProfilesServiceRequest", [
        F("ResourceProfiles", 1, "msg", msg="ResourceProfiles", repeated=True),
        F("Dictionary", 2, "msg", msg="ProfilesDictionary", json_read=[]),
    ]),
    Record("ExportProfilesServiceResponse", [F("PartialSuccess", 1, "msg", msg="ExportProfilesPartialSuccess")]),
    Record("ExportProfilesPartialSuccess", [
        F("RejectedProfiles", 1, "int64"),
        F("ErrorMessage", 2, "string"),
    ]),
    Record("ProfilesData", [
        F("ResourceProfiles", 1, "msg", msg="ResourceProfiles", repeated=True),
        F("Dictionary", 2, "msg", msg="ProfilesDictionary"),
    ], pooled=False, json=False),
    Record("ProfilesRequest", [
        F("RequestContext", 2, "msg_ptr", msg="RequestContext"),
        F("ProfilesData", 3, "msg", msg="ProfilesData"),
        F("FormatVersion", 1, "fixed32"),
    ], pooled=False, json=False, comment="One profiles batch as the persistent queue stores it."),
    Record("ProfilesDictionary", [
        F("MappingTable", 1, "msg", msg="Mapping", repeated=True),
        F("LocationTable", 2, "msg", msg="Location", repeated=True),
        F("FunctionTable", 3, "msg", msg="Function", repeated=True),
        F("LinkTable", 4, "msg", msg="Link", repeated=True),
        F("StringTable", 5, "string", repeated=True),
        F("AttributeTable", 6, "msg", msg="KeyValueAndUnit", repeated=True),
        F("StackTable", 7, "msg", msg="Stack", repeated=True),
    ], comment="The seven tables that every profile of one request refers to by position."),
    Record("ResourceProfiles", [
        F("Resource", 1, "msg", msg="Resource", json_read=[]),
        F("ScopeProfiles", 2, "msg", msg="ScopeProfiles", repeated=True),
        F("SchemaUrl", 3, "string"),
    ]),
    Record("ScopeProfiles", [
        F("Scope", 1, "msg", msg="InstrumentationScope", json_read=[]),
        F("Profiles", 2, "msg", msg="Profile", repeated=True, json_read=[]),
        F("SchemaUrl", 3, "string"),
    ]),
    Record("Profile", [
        F("SampleType", 1, "msg", msg="ValueType"),
        F("Samples", 2, "msg", msg="Sample", repeated=True, json_read=[]),
        F("TimeUnixNano", 3, "fixed64"),
        F("DurationNano", 4, "uint64"),
        F("PeriodType", 5, "msg", msg="ValueType"),
        F("Period", 6, "int64", json_read=[]),
        F("ProfileId", 7, "profile_id"),
        F("DroppedAttributesCount", 8, "uint32"),
        F("OriginalPayloadFormat", 9, "string"),
        F("OriginalPayload", 10, "bytes"),
        attribute_indices(11),
    ]),
    Record("Sample", [
        F("StackIndex", 1, "int32"),
        attribute_indices(2),
        F("LinkIndex", 3, "int32"),
        F("Values", 4, "int64", repeated=True, json_read=[]),
        F("TimestampsUnixNano", 5, "fixed64", repeated=True),
    ]),
    Record("ValueType", [
        F("TypeStrindex", 1, "int32"),
        F("UnitStrindex", 2, "int32"),
    ]),
    Record("Mapping", [
        F("MemoryStart", 1, "uint64"),
        F("MemoryLimit", 2, "uint64"),
        F("FileOffset", 3, "uint64"),
        F("FilenameStrindex", 4, "int32"),
        attribute_indices(5),
    ]),
    Record("Location", [
        F("MappingIndex", 1, "int32"),
        F("Address", 2, "uint64", json_read=[]),
        F("Lines", 3, "msg", msg="Line", repeated=True, json_read=[]),
        attribute_indices(4),
    ]),
    # C++ does not allow a member named like its class: the source line number is LineNumber.
    Record("Line", [
        F("FunctionIndex", 1, "int32"),
        F("LineNumber", 2, "int64", json="line", json_read=[], label="Line"),
        F("Column", 3, "int64", json_read=[]),
    ]),
    Record("Function", [
        F("NameStrindex", 1, "int32"),
        F("SystemNameStrindex", 2, "int32"),
        F("FilenameStrindex", 3, "int32"),
        F("StartLine", 4, "int64"),
    ]),
    Record("Link", [
        F("TraceId", 1, "trace_id"),
        F("SpanId", 2, "span_id"),
    ]),
    Record("KeyValueAndUnit", [
        F("KeyStrindex", 1, "int32"),
        F("Value", 2, "msg", msg="AnyValue", json_read=[]),
        F("UnitStrindex", 3, "int32"),
    ], comment="One entry of the dictionary's attribute table."),
    Record("Stack", [F("LocationIndices", 1, "int32", repeated=True)]),
])

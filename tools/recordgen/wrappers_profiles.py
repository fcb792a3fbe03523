"""Public wrappers of the profile records (package pprofile)."""
from wrappers import A, L, W

PACKAGE_INCLUDES = {
    "pprofile": ["core/pdata/pcommon/common.h", "core/pdata/pprofile/profile_id.h"],
}


def equal(cls):
    return ["// Same content, positions compared as numbers (never through what they name).",
            "bool Equal(%s other) const;" % cls]


L("ResourceProfilesSlice", "pprofile", "ResourceProfiles", "ResourceProfiles")
L("ScopeProfilesSlice", "pprofile", "ScopeProfiles", "ScopeProfiles")
L("ProfilesSlice", "pprofile", "Profile", "Profile")
L("SampleSlice", "pprofile", "Sample", "Sample", standalone=True)
L("StackSlice", "pprofile", "Stack", "Stack")
L("LocationSlice", "pprofile", "Location", "Location")
L("LineSlice", "pprofile", "Line", "Line", extra=equal("LineSlice"))
L("FunctionSlice", "pprofile", "Function", "Function")
L("MappingSlice", "pprofile", "Mapping", "Mapping")
L("LinkSlice", "pprofile", "Link", "Link")
L("KeyValueAndUnitSlice", "pprofile", "KeyValueAndUnit", "KeyValueAndUnit")

W("ProfilesDictionary", "pprofile", [
    A("MappingTable", "MappingTable", "slice", "MappingSlice"),
    A("LocationTable", "LocationTable", "slice", "LocationSlice"),
    A("FunctionTable", "FunctionTable", "slice", "FunctionSlice"),
    A("LinkTable", "LinkTable", "slice", "LinkSlice"),
    A("StringTable", "StringTable", "prim", "StringSlice"),
    A("AttributeTable", "AttributeTable", "slice", "KeyValueAndUnitSlice"),
    A("StackTable", "StackTable", "slice", "StackSlice"),
], comment="The seven tables shared by every profile of one Profiles tree.")
W("ResourceProfiles", "pprofile", [
    A("Resource", "Resource", "part", "::kes::pcommon::Resource"),
    A("ScopeProfiles", "ScopeProfiles", "slice", "ScopeProfilesSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])
W("ScopeProfiles", "pprofile", [
    A("Scope", "Scope", "part", "::kes::pcommon::InstrumentationScope"),
    A("Profiles", "Profiles", "slice", "ProfilesSlice"),
    A("SchemaUrl", "SchemaUrl", "str"),
])
W("Profile", "pprofile", [
    A("SampleType", "SampleType", "part", "::kes::pprofile::ValueType"),
    A("Samples", "Samples", "slice", "SampleSlice"),
    A("Time", "TimeUnixNano", "ts"),
    A("DurationNano", "DurationNano", "num"),
    A("PeriodType", "PeriodType", "part", "::kes::pprofile::ValueType"),
    A("Period", "Period", "num"),
    A("ProfileID", "ProfileId", "id"),
    A("DroppedAttributesCount", "DroppedAttributesCount", "num"),
    A("OriginalPayloadFormat", "OriginalPayloadFormat", "str"),
    A("OriginalPayload", "OriginalPayload", "prim", "ByteSlice"),
    A("AttributeIndices", "AttributeIndices", "prim", "Int32Slice"),
])
W("ValueType", "pprofile", [
    A("TypeStrindex", "TypeStrindex", "num"),
    A("UnitStrindex", "UnitStrindex", "num"),
], standalone=False, comment="Type and unit of sample values or of a period, as string-table positions.")
W("Sample", "pprofile", [
    A("StackIndex", "StackIndex", "num"),
    A("AttributeIndices", "AttributeIndices", "prim", "Int32Slice"),
    A("LinkIndex", "LinkIndex", "num"),
    A("Values", "Values", "prim", "Int64Slice"),
    A("TimestampsUnixNano", "TimestampsUnixNano", "prim", "UInt64Slice"),
], standalone=False)
W("Stack", "pprofile", [
    A("LocationIndices", "LocationIndices", "prim", "Int32Slice"),
], standalone=False, extra=equal("Stack"))
W("Location", "pprofile", [
    A("MappingIndex", "MappingIndex", "num"),
    A("Address", "Address", "num"),
    A("Lines", "Lines", "slice", "LineSlice"),
    A("AttributeIndices", "AttributeIndices", "prim", "Int32Slice"),
], standalone=False, extra=equal("Location"))
# A member function cannot be named like its class: the source line number is LineNumber.
W("Line", "pprofile", [
    A("FunctionIndex", "FunctionIndex", "num"),
    A("LineNumber", "LineNumber", "num"),
    A("Column", "Column", "num"),
], standalone=False, extra=equal("Line"))
W("Function", "pprofile", [
    A("NameStrindex", "NameStrindex", "num"),
    A("SystemNameStrindex", "SystemNameStrindex", "num"),
    A("FilenameStrindex", "FilenameStrindex", "num"),
    A("StartLine", "StartLine", "num"),
], standalone=False, extra=equal("Function"))
W("Mapping", "pprofile", [
    A("MemoryStart", "MemoryStart", "num"),
    A("MemoryLimit", "MemoryLimit", "num"),
    A("FileOffset", "FileOffset", "num"),
    A("FilenameStrindex", "FilenameStrindex", "num"),
    A("AttributeIndices", "AttributeIndices", "prim", "Int32Slice"),
], standalone=False, extra=equal("Mapping"))
W("Link", "pprofile", [
    A("TraceID", "TraceId", "id"),
    A("SpanID", "SpanId", "id"),
], standalone=False, extra=equal("Link"))
W("KeyValueAndUnit", "pprofile", [
    A("KeyStrindex", "KeyStrindex", "num"),
    A("Value", "Value", "value"),
    A("UnitStrindex", "UnitStrindex", "num"),
], extra=equal("KeyValueAndUnit"), comment="One attribute of the dictionary's attribute table.")

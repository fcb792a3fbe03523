"""Schema DSL of the data model's records.

Each record lists its fields in the order in which the protobuf encoder, the copy, the deletion
and the JSON writer visit them. Field kinds:

  scalars: int32 int64 uint32 uint64 sint32 sint64 bool double float fixed32 fixed64 sfixed32 sfixed64 enum
  string, bytes, trace_id, span_id, profile_id
  msg       a record embedded by value (always written)
  msg_ptr   a record held by pointer (written when set)
Repeated fields set repeated=True: records are held by value for the VALUE_LIST types, by pointer
otherwise; numbers are packed.
A Oneof groups fields of which at most one is set.
"""

VALUE_LIST_TYPES = {"AnyValue", "KeyValue", "Exemplar"}

SCALARS = {
    # kind: (c++ type, wire type, zero)
    "int32": ("int32_t", 0), "int64": ("int64_t", 0), "uint32": ("uint32_t", 0), "uint64": ("uint64_t", 0),
    "sint32": ("int32_t", 0), "sint64": ("int64_t", 0), "bool": ("bool", 0), "enum": ("int32_t", 0),
    "double": ("double", 1), "fixed64": ("uint64_t", 1), "sfixed64": ("int64_t", 1),
    "float": ("float", 5), "fixed32": ("uint32_t", 5), "sfixed32": ("int32_t", 5),
}


def snake(name):
    out = []
    for i, c in enumerate(name):
        if c.isupper() and i > 0 and (not name[i - 1].isupper() or (i + 1 < len(name) and name[i + 1].islower())):
            out.append("_")
        out.append(c.lower())
    return "".join(out)


def lower_camel(name):
    # "TraceId" -> "traceId", "SchemaUrl" -> "schemaUrl"
    return name[0].lower() + name[1:]


class F:
    def __init__(self, name, num, kind, msg=None, repeated=False, json=None, json_read=None, always=False,
                 enum_map=None, presence_bit=None, no_json=False, packed=True, label=None):
        self.name = name
        # The field's name in decoder error texts, when the C++ member must be named otherwise.
        self.label = label if label is not None else name
        self.num = num
        self.kind = kind
        self.msg = msg
        self.repeated = repeated
        self.json = json if json is not None else lower_camel(name)
        alias = json_read if json_read is not None else [snake(name)]
        self.json_read = [self.json] + [a for a in alias if a != self.json]
        self.always = always
        self.enum_map = enum_map
        self.presence_bit = presence_bit
        self.no_json = no_json
        self.packed = packed
        self.oneof = None  # set when part of a Oneof

    @property
    def wire(self):
        if self.repeated and self.kind in SCALARS and self.packed:
            return 2
        if self.kind in SCALARS:
            return SCALARS[self.kind][1]
        return 2

    @property
    def by_value_list(self):
        return self.repeated and self.kind in ("msg",) and self.msg in VALUE_LIST_TYPES


class Oneof:
    def __init__(self, name, cases):
        self.name = name
        self.cases = cases
        for i, c in enumerate(cases):
            c.oneof = self
            c.case_index = i + 1


class Record:
    def __init__(self, name, fields, pooled=True, json=True, group=None, comment=None):
        self.name = name
        self.fields = fields  # F or Oneof, visiting order
        self.pooled = pooled
        self.json = json
        self.group = group
        self.comment = comment

    def all_fields(self):
        for f in self.fields:
            if isinstance(f, Oneof):
                for c in f.cases:
                    yield c
            else:
                yield f

    def has_presence(self):
        return any(f.presence_bit is not None for f in self.all_fields())


REGISTRY = []


def group(name, records):
    for r in records:
        r.group = name
        REGISTRY.append(r)

#include "collection/pkg/ktl/contexts/internal/logprofile/logprofile.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/logging/logging.h"
#include "core/pdata/pcommon/value.h"

namespace kes::ktl::logprofile {

namespace {

using logging::JoinedErrors;

// Resolved records, built for one encoding. Texts view the dictionary's string table; an empty
// record has empty texts, zero numbers and no elements.
struct ValueTypeRecord {
  std::string_view type;
  std::string_view unit;
};
struct MappingRecord {
  std::string_view filename;
  uint64_t memory_start = 0;
  uint64_t memory_limit = 0;
  uint64_t file_offset = 0;
};
struct FunctionRecord {
  std::string_view name;
  std::string_view system_name;
  std::string_view filename;
  int64_t start_line = 0;
};
struct LineRecord {
  FunctionRecord function;
  int64_t line = 0;
  int64_t column = 0;
};
struct AttributeRecord {
  std::string_view key;
  std::string value;
};
struct LocationRecord {
  uint64_t address = 0;
  MappingRecord mapping;
  std::vector<LineRecord> lines;
  std::vector<AttributeRecord> attributes;
};
struct LinkRecord {
  pcommon::TraceID trace_id;
  pcommon::SpanID span_id;
};

// A dictionary view without a record reads as a dictionary with empty tables.
pprofile::ProfilesDictionary OrEmpty(pprofile::ProfilesDictionary dict) {
  if (dict.orig() != nullptr) return dict;
  static const auto* const empty = new pprofile::OwnedProfilesDictionary(pprofile::NewProfilesDictionary());
  return empty->view();
}

// Index lookups in the dictionary's tables. A failed lookup gives the empty record and adds the
// table's error to errs.
class Resolver {
 public:
  explicit Resolver(pprofile::ProfilesDictionary dict) : dict_(OrEmpty(dict)) {}

  std::string_view GetString(int32_t i, JoinedErrors& errs) const {
    if (!Has(dict_.StringTable(), i)) return Fail<std::string_view>("string", i, errs);
    return dict_.StringTable().At(i);
  }

  MappingRecord GetMapping(int32_t i, JoinedErrors& errs) const {
    if (!Has(dict_.MappingTable(), i)) return Fail<MappingRecord>("mapping", i, errs);
    pprofile::Mapping m = dict_.MappingTable().At(i);
    return MappingRecord{GetString(m.FilenameStrindex(), errs), m.MemoryStart(), m.MemoryLimit(), m.FileOffset()};
  }

  FunctionRecord GetFunction(int32_t i, JoinedErrors& errs) const {
    if (!Has(dict_.FunctionTable(), i)) return Fail<FunctionRecord>("function", i, errs);
    pprofile::Function f = dict_.FunctionTable().At(i);
    FunctionRecord out;
    out.name = GetString(f.NameStrindex(), errs);
    out.system_name = GetString(f.SystemNameStrindex(), errs);
    out.filename = GetString(f.FilenameStrindex(), errs);
    out.start_line = f.StartLine();
    return out;
  }

  LinkRecord GetLink(int32_t i, JoinedErrors& errs) const {
    if (!Has(dict_.LinkTable(), i)) return Fail<LinkRecord>("link", i, errs);
    pprofile::Link l = dict_.LinkTable().At(i);
    return LinkRecord{l.TraceID(), l.SpanID()};
  }

  // The key's text and the value's text form. A key index outside the string table gives the
  // empty attribute without an error.
  AttributeRecord GetAttribute(int32_t i, JoinedErrors& errs) const {
    if (!Has(dict_.AttributeTable(), i)) return Fail<AttributeRecord>("attribute", i, errs);
    pprofile::KeyValueAndUnit kv = dict_.AttributeTable().At(i);
    if (!Has(dict_.StringTable(), kv.KeyStrindex())) return AttributeRecord{};
    return AttributeRecord{dict_.StringTable().At(kv.KeyStrindex()), kv.Value().AsString()};
  }

  ValueTypeRecord NewValueType(pprofile::ValueType vt, JoinedErrors& errs) const {
    ValueTypeRecord out;
    out.type = GetString(vt.TypeStrindex(), errs);
    out.unit = GetString(vt.UnitStrindex(), errs);
    return out;
  }

  // One attribute per index; a failed lookup leaves an empty attribute in its place.
  std::vector<AttributeRecord> NewAttributes(pcommon::Int32Slice indices, JoinedErrors& errs) const {
    std::vector<AttributeRecord> out;
    out.reserve(indices.orig()->size());
    for (int32_t i : *indices.orig()) out.push_back(GetAttribute(i, errs));
    return out;
  }

  // Errors in the order mapping, attributes, lines. Mapping index 0 is the empty mapping.
  LocationRecord NewLocation(pprofile::Location loc, JoinedErrors& errs) const {
    LocationRecord out;
    out.address = loc.Address();
    if (loc.MappingIndex() != 0) out.mapping = GetMapping(loc.MappingIndex(), errs);
    out.attributes = NewAttributes(loc.AttributeIndices(), errs);
    out.lines.reserve(static_cast<size_t>(loc.Lines().Len()));
    for (int64_t i = 0, n = loc.Lines().Len(); i < n; ++i) {
      pprofile::Line line = loc.Lines().At(i);
      out.lines.push_back(LineRecord{GetFunction(line.FunctionIndex(), errs), line.LineNumber(), line.Column()});
    }
    return out;
  }

  // The locations of the stack at stack_index. A stack index outside the stack table gives no
  // locations, a location index outside the location table an empty location; neither reports.
  std::vector<LocationRecord> GetLocations(int32_t stack_index, JoinedErrors& errs) const {
    std::vector<LocationRecord> out;
    if (!Has(dict_.StackTable(), stack_index)) return out;
    const std::vector<int32_t>& indices = *dict_.StackTable().At(stack_index).LocationIndices().orig();
    out.reserve(indices.size());
    for (int32_t i : indices) {
      out.push_back(Has(dict_.LocationTable(), i) ? NewLocation(dict_.LocationTable().At(i), errs) : LocationRecord{});
    }
    return out;
  }

 private:
  template <class Table>
  bool Has(const Table& table, int32_t i) const {
    return i >= 0 && i < table.Len();
  }
  template <class R>
  static R Fail(std::string_view table, int32_t i, JoinedErrors& errs) {
    errs.Add(Errorf("{} index out of bounds: {}", table, i));
    return R{};
  }

  pprofile::ProfilesDictionary dict_;
};

// The object form of one resolved record (or of one sample value or timestamp); MarshalLogObject
// is defined per record kind below.
template <class R>
class RecordObject final : public log::ObjectMarshaler {
 public:
  explicit RecordObject(const R& r) : r_(r) {}
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  const R& r_;
};

// A list as an array of objects, one per element in order; joins their errors.
template <class R>
class ObjectList final : public log::ArrayMarshaler {
 public:
  explicit ObjectList(std::span<const R> items) : items_(items) {}
  Error MarshalLogArray(log::ArrayEncoder& enc) const override {
    JoinedErrors errs;
    for (const R& r : items_) errs.Add(enc.AppendObject(RecordObject<R>(r)));
    return errs.Take();
  }

 private:
  std::span<const R> items_;
};

template <>
Error RecordObject<ValueTypeRecord>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddString("type", r_.type);
  enc.AddString("unit", r_.unit);
  // The profile data model's value types carry no temporality.
  enc.AddInt64("aggregation_temporality", 0);
  return Error();
}

template <>
Error RecordObject<MappingRecord>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddString("filename", r_.filename);
  enc.AddUint64("memory_start", r_.memory_start);
  enc.AddUint64("memory_limit", r_.memory_limit);
  enc.AddUint64("file_offset", r_.file_offset);
  return Error();
}

template <>
Error RecordObject<FunctionRecord>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddString("name", r_.name);
  enc.AddString("system_name", r_.system_name);
  enc.AddString("filename", r_.filename);
  enc.AddInt64("start_line", r_.start_line);
  return Error();
}

template <>
Error RecordObject<LineRecord>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddInt64("line", r_.line);
  enc.AddInt64("column", r_.column);
  return enc.AddObject("function", RecordObject<FunctionRecord>(r_.function));
}

template <>
Error RecordObject<AttributeRecord>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddString("key", r_.key);
  enc.AddString("value", r_.value);
  return Error();
}

template <>
Error RecordObject<LocationRecord>::MarshalLogObject(log::ObjectEncoder& enc) const {
  JoinedErrors errs;
  enc.AddUint64("address", r_.address);
  errs.Add(enc.AddObject("mapping", RecordObject<MappingRecord>(r_.mapping)));
  errs.Add(enc.AddArray("lines", ObjectList<LineRecord>(r_.lines)));
  errs.Add(enc.AddArray("attributes", ObjectList<AttributeRecord>(r_.attributes)));
  return errs.Take();
}

template <>
Error RecordObject<LinkRecord>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddString("trace_id", r_.trace_id.Hex());
  enc.AddString("span_id", r_.span_id.Hex());
  return Error();
}

// One value of a sample.
template <>
Error RecordObject<int64_t>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddInt64("value", r_);
  return Error();
}

// One timestamp of a sample.
template <>
Error RecordObject<uint64_t>::MarshalLogObject(log::ObjectEncoder& enc) const {
  enc.AddUint64("timestamp_unix_nano", r_);
  return Error();
}

}  // namespace

// "sample_type", one "sample" per sample, "time_nanos", "duration_nanos", "period_type", "period",
// "profile_id", "dropped_attributes_count", "original_payload_format", "original_payload",
// "attributes". Errors: sample type resolution, its object, each sample, period type resolution,
// its object, attribute resolution, the attributes array.
Error Profile::MarshalLogObject(log::ObjectEncoder& enc) const {
  const Resolver dict(dictionary_);
  JoinedErrors errs;
  const ValueTypeRecord sample_type = dict.NewValueType(SampleType(), errs);
  errs.Add(enc.AddObject("sample_type", RecordObject<ValueTypeRecord>(sample_type)));
  for (int64_t i = 0, n = Samples().Len(); i < n; ++i) {
    errs.Add(enc.AddObject("sample", ProfileSample(Samples().At(i), *this, dictionary_)));
  }
  enc.AddInt64("time_nanos", static_cast<int64_t>(Time().AsUint64()));
  enc.AddInt64("duration_nanos", static_cast<int64_t>(DurationNano()));
  const ValueTypeRecord period_type = dict.NewValueType(PeriodType(), errs);
  errs.Add(enc.AddObject("period_type", RecordObject<ValueTypeRecord>(period_type)));
  enc.AddInt64("period", Period());
  enc.AddString("profile_id", ProfileID().Hex());
  enc.AddUint64("dropped_attributes_count", DroppedAttributesCount());
  enc.AddString("original_payload_format", OriginalPayloadFormat());
  enc.AddByteString("original_payload", *OriginalPayload().orig());
  const std::vector<AttributeRecord> attributes = dict.NewAttributes(AttributeIndices(), errs);
  errs.Add(enc.AddArray("attributes", ObjectList<AttributeRecord>(attributes)));
  return errs.Take();
}

// "locations", "values", "attributes", "link" (only for a link index above 0; the empty link when
// the lookup fails), "timestamps_unix_nano". Errors: location resolution, the locations array, the
// values array, attribute resolution, the attributes array, the link lookup, the link object, the
// timestamps array.
Error ProfileSample::MarshalLogObject(log::ObjectEncoder& enc) const {
  const Resolver dict(dictionary_);
  JoinedErrors errs;
  const std::vector<LocationRecord> locations = dict.GetLocations(StackIndex(), errs);
  errs.Add(enc.AddArray("locations", ObjectList<LocationRecord>(locations)));
  errs.Add(enc.AddArray("values", ObjectList<int64_t>(*Values().orig())));
  const std::vector<AttributeRecord> attributes = dict.NewAttributes(AttributeIndices(), errs);
  errs.Add(enc.AddArray("attributes", ObjectList<AttributeRecord>(attributes)));
  if (LinkIndex() > 0) {
    const LinkRecord link = dict.GetLink(LinkIndex(), errs);
    errs.Add(enc.AddObject("link", RecordObject<LinkRecord>(link)));
  }
  errs.Add(enc.AddArray("timestamps_unix_nano", ObjectList<uint64_t>(*TimestampsUnixNano().orig())));
  return errs.Take();
}

}  // namespace kes::ktl::logprofile

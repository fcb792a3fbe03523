/*
 * Turns a parsed profile path into a getter and setter over a ProfileRecord. ParseProfilePath
 * picks the access by the first name, and by a second segment for profile ids and value types; the
 * closures hold no record, so one access serves every record it is later run on. Numbers, ids and
 * payloads are stored in the profile itself. Type and unit texts and attributes go through the
 * dictionary instead, and the profile keeps just their positions, so such writes also touch tables
 * shared with other profiles.
 */
#include "collection/pkg/ktl/contexts/internal/ctxprofile/paths.h"

#include <span>
#include <string>
#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "core/base/text.h"

namespace kes::ctxprofile {

namespace {

using ktl::Value;
using R = ProfileRecord;
using Get = std::function<Result<Value>(const R&)>;
using Set = ktl::PathSetter<const R>;

// A path whose key-less getter and setter do not evaluate expressions on the transform context.
ProfileAccess Plain(Get get, Set set) {
  // Only the transform context is dropped here; the setter still receives ctx because
  // ktl::PathSetter takes it. Paths with keys cannot use this wrapper, since their key expressions
  // need the transform context.
  return ProfileAccess{
      [get = std::move(get)](const Context&, ktl::dyn::TCtx, const R& r) { return get(r); },
      [set = std::move(set)](const Context& ctx, ktl::dyn::TCtx, const R& r, const Value& v) { return set(ctx, r, v); }};
}

// Names the segment that did not match beside the path, and points the user to the list of valid
// paths.
Error PathError(std::string_view segment, const ktl::Path& path) {
  return ctxerror::New(segment, path.String(), kName, kPathReference);
}

// The setter of a field of type T (ExpectType, then store(r, T)).
template <class T, class Store>
Set Typed(Store store) {
  // The store may return nothing or an Error; both forms are used below. A value of the wrong type
  // is refused before the store runs.
  return ctxutil::TypedSetter<T, const R>(std::move(store));
}

// Takes plain function pointers, so the lambdas passed in must not capture. They receive the
// profile by value: it is a view, and a write through the copy reaches the same telemetry. A write
// that can fail does not fit here, as it has no way to return an error.
ProfileAccess AccessInt(int64_t (*read)(pprofile::Profile), void (*write)(pprofile::Profile, int64_t)) {
  return Plain([read](const R& r) -> Result<Value> { return Value::Int(read(r.profile)); },
               Typed<int64_t>([write](const R& r, int64_t i) { write(r.profile, i); }));
}

ProfileAccess AccessTime() {
  return Plain(
      [](const R& r) -> Result<Value> {
        // The timestamp is unsigned and the language's time is signed. A timestamp of 2^63 or more
        // therefore reads as negative, and the opposite cast in the setter gives back the same
        // bits.
        return Value::TimeOf({static_cast<int64_t>(r.profile.Time().AsUint64()), nullptr});
      },
      Typed<ktl::dyn::Time>([](const R& r, ktl::dyn::Time t) {
        r.profile.SetTime(pcommon::Timestamp(static_cast<uint64_t>(t.unix_nanos)));
      }));
}

// The same field as AccessTime, as an integer of nanoseconds: a write through either path shows in
// the other.
ProfileAccess AccessTimeUnixNano() {
  return AccessInt([](pprofile::Profile p) { return static_cast<int64_t>(p.Time().AsUint64()); },
                   [](pprofile::Profile p, int64_t i) { p.SetTime(pcommon::Timestamp(static_cast<uint64_t>(i))); });
}

// duration and duration_unix_nano are one field.
ProfileAccess AccessDuration() {
  return Plain([](const R& r) -> Result<Value> { return Value::Int(static_cast<int64_t>(r.profile.DurationNano())); },
               Typed<int64_t>([](const R& r, int64_t i) -> Error {
                 // The field is unsigned, so without this check -1 would be stored as
                 // 18446744073709551615. The check needs an Error result, which is why AccessInt
                 // is not used here.
                 if (i < 0) return NewError("duration_unix_nano must be non-negative");
                 r.profile.SetDurationNano(static_cast<uint64_t>(i));
                 return Error();
               }));
}

ProfileAccess AccessPeriod() {
  return AccessInt([](pprofile::Profile p) { return p.Period(); }, [](pprofile::Profile p, int64_t i) { p.SetPeriod(i); });
}

// The count has 32 bits and a write keeps the low 32 bits of the integer: 4294967297 is stored as
// 1.
ProfileAccess AccessDroppedAttributesCount() {
  return AccessInt([](pprofile::Profile p) { return static_cast<int64_t>(p.DroppedAttributesCount()); },
                   [](pprofile::Profile p, int64_t i) { p.SetDroppedAttributesCount(static_cast<uint32_t>(i)); });
}

// Both id setters, the one for objects and the one for text, end here, so neither can store an
// empty id. A refused id leaves the old one in place.
Error StoreProfileID(const R& r, const pprofile::ProfileID& id) {
  if (id.IsEmpty()) return NewError("profile ids must not be empty");
  r.profile.SetProfileID(id);
  return Error();
}

ProfileAccess AccessProfileID() {
  return Plain([](const R& r) -> Result<Value> { return ctxutil::NewObject(r.profile.ProfileID()); },
               Typed<pprofile::ProfileID>(StoreProfileID));
}

ProfileAccess AccessStringProfileID() {
  // The hex text is made for this read and is not held by the profile, so it is passed to Str,
  // while texts that live in the telemetry use StrView.
  return Plain([](const R& r) -> Result<Value> { return Value::Str(r.profile.ProfileID().Hex()); },
               Typed<std::string_view>([](const R& r, std::string_view text) -> Error {
                 auto id = ctxcommon::ParseProfileID(text);
                 if (!id.ok()) return id.error();
                 return StoreProfileID(r, *id);
               }));
}

ProfileAccess AccessSample() {
  // Reads give the live slice, so changes made through it reach the profile without the setter
  // being called.
  return Plain([](const R& r) -> Result<Value> { return ctxutil::NewObject(r.profile.Samples()); },
               [](const Context&, const R& r, const Value& v) -> Error {
                 return ctxutil::SetPSliceValue(r.profile.Samples(), pprofile::NewSampleSlice, v);
               });
}

ProfileAccess AccessAttributeIndices() {
  return Plain(
      [](const R& r) -> Result<Value> { return ctxutil::GetCommonIntSliceValues(r.profile.AttributeIndices()); },
      [](const Context&, const R& r, const Value& v) -> Error {
        // The dictionary is not consulted, so positions are stored without comparing them to the
        // attribute table; one outside it is reported when the attributes are read.
        return ctxutil::SetCommonIntSliceValues(r.profile.AttributeIndices(), v);
      });
}

ProfileAccess AccessOriginalPayload() {
  return Plain([](const R& r) -> Result<Value> { return Value::Bytes(*r.profile.OriginalPayload().orig()); },
               Typed<ctxutil::Bytes>([](const R& r, ctxutil::Bytes b) {
                 // Reinterprets the same bytes as the unsigned type FromRaw expects. The payload
                 // format is a separate field and stays as it was.
                 r.profile.OriginalPayload().FromRaw(
                     std::span(reinterpret_cast<const uint8_t*>(b.data.data()), b.data.size()));
               }));
}

ProfileAccess AccessOriginalPayloadFormat() {
  return Plain([](const R& r) -> Result<Value> { return Value::StrView(r.profile.OriginalPayloadFormat()); },
               Typed<std::string_view>([](const R& r, std::string_view s) { r.profile.SetOriginalPayloadFormat(s); }));
}

// ---------------------------------------------------------------- value types

using ValueTypeOf = pprofile::ValueType (*)(pprofile::Profile);
using StrindexOf = int32_t (*)(pprofile::ValueType);
using SetStrindex = void (*)(pprofile::ValueType, int32_t);

// The text at the value type's index in the string table.
Result<Value> GetValueTypeString(const R& r, int32_t idx, const std::string& path) {
  const pcommon::StringSlice strings = r.dictionary.StringTable();
  // Checked before At so that a bad index becomes an error naming the path. With three strings,
  // index 2 is read while -1 and 3 fail; with an empty table even index 0 fails.
  if (idx < 0 || idx >= strings.Len()) {
    return Errorf("path {} with strindex {} is out of range", text::Quote(path), idx);
  }
  return Value::StrView(strings.At(idx));
}

// Stores the index of text in the string table, interning it, unless the index already names an
// equal text. Index 0 is always replaced.
Error SetValueTypeString(const R& r, pprofile::ValueType vt, StrindexOf read, SetStrindex write,
                         std::string_view text) {
  const pcommon::StringSlice strings = r.dictionary.StringTable();
  const int32_t cur = read(vt);
  // The bounds come first, so a stale index is never used to read the table. With "cpu" at 1 and
  // "ns" at 2, writing "cpu" over index 1 ends here.
  if (cur > 0 && cur < strings.Len() && strings.At(cur) == text) return Error();
  // Writing "ns" over index 1 gets 2 from the table and stores that. The text at 1 is not edited
  // in place, because other records may refer to it. On failure the value type keeps its old
  // index.
  auto idx = pprofile::SetString(strings, text);
  if (!idx.ok()) return idx.error();
  write(vt, *idx);
  return Error();
}

// Puts the quoted path before the mismatch's message and keeps the mismatch itself attached as the
// cause.
Error PathTypeError(const std::string& path, const Error& cause) {
  return WithCause("path " + text::Quote(path) + " " + cause.Message(), cause);
}

// One body serves four paths: of selects the period or sample type, read and write select its type
// or unit index. Typed is not used because its error would lack the path.
ProfileAccess ValueTypeString(ValueTypeOf of, StrindexOf read, SetStrindex write, std::string path) {
  return Plain([of, read, path](const R& r) { return GetValueTypeString(r, read(of(r.profile)), path); },
               [of, read, write, path](const Context&, const R& r, const Value& v) -> Error {
                 auto s = ctxutil::ExpectType<std::string_view>(v);
                 if (!s.ok()) return PathTypeError(path, s.error());
                 return SetValueTypeString(r, of(r.profile), read, write, *s);
               });
}

Result<ProfileAccess> ValueTypeGetterSetter(ktl::Path& path, ValueTypeOf of) {
  // The closures outlive the parse, so they capture their own copy of the text for error messages.
  std::string text(path.String());
  ktl::Path* next = path.Next();
  if (next == nullptr) {
    return Plain([of](const R& r) -> Result<Value> { return ctxutil::NewObject(of(r.profile)); },
                 [of, text](const Context&, const R& r, const Value& v) -> Error {
                   auto vt = ctxutil::ExpectType<pprofile::ValueType>(v);
                   if (!vt.ok()) return PathTypeError(text, vt.error());
                   // Copies the fields, indices included, without looking up or interning a
                   // string, so the indices keep their meaning only with the same string table.
                   vt->CopyTo(of(r.profile));
                   return Error();
                 });
  }
  if (next->Name() == "type") {
    return ValueTypeString(
        of, [](pprofile::ValueType vt) { return vt.TypeStrindex(); },
        [](pprofile::ValueType vt, int32_t i) { vt.SetTypeStrindex(i); }, std::move(text));
  }
  if (next->Name() == "unit") {
    return ValueTypeString(
        of, [](pprofile::ValueType vt) { return vt.UnitStrindex(); },
        [](pprofile::ValueType vt, int32_t i) { vt.SetUnitStrindex(i); }, std::move(text));
  }
  return PathError(path.Name(), path);
}

// ---------------------------------------------------------------- attributes

ctxprofilecommon::AttributeSource<pprofile::Profile> ProfileAttributes(const R& r) { return {r.dictionary, r.profile}; }

}  // namespace

Result<ProfileAccess> ParseProfilePath(ktl::Path& path) {
  const std::string_view name = path.Name();
  if (name == "profile_id") {
    ktl::Path* next = path.Next();
    if (next == nullptr) return AccessProfileID();
    if (next->Name() == "string") return AccessStringProfileID();
    return PathError(next->Name(), path);
  }
  // The branches for simple fields do not look at further segments or keys; noticing unused ones
  // is left to the language core's parser.
  if (name == "time") return AccessTime();
  if (name == "time_unix_nano") return AccessTimeUnixNano();
  if (name == "duration" || name == "duration_unix_nano") return AccessDuration();
  if (name == "period") return AccessPeriod();
  if (name == "period_type") return ValueTypeGetterSetter(path, [](pprofile::Profile p) { return p.PeriodType(); });
  if (name == "sample_type") return ValueTypeGetterSetter(path, [](pprofile::Profile p) { return p.SampleType(); });
  if (name == "sample") return AccessSample();
  if (name == "attribute_indices") return AccessAttributeIndices();
  if (name == "attributes") {
    const ktl::KeyList& keys = path.Keys();
    if (keys.empty()) return ctxprofilecommon::AccessAttributes<R>(ProfileAttributes);
    // The keys are kept in the closures and evaluated on each run. In attributes["a"]["b"] the
    // first key selects the attribute and the second indexes into its value.
    return ctxprofilecommon::AccessAttributesKey<R>(keys, ProfileAttributes);
  }
  if (name == "dropped_attributes_count") return AccessDroppedAttributesCount();
  if (name == "original_payload") return AccessOriginalPayload();
  if (name == "original_payload_format") return AccessOriginalPayloadFormat();
  return PathError(name, path);
}

}  // namespace kes::ctxprofile

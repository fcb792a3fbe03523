/*
 * Builds typed log fields and replays each one into whatever encoder it is given. A factory pairs
 * a type tag with the matching payload, and the replay relies on that pair to choose the encoder
 * call. The map encoder receives such calls and keeps them as ordered data, using a private list
 * encoder for arrays; for nested data each builds a child and moves its content into the parent. A
 * marshaler's error travels back up beside whatever was collected before it failed.
 */
#include "core/log/field.h"

#include "core/base/text.h"

namespace kes::log {

namespace {

// Collects list elements into a list Value.
class ListArrayEncoder final : public ArrayEncoder {
 public:
  void AppendBool(bool v) override { list_.emplace_back(v); }
  void AppendInt64(int64_t v) override { list_.emplace_back(v); }
  void AppendUint64(uint64_t v) override { list_.emplace_back(v); }
  void AppendFloat64(double v) override { list_.emplace_back(v); }
  // Value copies the characters into its own string, so the list does not depend on the caller's
  // buffer after the call.
  void AppendString(std::string_view v) override { list_.emplace_back(v); }
  void AppendByteString(std::string_view v) override { list_.emplace_back(v); }
  void AppendValue(const Value& v) override { list_.push_back(v); }
  Error AppendObject(const ObjectMarshaler& v) override {
    MapObjectEncoder m;
    Error err = v.MarshalLogObject(m);
    // The object is added even when marshaling failed, holding what was written up to then; the
    // caller learns of the failure from the returned error.
    list_.emplace_back(m.TakeFields());
    return err;
  }
  Error AppendArray(const ArrayMarshaler& v) override {
    ListArrayEncoder l;
    Error err = v.MarshalLogArray(l);
    list_.emplace_back(l.Take());
    return err;
  }
  // Moves the elements out, so call it once, after the marshaler has finished.
  Value::List Take() { return std::move(list_); }

 private:
  Value::List list_;
};

// Copies the elements into a list Value. T must be a type that Value has a constructor for, as
// that choice fixes the stored alternative.
template <class T>
Value ListOf(const std::vector<T>& v) {
  Value::List l;
  l.reserve(v.size());
  for (const auto& e : v) l.emplace_back(static_cast<T>(e));
  return Value(std::move(l));
}

}  // namespace

// type_ and the payload's alternative must agree: std::get throws std::bad_variant_access on a
// mismatch, and the public Field constructor does not check the pair.
void Field::AddTo(ObjectEncoder& enc) const {
  // Only the two marshaler cases can set this; the others return before the check at the end.
  Error err;
  switch (type_) {
    case FieldType::kSkip:
      return;
    case FieldType::kBool:
      enc.AddBool(key_, std::get<bool>(payload_));
      return;
    case FieldType::kInt64:
      enc.AddInt64(key_, std::get<int64_t>(payload_));
      return;
    case FieldType::kUint64:
      enc.AddUint64(key_, std::get<uint64_t>(payload_));
      return;
    case FieldType::kFloat64:
      enc.AddFloat64(key_, std::get<double>(payload_));
      return;
    case FieldType::kString:
      enc.AddString(key_, std::get<std::string>(payload_));
      return;
    case FieldType::kDuration:
      enc.AddDuration(key_, std::get<std::chrono::nanoseconds>(payload_));
      return;
    case FieldType::kError:
      enc.AddString(key_, std::get<Error>(payload_).Message());
      return;
    // Both kinds hold a ready-made Value, so arrays go through AddValue and not AddArray.
    case FieldType::kArray:
    case FieldType::kAny:
      enc.AddValue(key_, std::get<Value>(payload_));
      return;
    case FieldType::kObject: {
      const auto& m = std::get<std::shared_ptr<const ObjectMarshaler>>(payload_);
      // A null pointer writes nothing, not even the key.
      if (m) err = enc.AddObject(key_, *m);
      break;
    }
    case FieldType::kInline: {
      const auto& m = std::get<std::shared_ptr<const ObjectMarshaler>>(payload_);
      // The marshaler gets enc itself, so its fields land beside the others with no enclosing key.
      if (m) err = m->MarshalLogObject(enc);
      break;
    }
  }
  // A failed object under "user" keeps its partial content and is followed by "userError". Fields
  // from Inline have an empty key, so their failure appears under "Error".
  if (err) enc.AddString(key_ + "Error", err.Message());
}

Field Skip() { return Field(); }
Field Bool(std::string key, bool v) { return Field(std::move(key), FieldType::kBool, v); }
// Narrower integers are widened to int64_t, which leaves one signed case to handle in AddTo.
Field Int(std::string key, int v) { return Int64(std::move(key), v); }
Field Int32(std::string key, int32_t v) { return Int64(std::move(key), v); }
Field Int64(std::string key, int64_t v) { return Field(std::move(key), FieldType::kInt64, v); }
Field Uint64(std::string key, uint64_t v) { return Field(std::move(key), FieldType::kUint64, v); }
Field Float64(std::string key, double v) { return Field(std::move(key), FieldType::kFloat64, v); }
Field String(std::string key, std::string v) { return Field(std::move(key), FieldType::kString, std::move(v)); }
Field Duration(std::string key, std::chrono::nanoseconds v) { return Field(std::move(key), FieldType::kDuration, v); }
Field Err(const Error& err) { return NamedError("error", err); }
Field NamedError(std::string key, const Error& err) {
  // No error gives a field that writes nothing, so callers can pass a result without testing it
  // first.
  if (!err) return Skip();
  return Field(std::move(key), FieldType::kError, err);
}
Field Bools(std::string key, const std::vector<bool>& v) {
  Value::List l;
  l.reserve(v.size());
  for (bool b : v) l.emplace_back(b);
  return Field(std::move(key), FieldType::kArray, Value(std::move(l)));
}
Field Int64s(std::string key, const std::vector<int64_t>& v) {
  return Field(std::move(key), FieldType::kArray, ListOf(v));
}
Field Float64s(std::string key, const std::vector<double>& v) {
  return Field(std::move(key), FieldType::kArray, ListOf(v));
}
Field Strings(std::string key, const std::vector<std::string>& v) {
  return Field(std::move(key), FieldType::kArray, ListOf(v));
}
Field Any(std::string key, Value v) { return Field(std::move(key), FieldType::kAny, std::move(v)); }
// Only the pointer is stored. Marshaling happens in AddTo, once for each time the field is
// written, and shows the object's state at that moment.
Field Object(std::string key, std::shared_ptr<const ObjectMarshaler> v) {
  return Field(std::move(key), FieldType::kObject, std::move(v));
}
Field Inline(std::shared_ptr<const ObjectMarshaler> v) { return Field("", FieldType::kInline, std::move(v)); }

// Replaces in place or appends: adding a=1, b=2, a=3 gives a=3, b=2. The search is linear, so the
// cost of each addition grows with the number of keys.
void MapObjectEncoder::Put(std::string_view key, Value v) {
  for (auto& [k, old] : fields_) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  fields_.emplace_back(std::string(key), std::move(v));
}

void MapObjectEncoder::AddDuration(std::string_view key, std::chrono::nanoseconds v) {
  // Value has no duration alternative, so the duration is kept as text.
  Put(key, text::FormatDuration(v));
}

Error MapObjectEncoder::AddArray(std::string_view key, const ArrayMarshaler& v) {
  ListArrayEncoder l;
  Error err = v.MarshalLogArray(l);
  // Stored whether or not err is set, so a partial list stays visible under its key.
  Put(key, Value(l.Take()));
  return err;
}

Error MapObjectEncoder::AddObject(std::string_view key, const ObjectMarshaler& v) {
  // A separate encoder keeps the nested keys from replacing equal keys of the parent.
  MapObjectEncoder m;
  Error err = v.MarshalLogObject(m);
  Put(key, Value(m.TakeFields()));
  return err;
}

// Marshaling failures are not returned; they show up in the map as the extra error entries that
// AddTo writes.
Value::Map FieldsToMap(const std::vector<Field>& fields) {
  MapObjectEncoder m;
  for (const auto& f : fields) f.AddTo(m);
  return m.TakeFields();
}

}  // namespace kes::log

/*
 * Implements the log entry: taking entries from a pool and giving them back, reaching their values
 * through field selectors, copying them, and writing and reading their JSON form. New stamps an
 * entry with the clock, Put resets it for the next user, and Copy starts from New. Get, Set and
 * Delete hand over to the Field, while the Read overloads fetch a value through it and check its
 * kind before they change the destination. The replaceable clock is shared by all threads: a
 * function behind a mutex, with an atomic flag that spares New the lock while no clock is set.
 */
#include "collection/pkg/tramlet/entry/entry.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>

#include "collection/pkg/tramlet/entry/field.h"
#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "core/base/pool.h"

namespace kes::tramlet::entry {

// The number is the index into the 25 names, so their order matters: 9 gives INFO and 14 gives
// WARN2. The range check comes before the cast, which would turn a negative number into a huge
// index.
std::string SeverityString(Severity s) {
  static constexpr std::array<const char*, 25> kNames = {
      "DEFAULT", "TRACE", "TRACE2", "TRACE3", "TRACE4", "DEBUG", "DEBUG2", "DEBUG3", "DEBUG4",
      "INFO",    "INFO2", "INFO3",  "INFO4",  "WARN",   "WARN2", "WARN3",  "WARN4",  "ERROR",
      "ERROR2",  "ERROR3", "ERROR4", "FATAL", "FATAL2", "FATAL3", "FATAL4"};
  if (s >= 0 && s <= 24) return kNames[static_cast<size_t>(s)];
  return std::to_string(s);
}

// Compares with a default-constructed Time, the value an entry's Timestamp holds until it is set.
bool IsZeroTime(const timeutils::Time& t) {
  static const timeutils::Time kZero;
  return t.Equal(kZero);
}

namespace {

// A static inside a function is built on first use, so the mutex and the clock function below can
// be used even while other statics are still being initialized.
std::mutex& NowMutex() {
  static std::mutex mu;
  return mu;
}

TimeNowFunc& NowFunc() {
  static TimeNowFunc f;
  return f;
}

std::atomic<bool> g_custom_now{false};

timeutils::Time Now() {
  // Without a custom clock this load is the whole cost. The function is tested again under the
  // lock because SetTimeNow may have cleared it since the load. The custom clock runs with the
  // mutex held, so it must not call New or SetTimeNow itself.
  if (g_custom_now.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(NowMutex());
    if (NowFunc()) return NowFunc()();
  }
  // The local zone is looked up once per process and then reused by all threads.
  static const timeutils::Location kLocal = timeutils::Location::Local();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return timeutils::Time::FromUnixNano(ns, kLocal);
}

using EntryPool = ThreadLocalPool<Entry, 256>;

}  // namespace

void SetTimeNow(TimeNowFunc f) {
  std::lock_guard<std::mutex> lock(NowMutex());
  NowFunc() = std::move(f);
  // The flag follows the stored function: a null function clears it and sends Now back to the
  // system clock. The release store pairs with the acquire load in Now.
  g_custom_now.store(static_cast<bool>(NowFunc()), std::memory_order_release);
}

Entry* New() {
  Entry* e = EntryPool::Get();
  // Nothing else is set here; a reused entry has its other fields at their defaults because Put
  // reset them.
  e->ObservedTimestamp = Now();
  return e;
}

// The reset comes before the return to the pool. New depends on it, and it lets go of the body and
// the maps at once instead of holding them in the pool. Null is ignored.
void Put(Entry* e) {
  if (e == nullptr) return;
  *e = Entry();
  EntryPool::Put(e);
}

void Entry::AddAttribute(std::string key, std::string value) {
  // The map is made on first use, so an entry without attributes stays distinct from one with an
  // empty map. A repeated key takes the last value.
  if (!Attributes) Attributes.emplace();
  (*Attributes)[std::move(key)] = Value::String(std::move(value));
}

void Entry::AddResourceKey(std::string key, std::string value) {
  if (!Resource) Resource.emplace();
  (*Resource)[std::move(key)] = Value::String(std::move(value));
}

bool Entry::Get(const Field& f, Value* out) const { return f.Get(*this, out); }
Error Entry::Set(const Field& f, Value v) { return f.Set(*this, std::move(v)); }
bool Entry::Delete(const Field& f, Value* removed) { return f.Delete(*this, removed); }

Error Entry::Read(const Field& f, std::string* dst) const {
  Value v;
  if (!f.Get(*this, &v)) return Errorf("field '{}' is missing and can not be read as a string", f.String());
  // Text and bytes are taken as they are, with no encoding of the bytes. Other kinds are not
  // formatted: an int64 5 is an error, not "5", and the destination keeps its old content.
  if (v.kind() == Kind::kString) {
    *dst = v.AsString();
  } else if (v.kind() == Kind::kBytes) {
    *dst = v.AsBytes();
  } else {
    return Errorf("field '{}' of type '{}' can not be cast to a string", f.String(), TypeName(v));
  }
  return Error();
}

Error Entry::Read(const Field& f, Value* dst) const {
  Value v;
  if (!f.Get(*this, &v)) return Errorf("field '{}' is missing and can not be read as a any", f.String());
  *dst = std::move(v);
  return Error();
}

Error Entry::Read(const Field& f, Map* dst) const {
  Value v;
  if (!f.Get(*this, &v)) return Errorf("field '{}' is missing and can not be read as a map[string]any", f.String());
  if (!v.IsMap()) {
    return Errorf("field '{}' of type '{}' can not be cast to a map[string]any", f.String(), TypeName(v));
  }
  *dst = v.AsMap();
  return Error();
}

Error Entry::Read(const Field& f, StringMap* dst) const {
  Value v;
  if (!f.Get(*this, &v)) {
    return Errorf("field '{}' is missing and can not be read as a map[string]string{{}}", f.String());
  }
  if (v.IsMap()) {
    // Members are collected aside so that a failure halfway leaves the destination alone: for {a:
    // "x", n: 5} the member a converts, n fails, and nothing is stored.
    StringMap out;
    for (const auto& [k, e] : v.AsMap()) {
      if (!e.IsString()) return Errorf("can not cast map members '{}' of type '{}' to string", k, TypeName(e));
      out.emplace_hint(out.end(), k, e.AsString());
    }
    *dst = std::move(out);
  }
  // Other kinds leave the destination unchanged without an error.
  return Error();
}

Entry* Entry::Copy() const {
  Entry* c = New();
  // Overwrites the time New has just stamped, so the copy keeps the moment at which the original
  // was observed.
  c->ObservedTimestamp = ObservedTimestamp;
  c->Timestamp = Timestamp;
  c->Severity = Severity;
  c->SeverityText = SeverityText;
  c->ScopeName = ScopeName;
  c->TraceID = TraceID;
  c->SpanID = SpanID;
  c->TraceFlags = TraceFlags;
  // The copy gets both maps even where the original has none. MarshalJSON leaves out empty maps,
  // so the difference does not show there.
  c->Attributes.emplace();
  if (Attributes) {
    for (const auto& [k, v] : *Attributes) c->Attributes->emplace_hint(c->Attributes->end(), k, DeepCopy(v));
  }
  c->Resource.emplace();
  if (Resource) {
    for (const auto& [k, v] : *Resource) c->Resource->emplace_hint(c->Resource->end(), k, DeepCopy(v));
  }
  // DeepCopy may change a value's kind: an int32 7 comes out as float64 7, and NaN comes out as
  // nil.
  c->Body = DeepCopy(Body);
  return c;
}

std::string Entry::MarshalJSON() const {
  std::string out = "{";
  auto key = [&](std::string_view k) {
    // Anything longer than the opening brace means a member is already there, so members can be
    // left out without upsetting the commas. Keys are written unescaped, so they must be plain
    // names.
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
  };
  key("observed_timestamp");
  out += '"' + FormatRFC3339Nano(ObservedTimestamp) + '"';
  key("timestamp");
  out += '"' + FormatRFC3339Nano(Timestamp) + '"';
  key("body");
  if (!AppendJSON(out, Body)) out += "null";
  auto map = [&](std::string_view k, const std::optional<Map>& m) {
    if (!m || m->empty()) return;
    key(k);
    Value v = Value::OfMap(*m);
    if (!AppendJSON(out, v)) out += "null";
  };
  map("attributes", Attributes);
  map("resource", Resource);
  if (!SeverityText.empty()) {
    key("severity_text");
    AppendJSON(out, Value::String(SeverityText));
  }
  // Byte members are written as base64 text, the single byte 1 as "AQ==". Absent and empty ones
  // are both left out, so reading back gives absent for either.
  auto bytes = [&](std::string_view k, const std::optional<std::string>& b) {
    if (!b || b->empty()) return;
    key(k);
    AppendJSON(out, Value::OfBytes(*b));
  };
  bytes("span_id", SpanID);
  bytes("trace_id", TraceID);
  bytes("trace_flags", TraceFlags);
  key("severity");
  out += std::to_string(Severity);
  key("scope_name");
  AppendJSON(out, Value::String(ScopeName));
  out += '}';
  return out;
}

namespace {

Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    // Integers become float64 too, so 3 returns as 3.0, and integers beyond 2 to the 53rd may lose
    // their last digits.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value::Float64(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value::String(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value::OfList(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJSON(it.value()));
      return Value::OfMap(std::move(m));
    }
    // Reached for JSON null, which becomes the nil value.
    default:
      return Value();
  }
}

Error TimeFromJSON(const nlohmann::json& j, std::string_view key, timeutils::Time* out) {
  if (!j.is_string()) return Errorf("{}: not a string", key);
  auto t = timeutils::ParseLayout("2006-01-02T15:04:05.999999999Z07:00", j.get<std::string>(), timeutils::Location::UTC());
  if (!t.ok()) return Wrap(t.error(), key);
  *out = std::move(t).value();
  return Error();
}

Error BytesFromJSON(const nlohmann::json& j, std::string_view key, std::optional<std::string>* out) {
  if (!j.is_string()) return Errorf("{}: not a string", key);
  std::string b;
  // A result of 0 or more signals bad input and goes into the message; a negative one means
  // success. Decoding into a local string keeps partial output away from the caller's field.
  const int64_t bad = base64::Decode(base64::Variant::kStd, j.get<std::string>(), &b);
  if (bad >= 0) return Errorf("{}: {}", key, base64::ErrorMessage(bad));
  *out = std::move(b);
  return Error();
}

Error MapFromJSON(const nlohmann::json& j, std::string_view key, std::optional<Map>* out) {
  // Null leaves the map absent, while an empty object gives a map that is present and empty.
  if (j.is_null()) return Error();
  if (!j.is_object()) return Errorf("{}: not an object", key);
  Value v = FromJSON(j);
  *out = v.AsMap();
  return Error();
}

}  // namespace

Error Entry::UnmarshalJSON(std::string_view json) {
  nlohmann::json doc;
  // The parser reports bad text by throwing; the exception is turned into an Error here, so
  // callers see one kind of failure.
  try {
    doc = nlohmann::json::parse(json);
  } catch (const std::exception& ex) {
    return NewError(ex.what());
  }
  if (!doc.is_object()) return NewError("entry: not a JSON object");
  // Members are read into a separate entry that replaces this one after the last of them succeeds.
  // A failure thus changes nothing, and on success a key missing from the text resets its field
  // instead of keeping the old value.
  Entry e;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    Error err;
    if (k == "observed_timestamp") {
      err = TimeFromJSON(v, k, &e.ObservedTimestamp);
    } else if (k == "timestamp") {
      err = TimeFromJSON(v, k, &e.Timestamp);
    } else if (k == "body") {
      e.Body = FromJSON(v);
    } else if (k == "attributes") {
      err = MapFromJSON(v, k, &e.Attributes);
    } else if (k == "resource") {
      err = MapFromJSON(v, k, &e.Resource);
    } else if (k == "severity_text") {
      if (!v.is_string()) err = NewError("severity_text: not a string");
      // The guard is needed because get would throw on a value of another type, and this loop is
      // outside the try block.
      if (!err) e.SeverityText = v.get<std::string>();
    } else if (k == "span_id") {
      err = BytesFromJSON(v, k, &e.SpanID);
    } else if (k == "trace_id") {
      err = BytesFromJSON(v, k, &e.TraceID);
    } else if (k == "trace_flags") {
      err = BytesFromJSON(v, k, &e.TraceFlags);
    } else if (k == "severity") {
      // A number with a fraction or exponent, such as 9.0, is refused here even when its value is
      // whole.
      if (!v.is_number_integer()) err = NewError("severity: not an integer");
      if (!err) e.Severity = v.get<entry::Severity>();
    } else if (k == "scope_name") {
      if (!v.is_string()) err = NewError("scope_name: not a string");
      if (!err) e.ScopeName = v.get<std::string>();
    }
    if (err) return err;
  }
  *this = std::move(e);
  return Error();
}

}  // namespace kes::tramlet::entry

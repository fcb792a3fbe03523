#include "collection/pkg/tramlet/entry/entry.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>

#include "collection/pkg/tramlet/entry/field.h"
#include "core/base/pool.h"

namespace kes::tramlet::entry {

std::string SeverityString(Severity s) {
  static constexpr std::array<const char*, 25> kNames = {
      "DEFAULT", "TRACE", "TRACE2", "TRACE3", "TRACE4", "DEBUG", "DEBUG2", "DEBUG3", "DEBUG4",
      "INFO",    "INFO2", "INFO3",  "INFO4",  "WARN",   "WARN2", "WARN3",  "WARN4",  "ERROR",
      "ERROR2",  "ERROR3", "ERROR4", "FATAL", "FATAL2", "FATAL3", "FATAL4"};
  if (s >= 0 && s <= 24) return kNames[static_cast<size_t>(s)];
  return std::to_string(s);
}

bool IsZeroTime(const timeutils::Time& t) {
  static const timeutils::Time kZero;
  return t.Equal(kZero);
}

namespace {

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
  if (g_custom_now.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(NowMutex());
    if (NowFunc()) return NowFunc()();
  }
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
  g_custom_now.store(static_cast<bool>(NowFunc()), std::memory_order_release);
}

Entry* New() {
  Entry* e = EntryPool::Get();
  e->ObservedTimestamp = Now();
  return e;
}

void Put(Entry* e) {
  if (e == nullptr) return;
  *e = Entry();
  EntryPool::Put(e);
}

void Entry::AddAttribute(std::string key, std::string value) {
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
  c->ObservedTimestamp = ObservedTimestamp;
  c->Timestamp = Timestamp;
  c->Severity = Severity;
  c->SeverityText = SeverityText;
  c->ScopeName = ScopeName;
  c->TraceID = TraceID;
  c->SpanID = SpanID;
  c->TraceFlags = TraceFlags;
  c->Attributes.emplace();
  if (Attributes) {
    for (const auto& [k, v] : *Attributes) c->Attributes->emplace_hint(c->Attributes->end(), k, DeepCopy(v));
  }
  c->Resource.emplace();
  if (Resource) {
    for (const auto& [k, v] : *Resource) c->Resource->emplace_hint(c->Resource->end(), k, DeepCopy(v));
  }
  c->Body = DeepCopy(Body);
  return c;
}

std::string Entry::MarshalJSON() const {
  std::string out = "{";
  auto key = [&](std::string_view k) {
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

}  // namespace kes::tramlet::entry

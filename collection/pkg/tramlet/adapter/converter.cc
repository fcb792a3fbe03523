/*
 * Turns a batch of log entries into one log container, grouped by resource and then by scope name.
 * For each entry ConvertEntriesWithHash hashes the resource, compares it with the groups of that
 * hash, finds or opens a group and a scope, and lets ConvertEntryTo fill a new record. Attributes,
 * bodies and nested values go through ConvertMapTo and ConvertValueTo, which call each other for
 * nested maps. The groups point into the entries' resources, so the entries must stay alive and
 * unchanged until the call returns. HashResource borrows its working state from a per-thread pool
 * and must put it back.
 */
#include "collection/pkg/tramlet/adapter/converter.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <span>
#include <string_view>

#include "core/base/pool.h"

namespace kes::tramlet::adapter {

namespace {

// The resource hash's working state, reused per thread.
struct HashWriter {
  HashWriter() : h(XXH64_createState()) {}
  ~HashWriter() { XXH64_freeState(h); }
  // The destructor frees the hash state, so a copy would free the same state twice.
  HashWriter(const HashWriter&) = delete;
  HashWriter& operator=(const HashWriter&) = delete;
  XXH64_state_t* h;
  // Pointers to the keys of the map being hashed, which avoids copying the texts; they are valid
  // only as long as that map.
  std::vector<const std::string*> keySlice;
  std::string scratch;
};
using HashWriterPool = ThreadLocalPool<HashWriter, 16>;

// Feeds an integer with its most significant byte first, so the hash does not depend on the
// machine's byte order. For the 16-bit value 0x0102 the shifts are 8 and 0, giving the bytes 01
// and 02.
template <class T>
void FeedBigEndian(XXH64_state_t* h, T v) {
  uint8_t buf[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (sizeof(T) - 1 - i)));
  XXH64_update(h, buf, sizeof(T));
}

// Feeds the bytes of a value without a mark for its kind, so the text "\x01" and the boolean true
// feed the same byte. That is acceptable because the hash only narrows the search and SameResource
// decides.
void FeedValue(HashWriter& w, const entry::Value& v) {
  using entry::Kind;
  switch (v.kind()) {
    case Kind::kString:
      XXH64_update(w.h, v.AsString().data(), v.AsString().size());
      return;
    case Kind::kBytes:
      XXH64_update(w.h, v.AsBytes().data(), v.AsBytes().size());
      return;
    case Kind::kBool: {
      const uint8_t b = v.AsBool() ? 1 : 0;
      XXH64_update(w.h, &b, 1);
      return;
    }
    case Kind::kByte:
    case Kind::kInt8:
      FeedBigEndian<uint8_t>(w.h, static_cast<uint8_t>(v.SignedValue()));
      return;
    case Kind::kInt16:
    case Kind::kUint16:
      FeedBigEndian<uint16_t>(w.h, static_cast<uint16_t>(v.SignedValue()));
      return;
    case Kind::kInt32:
    case Kind::kUint32:
      FeedBigEndian<uint32_t>(w.h, static_cast<uint32_t>(v.SignedValue()));
      return;
    case Kind::kInt64:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kUint64:
      // The signed form keeps all 64 bits, so the cast restores an unsigned value: the largest one
      // passes through as -1 and comes out as eight FF bytes.
      FeedBigEndian<uint64_t>(w.h, static_cast<uint64_t>(v.SignedValue()));
      return;
    case Kind::kFloat32:
      // FloatValue returns a double; narrowing it first gives the four-byte pattern of the
      // original float, for example 3F C0 00 00 for 1.5.
      FeedBigEndian<uint32_t>(w.h, std::bit_cast<uint32_t>(static_cast<float>(v.FloatValue())));
      return;
    case Kind::kFloat64:
      FeedBigEndian<uint64_t>(w.h, std::bit_cast<uint64_t>(v.FloatValue()));
      return;
    default:
      // Absent values, maps and lists as their JSON text; a value without one adds nothing.
      w.scratch.clear();
      if (entry::AppendJSON(w.scratch, v)) XXH64_update(w.h, w.scratch.data(), w.scratch.size());
      return;
  }
}

// An absent resource and an empty one count as equal. HashResource must give both the same hash,
// or they would never be compared here and would end up in separate groups.
bool SameResource(const entry::Map* a, const entry::Map* b) {
  const bool ea = a == nullptr || a->empty();
  const bool eb = b == nullptr || b->empty();
  if (ea || eb) return ea == eb;
  return *a == *b;
}

const entry::Map* ResourceOf(const entry::Entry& e) { return e.Resource ? &*e.Resource : nullptr; }

// Appends without looking for existing keys, so the destination must not already hold any of them,
// or they would appear twice.
void ConvertMapTo(const entry::Map& m, pcommon::Map dst) {
  dst.EnsureCapacity(static_cast<int64_t>(m.size()));
  // Keys of an entry map are unique: each is appended without a search.
  pcommon::Map::Vec* vec = dst.orig();
  for (const auto& [k, v] : m) {
    auto& kv = vec->emplace_back();
    kv.Key = k;
    // Nested maps and lists recurse into this element's own value and do not grow vec, so the
    // reference kv stays valid.
    ConvertValueTo(v, pcommon::Value(&kv.Value, dst.state()));
  }
}

}  // namespace

uint64_t HashResource(const entry::Map* resource) {
  if (resource == nullptr || resource->empty()) return XXH64(nullptr, 0, 0);
  HashWriter* w = HashWriterPool::Get();
  // A pooled state still holds the input of its last use and has to be reset before it is fed.
  XXH64_reset(w->h, 0);
  w->keySlice.clear();
  for (const auto& [k, v] : *resource) w->keySlice.push_back(&k);
  // The map keeps its keys in ascending byte order already; sorting keeps that true for any map.
  std::sort(w->keySlice.begin(), w->keySlice.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // The separator keeps the borders between keys and values: without it {"ab": "c"} and {"a":
  // "bc"} would both feed "abc". The byte 0xFE never occurs in valid UTF-8 text.
  static constexpr uint8_t kSep = 0xFE;
  for (const std::string* k : w->keySlice) {
    XXH64_update(w->h, k->data(), k->size());
    XXH64_update(w->h, &kSep, 1);
    // The key was taken from this same map, so find cannot miss.
    FeedValue(*w, resource->find(*k)->second);
    XXH64_update(w->h, &kSep, 1);
  }
  const uint64_t sum = XXH64_digest(w->h);
  // The writer outlives this call in the pool, so the pointers into the caller's map are dropped
  // first.
  w->keySlice.clear();
  HashWriterPool::Put(w);
  return sum;
}

void ConvertValueTo(const entry::Value& v, pcommon::Value dst) {
  using entry::Kind;
  switch (v.kind()) {
    // The destination is left as it is; a freshly appended value therefore stays empty.
    case Kind::kNil:
      return;
    case Kind::kString:
      dst.SetStr(v.AsString());
      return;
    case Kind::kBytes: {
      const std::string& b = v.AsBytes();
      dst.SetEmptyBytes().FromRaw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
      return;
    }
    case Kind::kBool:
      dst.SetBool(v.AsBool());
      return;
    case Kind::kFloat32:
    case Kind::kFloat64:
      dst.SetDouble(v.FloatValue());
      return;
    case Kind::kMap:
      ConvertMapTo(v.AsMap(), dst.SetEmptyMap());
      return;
    case Kind::kList: {
      pcommon::Slice s = dst.SetEmptySlice();
      s.EnsureCapacity(static_cast<int64_t>(v.AsList().size()));
      // A nil element still takes its slot, so positions are kept: a list of true and nil converts
      // to two elements.
      for (const auto& e : v.AsList()) ConvertValueTo(e, s.AppendEmpty());
      return;
    }
    case Kind::kStringList: {
      pcommon::Slice s = dst.SetEmptySlice();
      s.EnsureCapacity(static_cast<int64_t>(v.AsStringList().size()));
      for (const auto& e : v.AsStringList()) s.AppendEmpty().SetStr(e);
      return;
    }
    default:
      // The target has one signed 64-bit integer type, so unsigned values above its range wrap:
      // the largest 64-bit value becomes -1.
      if (v.IsSignedInteger() || v.IsUnsignedInteger()) {
        dst.SetInt(v.SignedValue());
      } else {
        dst.SetStr(entry::FormatValue(v));  // lists of integers, maps of texts, points in time
      }
      return;
  }
}

void ConvertEntryTo(const entry::Entry& e, plog::LogRecord record) {
  // A zero time is not written, which leaves the record's timestamp at 0. The observed time is
  // written in either case.
  if (!entry::IsZeroTime(e.Timestamp)) record.SetTimestamp(pcommon::Timestamp(static_cast<uint64_t>(e.Timestamp.UnixNano())));
  record.SetObservedTimestamp(pcommon::Timestamp(static_cast<uint64_t>(e.ObservedTimestamp.UnixNano())));
  static constexpr const char* kTexts[25] = {
      "",      "TRACE", "TRACE2", "TRACE3", "TRACE4", "DEBUG", "DEBUG2", "DEBUG3", "DEBUG4",
      "INFO",  "INFO2", "INFO3",  "INFO4",  "WARN",   "WARN2", "WARN3",  "WARN4",  "ERROR",
      "ERROR2", "ERROR3", "ERROR4", "FATAL", "FATAL2", "FATAL3", "FATAL4"};
  // Guards the index into kTexts. Severity 9 gives number 9 and the text "INFO"; severity 30 gives
  // number 0 and no text, unless the entry brings its own, which takes precedence.
  const bool known = e.Severity >= 0 && e.Severity <= 24;
  record.SetSeverityNumber(static_cast<plog::SeverityNumber>(known ? e.Severity : 0));
  if (!e.SeverityText.empty()) {
    record.SetSeverityText(e.SeverityText);
  } else if (known) {
    record.SetSeverityText(kTexts[e.Severity]);
  }
  if (e.Attributes) ConvertMapTo(*e.Attributes, record.Attributes());
  if (!e.Body.IsNil()) ConvertValueTo(e.Body, record.Body());
  if (e.TraceID) {
    pcommon::TraceID id;
    // The shorter length wins: a 20-byte id is cut to 16 bytes, and a short one leaves the
    // remaining bytes zero.
    std::memcpy(id.bytes.data(), e.TraceID->data(), std::min(e.TraceID->size(), id.bytes.size()));
    record.SetTraceID(id);
  }
  if (e.SpanID) {
    pcommon::SpanID id;
    std::memcpy(id.bytes.data(), e.SpanID->data(), std::min(e.SpanID->size(), id.bytes.size()));
    record.SetSpanID(id);
  }
  if (e.TraceFlags && !e.TraceFlags->empty()) {
    // Only the first byte counts. The step through uint8_t keeps a byte of 0x80 or more from being
    // sign-extended.
    record.SetFlags(static_cast<plog::LogRecordFlags>(static_cast<uint8_t>((*e.TraceFlags)[0])));
  }
}

namespace internal {

plog::Logs ConvertEntriesWithHash(const std::vector<entry::Entry*>& entries,
                                  const std::function<uint64_t(const entry::Map*)>& hash) {
  plog::Logs logs = plog::NewLogs();
  struct Group {
    const entry::Map* resource;  // of the group's first entry
    plog::ResourceLogs rl;
    std::map<std::string, plog::ScopeLogs, std::less<>> scopes;
  };
  // Groups per hash; a hash shared by different resources keeps one group each. Resource-logs and
  // scope-logs records are held by pointer, so their views stay valid while the lists grow.
  std::map<uint64_t, std::vector<size_t>> by_hash;
  // Groups are referred to by index, since growing this vector moves them; the pointer g is
  // fetched anew for each entry.
  std::vector<Group> groups;
  groups.reserve(8);
  auto rls = logs.ResourceLogs();
  for (const entry::Entry* e : entries) {
    const entry::Map* res = ResourceOf(*e);
    // An unseen hash gets an empty list here. The reference remains valid below because nothing
    // else is inserted into by_hash during this round.
    std::vector<size_t>& candidates = by_hash[hash(res)];
    Group* g = nullptr;
    for (size_t i : candidates) {
      if (SameResource(groups[i].resource, res)) {
        g = &groups[i];
        break;
      }
    }
    if (g == nullptr) {
      plog::ResourceLogs rl = rls.AppendEmpty();
      if (res != nullptr) ConvertMapTo(*res, rl.Resource().Attributes());
      // The size before the push is the index the new group will get; swapping these two lines
      // would file it one too high.
      candidates.push_back(groups.size());
      groups.push_back(Group{res, rl, {}});
      g = &groups.back();
    }
    // An empty scope name is a name like the others and gets its own scope-logs.
    auto it = g->scopes.find(e->ScopeName);
    if (it == g->scopes.end()) {
      plog::ScopeLogs sl = g->rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName(e->ScopeName);
      it = g->scopes.emplace(e->ScopeName, sl).first;
    }
    ConvertEntryTo(*e, it->second.LogRecords().AppendEmpty());
  }
  return logs;
}

}  // namespace internal

plog::Logs ConvertEntries(const std::vector<entry::Entry*>& entries) {
  return internal::ConvertEntriesWithHash(entries, HashResource);
}

}  // namespace kes::tramlet::adapter

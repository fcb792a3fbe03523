/*
 * Splits log data into one entry per record and merges entries with equal content again. Grouping
 * works in two passes at both levels: hash every entry, map each to the first entry with the same
 * hash, move the children there, and only then delete the emptied entries. Equality is decided by
 * hash alone; contents are not compared afterwards.
 */
#include "collection/internal/pdatautil/logs.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace kes::collection::pdatautil {
namespace {

using kes::pdatautil::Hash;
using kes::pdatautil::MapHash;

// For each entry, the index of the first earlier entry with the same hash, or its own index.
std::vector<size_t> Targets(const std::vector<Hash>& hashes) {
  struct HashOfHash {
    size_t operator()(const Hash& h) const noexcept {
      uint64_t v;
      // The leading eight bytes of the hash serve as the bucket value; memcpy avoids reading them
      // through a misaligned pointer. Key equality still compares the whole Hash.
      std::memcpy(&v, h.data(), sizeof(v));
      return static_cast<size_t>(v);
    }
  };
  std::unordered_map<Hash, size_t, HashOfHash> first;
  first.reserve(hashes.size());
  std::vector<size_t> t(hashes.size());
  // try_emplace keeps the index already stored, so hashes A, B, A give 0, 1, 0. A target is
  // therefore its own target, and merges never chain.
  for (size_t i = 0; i < hashes.size(); ++i) t[i] = first.try_emplace(hashes[i], i).first->second;
  return t;
}

// Removes every entry whose target is not itself, keeping the order of the rest.
template <class Slice>
void RemoveMerged(Slice s, const std::vector<size_t>& t) {
  // Counts predicate calls to recover the original index, which relies on RemoveIf visiting the
  // entries once each, in order.
  size_t i = 0;
  s.RemoveIf([&](auto) {
    const bool merged = t[i] != i;
    ++i;
    return merged;
  });
}

}  // namespace

void FlattenLogs(plog::ResourceLogsSlice rls) {
  auto tmp = plog::NewResourceLogsSlice();
  // The entries move out first because the loops below append to rls while reading the old ones.
  rls.MoveAndAppendTo(tmp);
  for (int64_t i = 0; i < tmp.Len(); ++i) {
    plog::ResourceLogs rl = tmp.At(i);
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      plog::ScopeLogs sl = rl.ScopeLogs().At(j);
      for (int64_t k = 0; k < sl.LogRecords().Len(); ++k) {
        plog::ResourceLogs nrl = rls.AppendEmpty();
        rl.Resource().Attributes().CopyTo(nrl.Resource().Attributes());
        plog::ScopeLogs nsl = nrl.ScopeLogs().AppendEmpty();
        nsl.SetSchemaUrl(sl.SchemaUrl());
        nsl.Scope().SetName(sl.Scope().Name());
        nsl.Scope().SetVersion(sl.Scope().Version());
        sl.Scope().Attributes().CopyTo(nsl.Scope().Attributes());
        // The temporary list is dropped afterwards, so the record can move rather than be copied.
        sl.LogRecords().At(k).MoveTo(nsl.LogRecords().AppendEmpty());
      }
    }
  }
}

void GroupByResourceLogs(plog::ResourceLogsSlice rls) {
  std::vector<Hash> hashes;
  hashes.reserve(static_cast<size_t>(rls.Len()));
  for (int64_t i = 0; i < rls.Len(); ++i) hashes.push_back(MapHash(rls.At(i).Resource().Attributes()));
  const std::vector<size_t> t = Targets(hashes);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == i) continue;
    // Only the scope entries move; the emptied resource entry stays in place so that the indexes
    // in t remain valid until RemoveMerged.
    rls.At(static_cast<int64_t>(i)).ScopeLogs().MoveAndAppendTo(rls.At(static_cast<int64_t>(t[i])).ScopeLogs());
  }
  RemoveMerged(rls, t);
  // Runs last, since merging resources can bring equal scope entries together under one resource.
  for (int64_t i = 0; i < rls.Len(); ++i) GroupByScopeLogs(rls.At(i).ScopeLogs());
}

void GroupByScopeLogs(plog::ScopeLogsSlice sls) {
  std::vector<Hash> hashes;
  hashes.reserve(static_cast<size_t>(sls.Len()));
  for (int64_t i = 0; i < sls.Len(); ++i) hashes.push_back(HashScopeLogs(sls.At(i)));
  const std::vector<size_t> t = Targets(hashes);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == i) continue;
    sls.At(static_cast<int64_t>(i)).LogRecords().MoveAndAppendTo(sls.At(static_cast<int64_t>(t[i])).LogRecords());
  }
  RemoveMerged(sls, t);
}

Hash HashScopeLogs(plog::ScopeLogs sl) {
  auto m = pcommon::NewMap();
  m.PutStr("schema_url", sl.SchemaUrl());
  m.PutStr("name", sl.Scope().Name());
  m.PutStr("version", sl.Scope().Version());
  const Hash ah = MapHash(sl.Scope().Attributes());
  // The raw hash bytes go in with an explicit length, as they may contain zero bytes. Separate
  // keys keep the parts apart: name "ab" with no version differs from name "a" with version "b".
  m.PutStr("attributes_hash", std::string_view(reinterpret_cast<const char*>(ah.data()), ah.size()));
  return MapHash(m);
}

}  // namespace kes::collection::pdatautil

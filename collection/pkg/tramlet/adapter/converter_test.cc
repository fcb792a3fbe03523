/*
 * Tests the grouping of entries, the resource hash and the conversion of single fields. Entries
 * numbers the bodies in the order of adding, and Bodies reads these numbers back per resource, so
 * an expected grouping can be written as lists of positions. The hash tests spell out the exact
 * bytes fed and compare with a direct XXH64 over them, so a change in the byte layout fails here.
 * The field test calls ConvertEntryTo directly, without any grouping.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include "collection/pkg/tramlet/adapter/converter.h"

namespace kes::tramlet::adapter {
namespace {

// Owns its entries: Add gets them from entry::New and the destructor gives them back with
// entry::Put. The conversion only reads them, so they are still owned here when it has finished.
struct Entries {
  std::vector<entry::Entry*> list;
  entry::Entry* Add(std::optional<entry::Map> resource, std::string scope = "") {
    entry::Entry* e = entry::New();
    e->Resource = std::move(resource);
    e->ScopeName = std::move(scope);
    // Taken before the push, so the first entry's body is 0, the second's 1 and so on.
    e->Body = entry::Value::Int64(static_cast<int64_t>(list.size()));
    list.push_back(e);
    return e;
  }
  ~Entries() {
    for (entry::Entry* e : list) entry::Put(e);
  }
};

entry::Map Res(std::string v) { return entry::Map{{"a", entry::Value::String(std::move(v))}}; }

// Returns one list per resource-logs with its scopes run together. Scope borders are lost, so
// tests have to check them separately.
std::vector<std::vector<int64_t>> Bodies(const plog::Logs& logs) {
  std::vector<std::vector<int64_t>> out;
  for (int64_t i = 0; i < logs.ResourceLogs().Len(); ++i) {
    std::vector<int64_t> group;
    auto rl = logs.ResourceLogs().At(i);
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      auto recs = rl.ScopeLogs().At(j).LogRecords();
      for (int64_t k = 0; k < recs.Len(); ++k) group.push_back(recs.At(k).Body().Int());
    }
    out.push_back(group);
  }
  return out;
}

TEST(ConvertEntries, GroupsByResourceAndScope) {
  Entries es;
  es.Add(Res("1"), "x");
  es.Add(Res("2"));
  es.Add(Res("1"), "");
  es.Add(std::nullopt);
  es.Add(entry::Map{});
  plog::Logs logs = ConvertEntries(es.list);
  ASSERT_EQ(logs.ResourceLogs().Len(), 3);
  // Entries 0 and 2 share the resource {a: 1} but differ in scope, so they form one group with two
  // scopes. Entry 3 has no resource and entry 4 an empty one, and these two fall together.
  EXPECT_EQ(Bodies(logs), (std::vector<std::vector<int64_t>>{{0, 2}, {1}, {3, 4}}));
  auto first = logs.ResourceLogs().At(0);
  ASSERT_EQ(first.ScopeLogs().Len(), 2);
  EXPECT_EQ(first.ScopeLogs().At(0).Scope().Name(), "x");
  EXPECT_EQ(first.ScopeLogs().At(1).Scope().Name(), "");
  EXPECT_EQ(logs.ResourceLogs().At(2).Resource().Attributes().Len(), 0);
  EXPECT_EQ(ConvertEntries({}).ResourceLogs().Len(), 0);
}

TEST(ConvertEntries, HashCollisionNeverMerges) {
  Entries es;
  es.Add(Res("1"));
  es.Add(Res("2"));
  es.Add(Res("1"));
  // Every resource hashes alike: the content still decides.
  plog::Logs logs = internal::ConvertEntriesWithHash(es.list, [](const entry::Map*) { return uint64_t{42}; });
  // All groups sit in one candidate list. Entry 1 matches nothing there and opens a second group;
  // entry 2 is compared by content and joins group 0.
  EXPECT_EQ(Bodies(logs), (std::vector<std::vector<int64_t>>{{0, 2}, {1}}));
  EXPECT_EQ(logs.ResourceLogs().At(1).Resource().Attributes().Get("a").first.Str(), "2");
}

TEST(HashResource, Values) {
  EXPECT_EQ(HashResource(nullptr), XXH64(nullptr, 0, 0));
  entry::Map empty;
  EXPECT_EQ(HashResource(&empty), XXH64(nullptr, 0, 0));
  entry::Map one{{"k", entry::Value::String("v")}};
  // The expected input: the key, the separator, the value's raw text, the separator.
  const std::string bytes = std::string("k\xFE" "v\xFE");
  EXPECT_EQ(HashResource(&one), XXH64(bytes.data(), bytes.size(), 0));
  entry::Map i1{{"k", entry::Value::Int(1)}}, i2{{"k", entry::Value::Int(2)}};
  EXPECT_NE(HashResource(&i1), HashResource(&i2));
  // The lengths are given explicitly because a C string would end at the first zero byte. The
  // integer 1 is fed as eight bytes, the most significant first.
  const std::string ibytes = std::string("k\xFE", 2) + std::string("\0\0\0\0\0\0\0\x01", 8) + "\xFE";
  EXPECT_EQ(HashResource(&i1), XXH64(ibytes.data(), ibytes.size(), 0));
  entry::Map nested{{"m", entry::Value::OfMap({{"b", entry::Value::Int64(1)}})}};
  // A nested map is hashed as its JSON text and not key by key.
  const std::string nbytes = std::string("m\xFE") + R"({"b":1})" + "\xFE";
  EXPECT_EQ(HashResource(&nested), XXH64(nbytes.data(), nbytes.size(), 0));
}

TEST(ConvertEntryTo, Fields) {
  entry::Entry e;
  e.ObservedTimestamp = timeutils::Time(2, 0, timeutils::Location::UTC());
  e.Severity = 9;
  // Deliberately of the wrong length: 20 bytes where 16 fit, and below a span id of 4 bytes where
  // 8 are expected.
  e.TraceID = std::string(20, '\x01');
  e.SpanID = std::string("\x02\x03\x04\x05", 4);
  e.TraceFlags = std::string("\x01\xFF", 2);
  e.Body = entry::Value::OfIntList({1, 2, 3});
  e.Attributes = entry::Map{{"n", entry::Value::Uint64(UINT64_MAX)},
                            {"l", entry::Value::OfList({entry::Value::Bool(true), entry::Value()})},
                            {"m", entry::Value::OfStringMap({{"b", "2"}, {"a", "1"}})},
                            {"bytes", entry::Value::OfBytes(std::string("\x00\x01", 2))},
                            {"f", entry::Value::Float32(1.5f)}};
  plog::Logs logs = plog::NewLogs();
  auto rec = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  ConvertEntryTo(e, rec);
  // The entry's Timestamp was never set, so the record's stays 0.
  EXPECT_EQ(rec.Timestamp().AsUint64(), 0u);
  EXPECT_EQ(rec.ObservedTimestamp().AsUint64(), 2'000'000'000u);
  EXPECT_EQ(rec.SeverityNumber(), 9);
  EXPECT_EQ(rec.SeverityText(), "INFO");
  EXPECT_EQ(rec.TraceID().bytes[15], 1);
  EXPECT_EQ(rec.SpanID().bytes[3], 5);
  // The first byte past the four given ones: the rest is padded with zeros.
  EXPECT_EQ(rec.SpanID().bytes[4], 0);
  EXPECT_EQ(static_cast<uint32_t>(rec.Flags()), 1u);
  EXPECT_EQ(rec.Body().Str(), "[1 2 3]");
  // The largest unsigned value wraps to -1 in the signed integer attribute.
  EXPECT_EQ(rec.Attributes().Get("n").first.Int(), -1);
  EXPECT_EQ(rec.Attributes().Get("l").first.Slice().Len(), 2);
  // A map of texts becomes one string with its keys in order, although "b" was given first.
  EXPECT_EQ(rec.Attributes().Get("m").first.Str(), "map[a:1 b:2]");
  EXPECT_EQ(rec.Attributes().Get("bytes").first.Bytes().Len(), 2);
  EXPECT_EQ(rec.Attributes().Get("f").first.Double(), 1.5);

  entry::Entry odd;
  odd.Severity = 30;
  odd.SeverityText = "custom";
  auto rec2 = logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().AppendEmpty();
  ConvertEntryTo(odd, rec2);
  // Severity 30 lies outside 0 to 24, so the number falls back to 0 while the entry's own text is
  // kept.
  EXPECT_EQ(rec2.SeverityNumber(), 0);
  EXPECT_EQ(rec2.SeverityText(), "custom");
  EXPECT_EQ(rec2.TraceID(), pcommon::TraceID());
}

}  // namespace
}  // namespace kes::tramlet::adapter

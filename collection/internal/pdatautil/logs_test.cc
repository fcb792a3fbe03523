/*
 * Checks flattening, regrouping, scope hashing and dimension lookup on small hand-built log data.
 * One helper builds resources whose record texts act as labels, and another renders the whole
 * structure as a string, so a single comparison covers grouping, order and record placement.
 * Details the string leaves out, such as schema URLs and dropped counts, are asserted separately.
 */
#include "collection/internal/pdatautil/logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kes::collection::pdatautil {
namespace {

// Adds a resource with attribute res=<r> holding one scope per entry of scopes, each with the given
// record bodies (severity texts).
void AddResource(plog::Logs& ld, const std::string& r, const std::vector<std::pair<std::string, std::vector<std::string>>>& scopes) {
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("res", r);
  // The dropped count and the resource schema URL are set to non-default values so that the
  // flatten test can see that they are not carried over.
  rl.Resource().SetDroppedAttributesCount(3);
  rl.SetSchemaUrl("rs-" + r);
  for (const auto& [name, records] : scopes) {
    auto sl = rl.ScopeLogs().AppendEmpty();
    sl.SetSchemaUrl("ss");
    sl.Scope().SetName(name);
    sl.Scope().SetVersion("v1");
    sl.Scope().Attributes().PutStr("sa", name);
    for (const auto& rec : records) sl.LogRecords().AppendEmpty().SetSeverityText(rec);
  }
}

// "res/scope:rec,rec;scope:rec|res/..." view of the structure.
std::string Shape(const plog::Logs& ld) {
  // Schema URLs, versions and dropped counts do not show here, so two equal strings can still hide
  // differences in them.
  std::string out;
  for (auto [ri, rl] : ld.ResourceLogs().All()) {
    if (!out.empty()) out += "|";
    auto [v, ok] = rl.Resource().Attributes().Get("res");
    out += std::string(ok ? v.Str() : "?") + "/";
    bool first_scope = true;
    for (auto [si, sl] : rl.ScopeLogs().All()) {
      if (!first_scope) out += ";";
      first_scope = false;
      out += std::string(sl.Scope().Name()) + ":";
      bool first = true;
      for (auto [li, lr] : sl.LogRecords().All()) {
        if (!first) out += ",";
        first = false;
        out += std::string(lr.SeverityText());
      }
    }
  }
  return out;
}

TEST(FlattenLogsTest, OneEntryPerRecordInOrder) {
  auto ld = plog::NewLogs();
  AddResource(ld, "r1", {{"s1", {"a", "b", "c"}}, {"s2", {"d", "e", "f"}}});
  ld.ResourceLogs().At(0).ScopeLogs().AppendEmpty();  // no records: disappears
  FlattenLogs(ld.ResourceLogs());
  EXPECT_EQ(Shape(ld), "r1/s1:a|r1/s1:b|r1/s1:c|r1/s2:d|r1/s2:e|r1/s2:f");
  // Index 4 is the entry of record "e", the second one from scope s2, so the scope attribute
  // checked below must read "s2".
  auto rl = ld.ResourceLogs().At(4);
  EXPECT_EQ(rl.Resource().DroppedAttributesCount(), 0u);
  EXPECT_EQ(rl.SchemaUrl(), "");
  EXPECT_EQ(rl.ScopeLogs().At(0).SchemaUrl(), "ss");
  EXPECT_EQ(rl.ScopeLogs().At(0).Scope().Version(), "v1");
  EXPECT_EQ(rl.ScopeLogs().At(0).Scope().Attributes().Get("sa").first.Str(), "s2");
}

TEST(GroupByResourceLogsTest, FlattenThenGroupRestores) {
  auto ld = plog::NewLogs();
  AddResource(ld, "r1", {{"s1", {"a", "b"}}, {"s2", {"c"}}});
  AddResource(ld, "r2", {{"s1", {"d"}}, {"s3", {"e", "f"}}});
  // The round trip restores this string because the input has no duplicate entries and groups
  // reappear in order of first occurrence. The resource schema URL is lost on the way, but the
  // string does not show it.
  const std::string before = Shape(ld);
  FlattenLogs(ld.ResourceLogs());
  GroupByResourceLogs(ld.ResourceLogs());
  EXPECT_EQ(Shape(ld), before);
}

TEST(GroupByResourceLogsTest, MergesEqualAttributesKeepingFirstSchemaURL) {
  auto ld = plog::NewLogs();
  AddResource(ld, "r1", {{"s1", {"a"}}});
  AddResource(ld, "r2", {{"s1", {"b"}}});
  AddResource(ld, "r1", {{"s1", {"c"}}, {"s9", {"d"}}});
  // Gives the later r1 entry a different schema URL, which must neither prevent the merge nor
  // replace the first one's.
  ld.ResourceLogs().At(2).SetSchemaUrl("other");
  GroupByResourceLogs(ld.ResourceLogs());
  // Entry 2 merges into entry 0, giving scopes s1, s1, s9; the scope pass then joins the two s1
  // entries into "a,c", and r2 moves up to second place.
  EXPECT_EQ(Shape(ld), "r1/s1:a,c;s9:d|r2/s1:b");
  EXPECT_EQ(ld.ResourceLogs().At(0).SchemaUrl(), "rs-r1");
}

TEST(GroupByScopeLogsTest, AttributesMatterDroppedCountDoesNot) {
  auto ld = plog::NewLogs();
  AddResource(ld, "r", {{"s", {"a"}}, {"s", {"b"}}, {"s", {"c"}}});
  auto sls = ld.ResourceLogs().At(0).ScopeLogs();
  // The second scope differs only in its dropped count and still merges into the first; the third
  // has an extra attribute and stays apart, although its name looks the same in the result.
  sls.At(1).Scope().SetDroppedAttributesCount(7);
  sls.At(2).Scope().Attributes().PutStr("extra", "x");
  GroupByScopeLogs(sls);
  EXPECT_EQ(Shape(ld), "r/s:a,b;s:c");
}

TEST(HashScopeLogsTest, FieldsTakePart) {
  auto ld = plog::NewLogs();
  // Scopes without records are enough, since records take no part in the hash.
  AddResource(ld, "r", {{"s", {}}, {"s", {}}});
  auto sls = ld.ResourceLogs().At(0).ScopeLogs();
  EXPECT_EQ(HashScopeLogs(sls.At(0)), HashScopeLogs(sls.At(1)));
  sls.At(1).SetSchemaUrl("x");
  EXPECT_NE(HashScopeLogs(sls.At(0)), HashScopeLogs(sls.At(1)));
}

TEST(GetDimensionValueTest, Lookup) {
  auto m1 = pcommon::NewMap();
  auto m2 = pcommon::NewMap();
  m1.PutStr("a", "1");
  m2.PutStr("a", "2");
  m2.PutStr("b", "3");
  Dimension b{"b", std::nullopt};
  auto [vb, okb] = GetDimensionValue(b, pcommon::Map(m1), pcommon::Map(m2));
  EXPECT_TRUE(okb);
  EXPECT_EQ(vb.Str(), "3");
  Dimension a{"a", std::nullopt};
  // Both maps hold "a"; the first argument wins, so the result is "1" and not "2".
  EXPECT_EQ(GetDimensionValue(a, pcommon::Map(m1), pcommon::Map(m2)).first.Str(), "1");
  Dimension c{"c", std::nullopt};
  EXPECT_FALSE(GetDimensionValue(c, pcommon::Map(m1), pcommon::Map(m2)).second);
  // The key is in no map, so the lookup falls back to the default and still reports found.
  Dimension cd{"c", pcommon::NewValueStr("dflt")};
  auto [vd, okd] = GetDimensionValue(cd, pcommon::Map(m1));
  EXPECT_TRUE(okd);
  EXPECT_EQ(vd.Str(), "dflt");
}

}  // namespace
}  // namespace kes::collection::pdatautil

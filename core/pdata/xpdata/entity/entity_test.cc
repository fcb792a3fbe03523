/*
 * Checks that entity references and resource attributes stay in step through puts, replacements
 * and removals. The tests start from a fresh resource, change it through views and read it back
 * through others, which see the changes because they point at the same records. Later ones cover
 * the compaction and pooling in RemoveIf and the process stop on a read-only tree.
 */
#include "core/pdata/xpdata/entity/entity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pdata/internal/pool.h"

namespace kes::xpdata::entity {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Type() returns a view into the record, so the names are copied to stay valid after later
// changes.
std::vector<std::string> Types(pcommon::Resource r) {
  std::vector<std::string> out;
  EntityRefSlice refs = ResourceEntityRefs(r);
  for (int64_t i = 0; i < refs.Len(); ++i) out.emplace_back(refs.At(i).Type());
  return out;
}

std::vector<std::string> AttrKeys(pcommon::Resource r) {
  std::vector<std::string> out;
  for (auto [k, v] : r.Attributes().All()) out.emplace_back(k);
  return out;
}

TEST(EntityTest, PutEmptyOnAResourceWithoutEntities) {
  auto res = pcommon::NewResource();
  res.Attributes().PutStr("host.name", "h");
  ResourceEntities(res).PutEmpty("host");
  EntityRefSlice refs = ResourceEntityRefs(res);
  ASSERT_EQ(refs.Len(), 1);
  EXPECT_EQ(refs.At(0).Type(), "host");
  EXPECT_EQ(refs.At(0).SchemaUrl(), "");
  EXPECT_EQ(refs.At(0).IdKeys().Len(), 0);
  EXPECT_EQ(refs.At(0).DescriptionKeys().Len(), 0);
  EXPECT_THAT(AttrKeys(res), ElementsAre("host.name"));
}

TEST(EntityTest, PutRecordsKeysOnceAndSetsAttributes) {
  auto res = pcommon::NewResource();
  Entity pod = ResourceEntities(res).PutEmpty("k8s.pod");
  pod.IdentifyingAttributes().PutStr("k8s.pod.uid", "1");
  pod.IdentifyingAttributes().PutStr("k8s.pod.uid", "2");
  pod.DescriptiveAttributes().PutEmpty("k8s.pod.labels").SetEmptyMap().PutStr("app", "x");
  pod.DescriptiveAttributes().PutStr("k8s.pod.uid", "3");  // recorded in both lists

  EntityRef ref = ResourceEntityRefs(res).At(0);
  EXPECT_THAT(ref.IdKeys().AsRaw(), ElementsAre("k8s.pod.uid"));
  EXPECT_THAT(ref.DescriptionKeys().AsRaw(), ElementsAre("k8s.pod.labels", "k8s.pod.uid"));
  // Three writes went to k8s.pod.uid, but the resource has one attribute per key: the count is 2,
  // and the last value, from the descriptive side, remains.
  EXPECT_EQ(res.Attributes().Len(), 2);
  EXPECT_EQ(res.Attributes().Get("k8s.pod.uid").first.Str(), "3");
  EXPECT_EQ(res.Attributes().Get("k8s.pod.labels").first.AsString(), R"({"app":"x"})");
}

TEST(EntityTest, PutEmptyOfAPresentTypeReplacesIt) {
  auto res = pcommon::NewResource();
  EntityMap entities = ResourceEntities(res);
  Entity pod = entities.PutEmpty("pod");
  pod.IdentifyingAttributes().PutStr("pod.uid", "1");
  pod.DescriptiveAttributes().PutStr("pod.name", "n");
  entities.PutEmpty("node").IdentifyingAttributes().PutStr("node.uid", "9");
  // Attributes belong to an entity by key name, not by who wrote them: pod.uid goes with the old
  // pod although it was overwritten here, while the key "other" is in no list and stays.
  res.Attributes().PutStr("pod.uid", "set directly");
  res.Attributes().PutStr("other", "kept");

  entities.PutEmpty("pod");
  // The pod entity was first and comes back last, since PutEmpty removes and then appends.
  EXPECT_THAT(Types(res), ElementsAre("node", "pod"));
  EntityRef fresh = ResourceEntityRefs(res).At(1);
  EXPECT_EQ(fresh.IdKeys().Len(), 0);
  EXPECT_EQ(fresh.DescriptionKeys().Len(), 0);
  EXPECT_THAT(AttrKeys(res), UnorderedElementsAre("node.uid", "other"));
}

TEST(EntityTest, Remove) {
  auto res = pcommon::NewResource();
  EntityMap entities = ResourceEntities(res);
  entities.PutEmpty("a").IdentifyingAttributes().PutStr("a.id", "1");
  res.Attributes().PutStr("free", "kept");

  EXPECT_FALSE(entities.Remove("absent"));
  EXPECT_THAT(Types(res), ElementsAre("a"));
  EXPECT_THAT(AttrKeys(res), UnorderedElementsAre("a.id", "free"));

  // A key named by the entity but missing from the resource is skipped.
  ResourceEntityRefs(res).At(0).DescriptionKeys().Append("a.missing");
  EXPECT_TRUE(entities.Remove("a"));
  EXPECT_THAT(Types(res), IsEmpty());
  EXPECT_THAT(AttrKeys(res), ElementsAre("free"));
  EXPECT_FALSE(entities.Remove("a"));
}

TEST(EntityTest, RemoveOfASharedTypeUsesTheFirstReference) {
  auto res = pcommon::NewResource();
  EntityRefSlice refs = ResourceEntityRefs(res);
  EntityRef first = refs.AppendEmpty();
  first.SetType("t");
  first.IdKeys().Append("k1");
  EntityRef other = refs.AppendEmpty();
  other.SetType("u");
  EntityRef second = refs.AppendEmpty();
  second.SetType("t");
  second.IdKeys().Append("k2");
  res.Attributes().PutInt("k1", 1);
  res.Attributes().PutInt("k2", 2);

  // The type given as a view of the reference that goes.
  EXPECT_TRUE(ResourceEntities(res).Remove(refs.At(0).Type()));
  // Both references of type t go, but only k1, named by the first, is removed; k2 stays on the
  // resource without a reference that names it.
  EXPECT_THAT(Types(res), ElementsAre("u"));
  EXPECT_THAT(AttrKeys(res), ElementsAre("k2"));
}

TEST(EntityTest, RefSliceRemoveIfKeepsOrderAndReturnsRecords) {
  auto res = pcommon::NewResource();
  EntityRefSlice refs = ResourceEntityRefs(res);
  for (const char* t : {"a", "b", "c", "d"}) refs.AppendEmpty().SetType(t);
  const size_t cap = refs.orig()->capacity();
  // Read after the appends, which may take records out of the pool, so that the difference counts
  // what RemoveIf gives back.
  const size_t before = pdata::internal::Pool<pdata::internal::EntityRef>::CachedOnThisThread();
  std::vector<std::string> seen;
  refs.RemoveIf([&](EntityRef r) {
    // Copied, because the record behind the view is released as soon as the predicate returns
    // true.
    seen.emplace_back(r.Type());
    return r.Type() == "a" || r.Type() == "c";
  });
  EXPECT_THAT(seen, ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Types(res), ElementsAre("b", "d"));
  EXPECT_EQ(refs.orig()->capacity(), cap);
  EXPECT_EQ(pdata::internal::Pool<pdata::internal::EntityRef>::CachedOnThisThread(),
            before + (pdata::internal::UseProtoPooling() ? 2 : 0));
}

TEST(EntityDeathTest, ReadOnlyResource) {
  auto res = pcommon::NewResource();
  Entity e = ResourceEntities(res).PutEmpty("t");
  e.IdentifyingAttributes().PutStr("id", "1");
  res.state()->MarkReadOnly();
  const char* kMsg = "invalid access to shared data";

  // Views can still be made and read; the state is checked when something changes.
  EntityRefSlice refs = ResourceEntityRefs(res);
  EXPECT_EQ(refs.At(0).Type(), "t");
  EXPECT_EQ(refs.At(0).IdKeys().At(0), "id");
  EXPECT_DEATH(refs.AppendEmpty(), kMsg);
  // RemoveIf checks the state before it scans, so it stops even though the predicate would remove
  // nothing.
  EXPECT_DEATH(refs.RemoveIf([](EntityRef) { return false; }), kMsg);
  EXPECT_DEATH(refs.At(0).SetType("u"), kMsg);
  EXPECT_DEATH(ResourceEntities(res).PutEmpty("t"), kMsg);
  EXPECT_DEATH(ResourceEntities(res).Remove("t"), kMsg);
  EXPECT_DEATH(e.IdentifyingAttributes().PutStr("id", "2"), kMsg);  // key known: the resource check
  EXPECT_DEATH(e.DescriptiveAttributes().PutEmpty("new"), kMsg);
  // Len() is 1 here, so 1 is the first index out of range; this check does not depend on the
  // state.
  EXPECT_DEATH(refs.At(1), "index out of range");
  // The type is not found, so Remove returns before it reaches a change and the process goes on.
  EXPECT_FALSE(ResourceEntities(res).Remove("absent"));
}

}  // namespace
}  // namespace kes::xpdata::entity

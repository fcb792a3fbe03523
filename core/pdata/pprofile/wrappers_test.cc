// The Profiles tree, its dictionary and the entry views: counts, moves, copies, list operations and
// the read-only rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pdata/internal/pool.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/pprofile/test_util.h"

namespace kes::pprofile {
namespace {

namespace pi = pdata::internal;

TEST(Profiles, NewRootIsEmpty) {
  Profiles pd = NewProfiles();
  EXPECT_EQ(pd.SampleCount(), 0);
  EXPECT_EQ(pd.ProfileCount(), 0);
  EXPECT_EQ(pd.ResourceProfiles().Len(), 0);
  ProfilesDictionary d = pd.Dictionary();
  // Lengths are not negative, so a sum of zero means that each of the seven tables is empty.
  EXPECT_EQ(d.MappingTable().Len() + d.LocationTable().Len() + d.FunctionTable().Len() + d.LinkTable().Len() +
                d.StringTable().Len() + d.AttributeTable().Len() + d.StackTable().Len(),
            0);
  EXPECT_FALSE(pd.IsReadOnly());
}

// One resource with two scopes and three profiles, holding 3, 0 and 4 samples. The profile without
// samples still counts as a profile, and the sample count must add up across both scopes.
TEST(Profiles, Counts) {
  Profiles pd = NewProfiles();
  auto rp = pd.ResourceProfiles().AppendEmpty();
  auto sp1 = rp.ScopeProfiles().AppendEmpty();
  auto p1 = sp1.Profiles().AppendEmpty();
  for (int i = 0; i < 3; ++i) p1.Samples().AppendEmpty();
  sp1.Profiles().AppendEmpty();
  auto p3 = rp.ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  // Two values per sample show that SampleCount counts samples, not values: 3 + 4 = 7, where
  // counting these values would give 8 for this profile alone.
  for (int i = 0; i < 4; ++i) p3.Samples().AppendEmpty().Values().Append(int64_t{7}, int64_t{8});
  EXPECT_EQ(pd.ProfileCount(), 3);
  EXPECT_EQ(pd.SampleCount(), 7);
}

TEST(Profiles, MoveCarriesTheDictionary) {
  Profiles src = NewProfiles();
  for (int i = 0; i < 5; ++i) src.Dictionary().StringTable().Append(std::to_string(i));
  // This view is kept to compare record addresses after the move.
  Stack st0 = src.Dictionary().StackTable().AppendEmpty();
  src.Dictionary().StackTable().AppendEmpty();
  Profiles dest = NewProfiles();
  // Eight strings against the source's five: a length of 5 afterwards proves that the old contents
  // were replaced, since appending would give 13.
  for (int i = 0; i < 8; ++i) dest.Dictionary().StringTable().Append("d" + std::to_string(i));
  for (int i = 0; i < 3; ++i) dest.Dictionary().FunctionTable().AppendEmpty();
  // Read right before the move, because building records may itself take from this thread's pool.
  // The source has no functions, so the only change expected is the return of the destination's
  // three.
  size_t cached = pi::Pool<pi::Function>::CachedOnThisThread();
  src.MoveTo(dest);
  EXPECT_EQ(dest.Dictionary().StringTable().Len(), 5);
  EXPECT_EQ(dest.Dictionary().StringTable().At(4), "4");
  ASSERT_EQ(dest.Dictionary().StackTable().Len(), 2);
  EXPECT_EQ(dest.Dictionary().StackTable().At(0).orig(), st0.orig());  // the same record, not a copy
  EXPECT_EQ(dest.Dictionary().FunctionTable().Len(), 0);
  EXPECT_EQ(src.Dictionary().StringTable().Len(), 0);
  EXPECT_EQ(src.Dictionary().StackTable().Len(), 0);
  // Without pooling, released records do not go to the pool, so the count says nothing and is not
  // checked.
  if (pi::UseProtoPooling()) {
    EXPECT_EQ(pi::Pool<pi::Function>::CachedOnThisThread(), cached + 3);
  }
  EXPECT_FALSE(src.IsReadOnly());
  src.MoveTo(src);  // onto itself: nothing happens
}

TEST(Profiles, CopyAndReadOnly) {
  Profiles src = testing::RandomProfiles(7);
  // The wire form is taken before the source is marked, and the copy is compared with it to show
  // that the old string in the destination is gone and everything else arrived.
  std::string want = testing::Proto(*src.orig());
  src.MarkReadOnly();
  Profiles dest = NewProfiles();
  dest.Dictionary().StringTable().Append("old");
  // A read-only source is fine for a copy, as the source is only read.
  src.CopyTo(dest);
  EXPECT_EQ(testing::Proto(*dest.orig()), want);
  // Compares the resolved samples as well, so the copied positions must name the same entries in
  // the destination's own dictionary.
  EXPECT_EQ(testing::Flatten(dest), testing::Flatten(src));

  Profiles ro = NewProfiles();
  ro.MarkReadOnly();
  EXPECT_DEATH(src.CopyTo(ro), "invalid access to shared data");
  EXPECT_EQ(ro.Dictionary().StringTable().Len(), 0);
}

TEST(Profiles, ReadOnlyTreeRefusesChanges) {
  Profiles pd = testing::RandomProfiles(3);
  // Both views are taken while the tree is still writable, so the refusals below show that the
  // mark also reaches views handed out earlier. At(0) is valid twice because a random tree has at
  // least one resource and one scope; a profile is not guaranteed, so one is appended.
  Profile p = pd.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().AppendEmpty();
  Location loc = pd.Dictionary().LocationTable().AppendEmpty();
  pd.MarkReadOnly();
  EXPECT_TRUE(pd.IsReadOnly());
  ProfilesDictionary d = pd.Dictionary();
  // EXPECT_DEATH runs its statement in a child process. A refused call ends only that child, and
  // each following line starts from the same unchanged tree.
  EXPECT_DEATH(d.StringTable().Append("x"), "invalid access to shared data");
  EXPECT_DEATH(p.SetTime(pcommon::Timestamp(1)), "invalid access to shared data");
  EXPECT_DEATH(p.SampleType().SetTypeStrindex(1), "invalid access to shared data");
  EXPECT_DEATH(p.Samples().AppendEmpty(), "invalid access to shared data");
  EXPECT_DEATH(p.AttributeIndices().Append(1), "invalid access to shared data");
  EXPECT_DEATH(loc.Lines().AppendEmpty(), "invalid access to shared data");
  EXPECT_DEATH(loc.SetAddress(1), "invalid access to shared data");
  // The comparison calls all functions equal, so the sort would change nothing. It must be refused
  // all the same: the rule depends on the operation, not on its effect.
  EXPECT_DEATH(d.FunctionTable().Sort([](Function, Function) { return false; }), "invalid access to shared data");
  EXPECT_DEATH(d.StackTable().RemoveIf([](Stack) { return true; }), "invalid access to shared data");
  EXPECT_DEATH(d.AttributeTable().AppendEmpty().Value().SetStr("x"), "invalid access to shared data");
  // A move needs both sides writable: here the destination is read-only, and in the next line the
  // source, which a move would have to empty. CopyTo, in contrast, accepts a read-only source.
  EXPECT_DEATH(NewProfiles().MoveTo(pd), "invalid access to shared data");
  EXPECT_DEATH(pd.MoveTo(NewProfiles()), "invalid access to shared data");
  EXPECT_DEATH(d.MoveTo(NewProfilesDictionary()), "invalid access to shared data");
  // Reading still works.
  EXPECT_EQ(p.Time().AsUint64(), 0u);
  // Holds for every seed, since the dictionary always gets its empty first string and at least one
  // word.
  EXPECT_GT(pd.Dictionary().StringTable().Len(), 0);
}

TEST(Profiles, ProfileFields) {
  auto p = NewProfile();
  p.SetPeriod(-1);
  EXPECT_EQ(p.Period(), -1);
  p.SetTime(pcommon::Timestamp(123));
  EXPECT_EQ(p.Time().AsUint64(), 123u);
  p.SetDurationNano(5);
  EXPECT_EQ(p.DurationNano(), 5u);
  p.SetDroppedAttributesCount(2);
  EXPECT_EQ(p.DroppedAttributesCount(), 2u);
  p.SetOriginalPayloadFormat("pprof");
  EXPECT_EQ(p.OriginalPayloadFormat(), "pprof");
  p.OriginalPayload().Append(uint8_t{1}, uint8_t{2});
  EXPECT_EQ(p.OriginalPayload().Len(), 2);
  ProfileID id;
  id.bytes[0] = 9;
  p.SetProfileID(id);
  ProfileID got = p.ProfileID();
  got.bytes[0] = 1;  // a copy
  EXPECT_EQ(p.ProfileID().bytes[0], 9);

  // Moving a profile keeps its attribute positions whatever the destination holds.
  Profiles a = NewProfiles(), b = NewProfiles();
  Profile pa = a.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  // Neither dictionary has any attributes, so 2 and 5 name no entry in either tree. The move must
  // carry the numbers without looking them up.
  pa.AttributeIndices().Append(2, 5);
  Profile pb = b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  pa.MoveTo(pb);
  EXPECT_EQ(pb.AttributeIndices().AsRaw(), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(pa.AttributeIndices().Len(), 0);

  // SampleType of one profile moved onto PeriodType of another.
  pa.SampleType().SetTypeStrindex(3);
  pa.SampleType().SetUnitStrindex(4);
  // Both accessors give views of the same kind, so a value can move between the two fields and
  // across trees. The source, a profile already emptied by the earlier move, is still usable and
  // goes back to zero positions.
  pa.SampleType().MoveTo(pb.PeriodType());
  EXPECT_EQ(pb.PeriodType().TypeStrindex(), 3);
  EXPECT_EQ(pb.PeriodType().UnitStrindex(), 4);
  EXPECT_EQ(pa.SampleType().TypeStrindex(), 0);
  EXPECT_EQ(pa.SampleType().UnitStrindex(), 0);
}

TEST(Profiles, StandaloneRecords) {
  auto d = NewProfilesDictionary();
  // An empty string is an entry like the others and makes the length 1, which is what the move to
  // d2 is checked by.
  d.StringTable().Append("");
  auto rp = NewResourceProfiles();
  rp.SetSchemaUrl("u");
  rp.Resource().Attributes().PutStr("k", "v");
  auto sp = NewScopeProfiles();
  sp.Scope().SetName("lib");
  auto rp2 = NewResourceProfiles();
  // The copy must reach into the nested resource: both the schema URL and the attribute have to
  // arrive.
  rp.CopyTo(rp2);
  EXPECT_EQ(rp2.SchemaUrl(), "u");
  EXPECT_EQ(rp2.Resource().Attributes().Len(), 1);
  auto d2 = NewProfilesDictionary();
  d.MoveTo(d2);
  EXPECT_EQ(d2.StringTable().Len(), 1);
  EXPECT_EQ(d.StringTable().Len(), 0);
}

TEST(Entries, Defaults) {
  auto kv = NewKeyValueAndUnit();
  EXPECT_EQ(kv.KeyStrindex(), 0);
  EXPECT_EQ(kv.UnitStrindex(), 0);
  EXPECT_EQ(kv.Value().Type(), pcommon::ValueType::Empty);
  kv.SetKeyStrindex(3);
  kv.Value().SetInt(4);
  EXPECT_EQ(kv.Value().Int(), 4);

  Profiles pd = NewProfiles();
  Sample s = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
  EXPECT_EQ(s.StackIndex(), 0);
  EXPECT_EQ(s.LinkIndex(), 0);
  EXPECT_EQ(s.AttributeIndices().Len() + s.Values().Len() + s.TimestampsUnixNano().Len(), 0);
  // A negative position is stored unchanged. Setters do no range check, so readers must handle
  // such values.
  s.SetStackIndex(-1);
  EXPECT_EQ(s.StackIndex(), -1);
  s.Values().Append(int64_t{1}, int64_t{2}, int64_t{3});
  s.TimestampsUnixNano().Append(uint64_t{9});  // nothing ties the two lengths
  EXPECT_EQ(s.Values().Len(), 3);

  Link l = pd.Dictionary().LinkTable().AppendEmpty();
  EXPECT_TRUE(l.TraceID().IsEmpty());
  EXPECT_TRUE(l.SpanID().IsEmpty());
  pcommon::TraceID tid;
  tid.bytes[15] = 7;
  l.SetTraceID(tid);
  // The getter returns the id by value, so changing it leaves the link alone. To alter a stored
  // id, change the copy and pass it to SetTraceID.
  pcommon::TraceID got = l.TraceID();
  got.bytes[15] = 1;
  EXPECT_EQ(l.TraceID().bytes[15], 7);

  Line line = pd.Dictionary().LocationTable().AppendEmpty().Lines().AppendEmpty();
  line.SetFunctionIndex(1000);  // beyond the function table: stored as it is
  EXPECT_EQ(line.FunctionIndex(), 1000);
  line.SetLineNumber(12);
  line.SetColumn(-3);
  EXPECT_EQ(line.LineNumber(), 12);
  EXPECT_EQ(line.Column(), -3);

  auto samples = NewSampleSlice();
  EXPECT_EQ(samples.Len(), 0);
  // The view returned by AppendEmpty is a temporary, but it writes to the record in the list, so
  // the value is still there when read through At(0).
  samples.AppendEmpty().SetLinkIndex(2);
  EXPECT_EQ(samples.At(0).LinkIndex(), 2);
}

TEST(Entries, MoveAndCopy) {
  Profiles pd = NewProfiles();
  LocationSlice locs = pd.Dictionary().LocationTable();
  // Views refer to records rather than to slots in the list, so a and b stay usable when more
  // locations are appended further down.
  Location a = locs.AppendEmpty(), b = locs.AppendEmpty();
  a.SetAddress(0x10);
  a.SetMappingIndex(2);
  a.AttributeIndices().Append(1, 0);
  for (int i = 0; i < 2; ++i) a.Lines().AppendEmpty().SetLineNumber(i + 1);
  // Gives b a line of its own, so that finding two lines after the move, not three, shows that b's
  // old contents were dropped.
  b.Lines().AppendEmpty();
  Line first = a.Lines().At(0);
  a.MoveTo(b);
  EXPECT_EQ(b.Address(), 0x10u);
  EXPECT_EQ(b.MappingIndex(), 2);
  EXPECT_EQ(b.AttributeIndices().AsRaw(), (std::vector<int32_t>{1, 0}));
  ASSERT_EQ(b.Lines().Len(), 2);
  EXPECT_EQ(b.Lines().At(0).orig(), first.orig());  // the same line record, now in b
  EXPECT_EQ(first.LineNumber(), 1);
  EXPECT_EQ(a.Address(), 0u);
  EXPECT_EQ(a.Lines().Len(), 0);
  EXPECT_EQ(a.AttributeIndices().Len(), 0);
  // A move onto itself must be recognised, otherwise emptying the source would also empty the
  // result.
  b.MoveTo(b);
  EXPECT_EQ(b.Lines().Len(), 2);

  // Copy three lines onto five.
  Location three = locs.AppendEmpty(), five = locs.AppendEmpty();
  for (int i = 0; i < 3; ++i) three.Lines().AppendEmpty().SetFunctionIndex(i);
  // The column set here must be gone after the copy. The source lines leave it at zero, and the
  // Equal checks would catch a leftover 9.
  for (int i = 0; i < 5; ++i) five.Lines().AppendEmpty().SetColumn(9);
  // Taken after all five lines exist, since appending can draw records from the pool. Copying
  // three onto five keeps three records in place and releases the two left over, hence the plus 2.
  size_t cached = pi::Pool<pi::Line>::CachedOnThisThread();
  three.CopyTo(five);
  EXPECT_TRUE(five.Lines().Equal(three.Lines()));
  EXPECT_TRUE(five.Equal(three));
  EXPECT_EQ(three.Lines().Len(), 3);
  if (pi::UseProtoPooling()) {
    EXPECT_EQ(pi::Pool<pi::Line>::CachedOnThisThread(), cached + 2);
  }

  // Copy from a read-only entry works; onto one it does not, even onto itself.
  Profiles ro = testing::RandomProfiles(11);
  ro.MarkReadOnly();
  // Position 0 exists for every seed, because the default options begin each table with a zero
  // entry.
  Function rf = ro.Dictionary().FunctionTable().At(0);
  Function wf = pd.Dictionary().FunctionTable().AppendEmpty();
  rf.CopyTo(wf);
  EXPECT_TRUE(wf.Equal(rf));
  EXPECT_DEATH(wf.CopyTo(rf), "invalid access to shared data");
  EXPECT_DEATH(rf.CopyTo(rf), "invalid access to shared data");
  EXPECT_DEATH(rf.MoveTo(rf), "invalid access to shared data");
  EXPECT_DEATH(wf.MoveTo(rf), "invalid access to shared data");
}

TEST(Entries, ListOperations) {
  Profiles pd = NewProfiles();
  FunctionSlice fns = pd.Dictionary().FunctionTable();
  for (int32_t n : {5, 3, 4, 3, 1}) fns.AppendEmpty().SetNameStrindex(n);
  Line line = pd.Dictionary().LocationTable().AppendEmpty().Lines().AppendEmpty();
  line.SetFunctionIndex(4);

  // A comparison that is always false makes all entries equal, so a stable sort has to leave 5, 3,
  // 4, 3, 1 as they are.
  fns.Sort([](Function, Function) { return false; });
  std::vector<int32_t> names;
  for (auto [i, f] : fns.All()) names.push_back(f.NameStrindex());
  EXPECT_EQ(names, (std::vector<int32_t>{5, 3, 4, 3, 1}));

  // The first of the two entries named 3. Its start line of 77 marks it, so that the next sort can
  // show which of the equal entries comes first.
  Function second = fns.At(1);
  second.SetStartLine(77);
  // Sorted names are 1, 3, 3, 4, 5. The marked entry was ahead of the other 3 and must still be,
  // which puts 77 at position 1.
  fns.Sort([](Function a, Function b) { return a.NameStrindex() < b.NameStrindex(); });
  names.clear();
  for (auto [i, f] : fns.All()) names.push_back(f.NameStrindex());
  EXPECT_EQ(names, (std::vector<int32_t>{1, 3, 3, 4, 5}));
  EXPECT_EQ(fns.At(1).StartLine(), 77);  // stable, and views survive the sort
  EXPECT_EQ(second.StartLine(), 77);
  EXPECT_EQ(line.FunctionIndex(), 4);  // positions are never rewritten

  int calls = 0;
  // The count goes up once per call, because the left side of the "or" runs first and the right
  // side only reads it. Over 1, 3, 3, 4, 5 the second and fourth calls remove the first 3 and the
  // 4, leaving 1, 3, 5. The test needs one call per entry, in order.
  fns.RemoveIf([&](Function) { return ++calls == 2 || calls == 4; });
  names.clear();
  for (auto [i, f] : fns.All()) names.push_back(f.NameStrindex());
  EXPECT_EQ(names, (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(calls, 5);

  // Three entries remain, so 3 is the first position past the end.
  EXPECT_DEATH(fns.At(3), "index out of range");
  EXPECT_DEATH(fns.At(-1), "index out of range");

  // MoveAndAppendTo and CopyTo between lists of two trees carry positions unchanged.
  Profiles other = NewProfiles();
  fns.CopyTo(other.Dictionary().FunctionTable());
  EXPECT_EQ(other.Dictionary().FunctionTable().At(2).NameStrindex(), 5);
  // Appends after the three entries copied above, giving 3 + 3 = 6, and leaves the source list
  // empty. CopyTo, by comparison, replaces what the destination held.
  fns.MoveAndAppendTo(other.Dictionary().FunctionTable());
  EXPECT_EQ(other.Dictionary().FunctionTable().Len(), 6);
  EXPECT_EQ(fns.Len(), 0);
}

}  // namespace
}  // namespace kes::pprofile

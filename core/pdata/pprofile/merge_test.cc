// MergeTo and the re-indexing behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/pdata/pprofile/dictionary_internal.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/pprofile/test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pprofile {
namespace {

namespace pi = pdata::internal;
using testing::Flatten;
using testing::Proto;

// A tree with one sample whose stack has locations 0 and 2; location 2 has a line naming function 1.
Profiles SmallTree() {
  // Every table here starts with a blank entry at position 0, and later tests depend on the sizes
  // this builds: 5 strings, 2 functions, 2 mappings, 2 attributes, 3 locations, 2 stacks and 1
  // link. Adding an entry would turn some of the out-of-range positions in the failure cases into
  // valid ones.
  Profiles pd = NewProfiles();
  ProfilesDictionary d = pd.Dictionary();
  // Positions 0 to 4, so 5 is the first invalid string position.
  d.StringTable().Append("", "main", "main.go", "cpu", "ns");
  d.FunctionTable().AppendEmpty();
  Function f = d.FunctionTable().AppendEmpty();
  f.SetFilenameStrindex(2);  // its name position is 0: no name
  d.MappingTable().AppendEmpty();
  Mapping m = d.MappingTable().AppendEmpty();
  m.SetFilenameStrindex(1);
  m.SetMemoryStart(4096);
  d.AttributeTable().AppendEmpty();
  KeyValueAndUnit a = d.AttributeTable().AppendEmpty();
  a.SetKeyStrindex(3);
  a.Value().SetInt(1);
  d.LocationTable().AppendEmpty();
  // Location 1 is in no stack, so a merge rewrites it in the source but does not copy it to the
  // destination.
  d.LocationTable().AppendEmpty().SetAddress(0x10);
  Location loc = d.LocationTable().AppendEmpty();
  loc.SetMappingIndex(1);
  loc.Lines().AppendEmpty().SetFunctionIndex(1);
  loc.AttributeIndices().Append(1);
  d.StackTable().AppendEmpty();
  // Position 0 in a location list names the real entry 0, unlike a single reference, where 0 means
  // none. The list therefore has two locations.
  d.StackTable().AppendEmpty().LocationIndices().Append(0, 2);
  d.LinkTable().AppendEmpty();
  Profile p = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  p.SampleType().SetTypeStrindex(3);
  p.SampleType().SetUnitStrindex(4);
  Sample s = p.Samples().AppendEmpty();
  s.SetStackIndex(1);
  s.Values().Append(int64_t{10});
  return pd;
}

// With an empty destination, the first lookup in each table puts a zero entry in front before
// anything is appended. The strings arrive in walk order, attributes first: "cpu" gets 1,
// "main.go" 2, "main" 3 and "ns" 4. The texts survive although their positions change, which is
// why the check compares flattened samples and not positions.
TEST(MergeTo, IntoAnEmptyRoot) {
  Profiles src = SmallTree();
  // Taken before the merge, which rewrites the source's positions and moves its resource profiles
  // away.
  auto want = Flatten(src);
  Profiles dest = NewProfiles();
  ASSERT_OK(src.MergeTo(dest));
  EXPECT_EQ(Flatten(dest), want);
  testing::ExpectIndicesInRange(dest);
  EXPECT_TRUE(src.IsReadOnly());
  EXPECT_EQ(src.ResourceProfiles().Len(), 0);
  EXPECT_EQ(dest.ResourceProfiles().Len(), 1);
  EXPECT_FALSE(dest.IsReadOnly());

  // A handle on the merged dictionary; the positions read below are destination positions.
  ProfilesDictionary d = dest.Dictionary();
  // Every table starts with its zero entry.
  EXPECT_EQ(d.StringTable().At(0), "");
  // The zero entry plus the one function that a line names.
  EXPECT_EQ(d.FunctionTable().Len(), 2);
  EXPECT_EQ(d.FunctionTable().At(1).NameStrindex(), 0);  // 0 stays 0
  EXPECT_EQ(d.FunctionTable().At(0).FilenameStrindex(), 0);
  // The stack [0, 2]: both elements re-indexed, position 0 included.
  Stack st = d.StackTable().At(dest.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().At(0).StackIndex());
  // The source stack [0, 2] becomes [0, 1]: location 0 equals the zero entry just added, location
  // 1 is skipped because no stack names it, and location 2 is appended at 1.
  ASSERT_EQ(st.LocationIndices().Len(), 2);
  EXPECT_TRUE(d.LocationTable().At(st.LocationIndices().At(0)).Equal(d.LocationTable().At(0)));
  EXPECT_EQ(d.LocationTable().At(st.LocationIndices().At(1)).Lines().Len(), 1);
  // Nothing was added twice: each string once.
  std::vector<std::string> strings = d.StringTable().AsRaw();
  // Sorting puts equal strings side by side, so one pass over neighbours finds any repeat.
  std::sort(strings.begin(), strings.end());
  EXPECT_EQ(std::adjacent_find(strings.begin(), strings.end()), strings.end());
}

// A name position of 0 must not be looked up as a string, or the merge would add or match a text
// for a function that has no name. The source table is rewritten even for entries nothing refers
// to, while the destination's function table gains only entries that something names.
TEST(MergeTo, FunctionWithoutNameAddsNoString) {
  Profiles src = NewProfiles();
  ProfilesDictionary d = src.Dictionary();
  // "file.go" is at 2 here but lands at 1 in the destination, so the check on the filename
  // position below can tell a rewritten entry from an untouched one.
  d.StringTable().Append("", "unused", "file.go");
  d.FunctionTable().AppendEmpty();
  d.FunctionTable().AppendEmpty().SetFilenameStrindex(2);
  Profiles dest = NewProfiles();
  dest.Dictionary().StringTable().Append("");
  ASSERT_OK(src.MergeTo(dest));
  // The functions themselves are rewritten (their filename added); nothing names "unused".
  EXPECT_EQ(dest.Dictionary().StringTable().AsRaw(), (std::vector<std::string>{"", "file.go"}));
  EXPECT_EQ(d.FunctionTable().At(1).NameStrindex(), 0);
  EXPECT_EQ(d.FunctionTable().At(1).FilenameStrindex(), 1);
  // An entry that nothing names is not itself added.
  EXPECT_EQ(dest.Dictionary().FunctionTable().Len(), 0);
}

// Both handles share one tree, so MergeTo returns before the walk. Going on would re-index the
// dictionary into itself and mark the tree read-only, and the last check rules that out.
TEST(MergeTo, IntoItself) {
  Profiles pd = SmallTree();
  std::string before = Proto(*pd.orig());
  Profiles same = pd;
  ASSERT_OK(pd.MergeTo(same));
  EXPECT_EQ(Proto(*pd.orig()), before);
  EXPECT_FALSE(pd.IsReadOnly());
}

// MergeTo asserts that both sides are mutable before it compares or walks them, so a read-only
// tree on either side ends the process. EXPECT_DEATH runs each statement in a child process, which
// lets the same tree serve for both checks.
TEST(MergeTo, ReadOnlySides) {
  Profiles ro = SmallTree();
  ro.MarkReadOnly();
  EXPECT_DEATH((void)ro.MergeTo(NewProfiles()), "invalid access to shared data");
  EXPECT_DEATH((void)NewProfiles().MergeTo(ro), "invalid access to shared data");
}

// Each case breaks one position in an otherwise valid tree and expects the exact error text,
// including the path of prefixes added on the way up. The checking walk reports the error before
// the rewriting walk starts, so neither tree may differ afterwards, even when valid entries come
// before the broken one.
TEST(MergeTo, FailureLeavesBothUnchanged) {
  struct Case {
    const char* name;
    // Works on the raw request so that a position can be set past the end of its table.
    std::function<void(pi::ExportProfilesServiceRequest&)> spoil;
    std::string want;
  };
  auto sample = [](pi::ExportProfilesServiceRequest& r) -> pi::Sample& {
    return *r.ResourceProfiles[0]->ScopeProfiles[0]->Profiles[0]->Samples[0];
  };
  // The prefix that wrapping adds for anything inside the only profile. Dictionary errors lack it,
  // because the tables are walked before the resource profiles.
  const std::string nest = "error switching dictionary for resource profile 0: error switching dictionary for "
                           "scope profile 0: error switching dictionary for profile 0: ";
  std::vector<Case> cases = {
      {"stack past the table", [&](auto& r) { sample(r).StackIndex = 9; },
       nest + "error switching dictionary for sample 0: invalid stack index 9"},
      {"link past the table", [&](auto& r) { sample(r).LinkIndex = 1; },
       nest + "error switching dictionary for sample 0: invalid link index 1"},
      {"negative sample attribute", [&](auto& r) { sample(r).AttributeIndices = {1, -1}; },
       nest + "error switching dictionary for sample 0: invalid attribute index -1"},
      {"sample type unit", [&](auto& r) { r.ResourceProfiles[0]->ScopeProfiles[0]->Profiles[0]->SampleType.UnitStrindex = 5; },
       nest + "error switching dictionary for sample type: invalid unit index 5"},
      {"period type", [&](auto& r) { r.ResourceProfiles[0]->ScopeProfiles[0]->Profiles[0]->PeriodType.TypeStrindex = 50; },
       nest + "error switching dictionary for period type: invalid type index 50"},
      {"profile attribute", [&](auto& r) { r.ResourceProfiles[0]->ScopeProfiles[0]->Profiles[0]->AttributeIndices = {2}; },
       nest + "invalid attribute index 2"},
      {"attribute key", [](auto& r) { r.Dictionary.AttributeTable[1]->KeyStrindex = 5; },
       "couldn't switch attribute 1: invalid key index 5"},
      {"attribute unit", [](auto& r) { r.Dictionary.AttributeTable[1]->UnitStrindex = 7; },
       "couldn't switch attribute 1: invalid unit index 7"},
      {"attribute value position",
       [](auto& r) { r.Dictionary.AttributeTable[1]->Value.Value.template emplace<8>(6); },
       "couldn't switch attribute 1: invalid value index 6"},
      {"function name", [](auto& r) { r.Dictionary.FunctionTable[1]->NameStrindex = 5; },
       "couldn't switch function 1: invalid name index 5"},
      {"function system name", [](auto& r) { r.Dictionary.FunctionTable[1]->SystemNameStrindex = 5; },
       "couldn't switch function 1: invalid system name index 5"},
      {"function filename", [](auto& r) { r.Dictionary.FunctionTable[0]->FilenameStrindex = 5; },
       "couldn't switch function 0: invalid filename index 5"},
      {"mapping filename", [](auto& r) { r.Dictionary.MappingTable[1]->FilenameStrindex = 5; },
       "couldn't switch mapping 1: invalid filename index 5"},
      {"mapping attribute", [](auto& r) { r.Dictionary.MappingTable[1]->AttributeIndices = {0, 2}; },
       "couldn't switch mapping 1: invalid attribute index 2"},
      {"location mapping", [](auto& r) { r.Dictionary.LocationTable[2]->MappingIndex = 2; },
       "couldn't switch location 2: invalid mapping index 2"},
      {"location attribute", [](auto& r) { r.Dictionary.LocationTable[1]->AttributeIndices = {3}; },
       "couldn't switch location 1: invalid attribute index 3"},
      {"line function", [](auto& r) { r.Dictionary.LocationTable[2]->Lines[0]->FunctionIndex = 2; },
       "couldn't switch location 2: couldn't switch dictionary for line 0: invalid function index 2"},
      {"stack location", [](auto& r) { r.Dictionary.StackTable[1]->LocationIndices = {0, 3}; },
       "couldn't switch stack 1: invalid location index 3"},
      {"resource attribute value position",
       [](auto& r) {
         // The new attribute has no key text and a key position of 0, which passes as no
         // reference, so the value position 40 is the first thing to fail.
         auto& kv = r.ResourceProfiles[0]->Resource.Attributes.emplace_back();
         kv.Value.Value.template emplace<8>(40);
       },
       "error switching dictionary for resource profile 0: couldn't switch resource attributes: invalid value index 40"},
      {"scope attribute key position",
       [](auto& r) { r.ResourceProfiles[0]->ScopeProfiles[0]->Scope.Attributes.emplace_back().KeyStrindex = 5; },
       "error switching dictionary for resource profile 0: error switching dictionary for scope profile 0: "
       "couldn't switch scope attributes: invalid key index 5"},
      {"negative stack location", [](auto& r) { r.Dictionary.StackTable[0]->LocationIndices = {-2}; },
       "couldn't switch stack 0: invalid location index -2"},
  };
  for (const auto& c : cases) {
    // A new source for each case, so that one broken position cannot hide the next.
    Profiles src = SmallTree();
    c.spoil(*src.orig());
    Profiles dest = testing::RandomProfiles(5);
    // Taken after the source is spoiled: the comparison is with the broken tree as it was handed
    // to MergeTo, not with a valid one.
    std::string src_before = Proto(*src.orig()), dest_before = Proto(*dest.orig());
    Error e = src.MergeTo(dest);
    EXPECT_EQ(e.Message(), c.want) << c.name;
    EXPECT_EQ(Proto(*src.orig()), src_before) << c.name;
    EXPECT_EQ(Proto(*dest.orig()), dest_before) << c.name;
    // MergeTo marks the source read-only as its last step, so a failed merge leaves it mutable and
    // the caller can correct it and try again.
    EXPECT_FALSE(src.IsReadOnly()) << c.name;
  }
}

// Calls SwitchDictionary directly to pass a small limit. The room check needs the destination's
// strings plus all source strings plus one to fit: with n strings there, n + 5 + 1 exceeds n + 2.
// It counts source strings the destination already has too, and it runs between the two walks, so
// the failure comes before any change.
TEST(MergeTo, TableLimitIsCheckedFirst) {
  Profiles src = SmallTree();
  Profiles dest = testing::RandomProfiles(9);
  std::string src_before = Proto(*src.orig()), dest_before = Proto(*dest.orig());
  Error e = detail::SwitchDictionary(*src.orig(), dest.orig()->Dictionary, dest.state(),
                                     static_cast<int64_t>(dest.orig()->Dictionary.StringTable.size()) + 2);
  // Strings are the first table checked for room, so their error is the one returned even if other
  // tables would not fit either.
  EXPECT_TRUE(errors::Is(e, ErrTooManyStringTableEntries())) << e.Message();
  EXPECT_EQ(Proto(*src.orig()), src_before);
  EXPECT_EQ(Proto(*dest.orig()), dest_before);
}

// Positions that came from the wire are not checked by the decoder, so they reach the accessors
// and the merge as they were sent. Both must answer with an error the caller can handle, since an
// abort would let one bad request end the process.
TEST(MergeTo, PeerIndicesGiveErrorsNotAborts) {
  // A decoded request whose sample names stack 99 and attribute 7 of tables that do not have them.
  pi::ExportProfilesServiceRequest bad;
  auto* s = bad.ResourceProfiles.emplace_back(pi::NewResourceProfiles())
                ->ScopeProfiles.emplace_back(pi::NewScopeProfiles())
                ->Profiles.emplace_back(pi::NewProfile())
                ->Samples.emplace_back(pi::NewSample())
                .get();
  // The dictionary stays empty, so any positive position is out of range.
  s->StackIndex = 99;
  s->AttributeIndices = {7};
  // This attribute has no key text, so its key position is what names the key and gets checked.
  bad.ResourceProfiles[0]->Resource.Attributes.emplace_back().KeyStrindex = 1000;
  // A single reference of 0 or less counts as naming nothing, so -5 alone would raise no error;
  // the key position 1000 is the one reported.
  bad.ResourceProfiles[0]->Resource.Attributes.back().Value.Value.emplace<8>(-5);
  auto decoded = ProtoUnmarshaler().UnmarshalProfiles(Proto(bad));
  ASSERT_OK(decoded);
  Sample ds = decoded->ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().At(0);
  auto m = FromAttributeIndices(decoded->Dictionary().AttributeTable(), ds, decoded->Dictionary());
  EXPECT_EQ(m.error().Message(), "attribute index 7 out of bounds [0, 0)");
  Profiles dest = NewProfiles();
  Error e = decoded->MergeTo(dest);
  EXPECT_EQ(e.Message(),
            "error switching dictionary for resource profile 0: couldn't switch resource attributes: invalid key index 1000");
  // Resource attributes are walked before the samples, so they hide the sample's errors until they
  // are removed. The failed merge left the tree mutable, which allows this edit and a second
  // attempt.
  decoded->orig()->ResourceProfiles[0]->Resource.Attributes.clear();
  e = decoded->MergeTo(dest);
  // A sample's attributes are checked before its stack, so attribute 7 is reported and stack 99 is
  // not reached.
  EXPECT_NE(e.Message().find("invalid attribute index 7"), std::string::npos) << e.Message();
  EXPECT_EQ(dest.ResourceProfiles().Len(), 0);
}

TEST(MergeTo, PositiveReferencesStayPositive) {
  // A destination whose position 0 holds a real function (no zero entry) and a source naming an
  // equal function at position 1: the merged line must not end up naming "no function".
  Profiles dest = NewProfiles();
  // Position 0 holds a real text here instead of the empty string. The search for single
  // references starts at 1, so the source's "f" is appended at 1 even though an equal text exists
  // at 0.
  dest.Dictionary().StringTable().Append("f");
  dest.Dictionary().FunctionTable().AppendEmpty().SetStartLine(5);
  Profiles src = NewProfiles();
  src.Dictionary().StringTable().Append("", "f");
  src.Dictionary().FunctionTable().AppendEmpty();
  // Equal to the destination's function 0. Matching that one would turn the line's reference into
  // 0, so a second copy is appended at 1.
  src.Dictionary().FunctionTable().AppendEmpty().SetStartLine(5);
  Location loc = src.Dictionary().LocationTable().AppendEmpty();
  loc.Lines().AppendEmpty().SetFunctionIndex(1);
  // Position 0 is a real location with a line. The destination's location table is empty and first
  // gets a zero entry, so this location becomes 1 and the stack's element changes from 0 to 1.
  src.Dictionary().StackTable().AppendEmpty().LocationIndices().Append(0);
  Profile p = src.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  p.SampleType().SetTypeStrindex(1);
  ASSERT_OK(src.MergeTo(dest));
  ProfilesDictionary d = dest.Dictionary();
  // The handle was taken before the merge and now shows the profile with its destination
  // positions.
  EXPECT_GT(p.SampleType().TypeStrindex(), 0);
  EXPECT_EQ(d.StringTable().At(p.SampleType().TypeStrindex()), "f");
  // No sample names this stack, so it is not copied to the destination. Its source entry was
  // rewritten in place, though, and so gives the location's destination position.
  Location merged = d.LocationTable().At(src.Dictionary().StackTable().At(0).LocationIndices().At(0));
  ASSERT_EQ(merged.Lines().Len(), 1);
  EXPECT_GT(merged.Lines().At(0).FunctionIndex(), 0);
  EXPECT_EQ(d.FunctionTable().At(merged.Lines().At(0).FunctionIndex()).StartLine(), 5);
}

TEST(MergeTo, ResourceAttributeReferencesAreReindexed) {
  // Resource and scope attributes as decoded from the wire, still given as positions.
  Profiles src = NewProfiles();
  src.Dictionary().StringTable().Append("", "host.name", "a", "lib");
  // Uses the raw attribute list, because the test has to set key and value positions without
  // resolving them to texts.
  auto& res = src.ResourceProfiles().AppendEmpty().orig()->Resource.Attributes;
  res.emplace_back().KeyStrindex = 1;
  res.back().Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(2);
  res.emplace_back().Key = "plain";
  res.back().KeyStrindex = 3;  // a key text is authoritative: its position is left alone
  auto* list = new pi::KeyValueList();
  // Nested in a list value, so it is reached only if the walk descends into values. It has no key
  // text, so its position 3 must be re-indexed, unlike the 3 on the outer attribute.
  list->Values.emplace_back().KeyStrindex = 3;
  res.back().Value.Value.emplace<pi::AnyValue::kValueKvlistValue>(list);
  Profiles dest = NewProfiles();
  // "a" is already present at 2, while "host.name" and "lib" are missing and get appended at 3 and
  // 4.
  dest.Dictionary().StringTable().Append("", "x", "a");
  ASSERT_OK(src.MergeTo(dest));
  const auto& got = dest.orig()->ResourceProfiles[0]->Resource.Attributes;
  const auto& strings = dest.orig()->Dictionary.StringTable;
  EXPECT_EQ(strings[static_cast<size_t>(got[0].KeyStrindex)], "host.name");
  // "a" happens to be at 2 in both tables, so the position stays the same.
  EXPECT_EQ(got[0].Value.GetStringValueStrindex(), 2);
  // Had this position been treated as a reference, it would have followed "lib" to 4.
  EXPECT_EQ(got[1].KeyStrindex, 3);
  EXPECT_EQ(strings[static_cast<size_t>(got[1].Value.GetKvlistValue()->Values[0].KeyStrindex)], "lib");
  // Encoding and decoding again gives the texts back.
  auto back = ProtoUnmarshaler().UnmarshalProfiles(*ProtoMarshaler().MarshalProfiles(dest));
  ASSERT_OK(back);
  auto attrs = back->ResourceProfiles().At(0).Resource().Attributes();
  EXPECT_EQ(attrs.Get("host.name").first.Str(), "a");
  EXPECT_TRUE(attrs.Get("plain").second);
}

// An attribute's string value can itself be a string position and must be re-indexed like its key.
// The destination holds the same two texts in other places, so the key goes from 1 to 3 and the
// value from 2 to 1 with no string added.
TEST(MergeTo, StringValuePositionsAreReindexed) {
  Profiles src = NewProfiles();
  src.Dictionary().StringTable().Append("", "k", "v");
  KeyValueAndUnit a = src.Dictionary().AttributeTable().AppendEmpty();
  a.SetKeyStrindex(1);
  a.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(2);
  Profile p = src.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  // The profile refers to attribute 0, which is a real entry in a list. The empty destination
  // table gets a zero entry first, so the reference becomes 1.
  p.AttributeIndices().Append(0);
  Profiles dest = NewProfiles();
  dest.Dictionary().StringTable().Append("", "v", "x", "k");
  ASSERT_OK(src.MergeTo(dest));
  KeyValueAndUnit merged = dest.Dictionary().AttributeTable().At(p.AttributeIndices().At(0));
  EXPECT_EQ(merged.KeyStrindex(), 3);
  EXPECT_EQ(merged.orig()->Value.GetStringValueStrindex(), 1);
  // Resolves the positions back to texts through the destination dictionary, which fails to give
  // "v" if the key or the value still held its source position.
  auto m = FromAttributeIndices(dest.Dictionary().AttributeTable(), p, dest.Dictionary());
  ASSERT_OK(m);
  EXPECT_EQ(m->Get("k").first.Str(), "v");
}

// Entries that a merge appended to a table duplicate no entry before them (from position `from`).
template <typename R>
void ExpectNoNewDuplicates(const std::vector<std::unique_ptr<R>>& t, size_t old_size, size_t from, const char* what) {
  // Only appended entries are tested against those before them, since the destination may have
  // held duplicates of its own before the merge. Entry 0 is left out when the search starts at 1:
  // with an old size of 0 and a start of 1, the first entry tested is 1.
  for (size_t i = std::max(old_size, from); i < t.size(); ++i) {
    // Compares pairs with Equal and not by hash, so two equal entries that hashed differently
    // during the merge would show up here.
    for (size_t j = from; j < i; ++j) EXPECT_FALSE(detail::Equal(*t[j], *t[i])) << what << " " << j << " " << i;
  }
}

// A snapshot of the table lengths, to be taken before the merge; afterwards it tells which entries
// are new.
struct TableSizes {
  size_t strings, attrs, fns, maps, locs, links, stacks;
  explicit TableSizes(const pi::ProfilesDictionary& d)
      : strings(d.StringTable.size()), attrs(d.AttributeTable.size()), fns(d.FunctionTable.size()),
        maps(d.MappingTable.size()), locs(d.LocationTable.size()), links(d.LinkTable.size()),
        stacks(d.StackTable.size()) {}
};

// The start positions must match those the merge searches from: 0 for attributes and locations,
// which are referred to from lists, and 1 for the tables reached through single references. With 0
// everywhere, a valid second copy of an entry at position 0 would count as a duplicate.
void ExpectAddedOnlyWhenMissing(const pi::ProfilesDictionary& d, const TableSizes& old) {
  for (size_t i = std::max<size_t>(old.strings, 1); i < d.StringTable.size(); ++i) {
    for (size_t j = 1; j < i; ++j) EXPECT_NE(d.StringTable[j], d.StringTable[i]) << j << " " << i;
  }
  ExpectNoNewDuplicates(d.AttributeTable, old.attrs, 0, "attribute");
  ExpectNoNewDuplicates(d.LocationTable, old.locs, 0, "location");
  ExpectNoNewDuplicates(d.FunctionTable, old.fns, 1, "function");
  ExpectNoNewDuplicates(d.MappingTable, old.maps, 1, "mapping");
  ExpectNoNewDuplicates(d.LinkTable, old.links, 1, "link");
  ExpectNoNewDuplicates(d.StackTable, old.stacks, 1, "stack");
}

// The semantic property: after B.MergeTo(A), the samples of A flatten to A's samples followed by
// B's, every position of A lies in its table, entries were added only where no equal one was
// there, and B is read-only and empty.
TEST(MergeTo, SemanticProperty) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    testing::RandomOptions oa, ob;
    // The two options are switched off on different cycles, so the seeds cover trees with and
    // without zero_entries on each side, and on neither side at multiples of 12.
    oa.zero_entries = seed % 3 != 0;
    ob.zero_entries = seed % 4 != 0;
    ob.plain_resource_attributes = seed % 2 == 0;
    // Every seventh seed merges into an empty root. The seeds 2n and 2n + 1 keep the two random
    // trees from sharing a seed.
    Profiles a = seed % 7 == 0 ? NewProfiles() : testing::RandomProfiles(seed * 2, oa);
    Profiles b = testing::RandomProfiles(seed * 2 + 1, ob);
    // Both trees are flattened before the merge, as b is rewritten and emptied by it. Its samples
    // belong after a's because its resource profiles are appended.
    std::vector<std::string> want = Flatten(a);
    std::vector<std::string> fb = Flatten(b);
    want.insert(want.end(), fb.begin(), fb.end());
    int64_t profiles = a.ProfileCount() + b.ProfileCount();
    TableSizes old(a.orig()->Dictionary);
    Error e = b.MergeTo(a);
    ASSERT_OK(e) << "seed " << seed << ": " << e.Message();
    std::vector<std::string> got = Flatten(a);
    // Must hold before the loop below, which reads both lists by the same position.
    ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "seed " << seed << " sample " << i;
    testing::ExpectIndicesInRange(a);
    ExpectAddedOnlyWhenMissing(a.orig()->Dictionary, old);
    EXPECT_EQ(a.ProfileCount(), profiles);
    EXPECT_TRUE(b.IsReadOnly());
    EXPECT_EQ(b.ResourceProfiles().Len(), 0);
    // Failed EXPECT checks, including those inside the helpers, do not stop the loop, so this ends
    // the test at the first bad seed and names it. The leading colons pick GoogleTest's namespace
    // over the project's own testing namespace.
    if (::testing::Test::HasFailure()) FAIL() << "seed " << seed;
  }
}

TEST(MergeTo, EqualEntriesAreNotAddedAgain) {
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    Profiles a = testing::RandomProfiles(seed);
    Profiles b = NewProfiles();
    // A separate tree with the same content, so the merge does not return early as it does for a
    // shared one. Each string b refers to is already in a, at the same position or an earlier one.
    a.CopyTo(b);
    size_t strings = a.orig()->Dictionary.StringTable.size();
    ASSERT_OK(b.MergeTo(a));
    EXPECT_EQ(a.orig()->Dictionary.StringTable.size(), strings) << seed;
  }
}

}  // namespace
}  // namespace kes::pprofile

// Entry equality, the find-or-append functions and FromAttributeIndices.
#include "core/pdata/pprofile/dictionary.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pdata/pprofile/dictionary_internal.h"
#include "core/pdata/pprofile/profiles.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pprofile {
namespace {

namespace pi = pdata::internal;

// Each case builds its entries through the helpers below, which append to the tables of one shared
// dictionary. The tables only grow; no case depends on the position at which its entries land.
TEST(Equal, Entries) {
  Profiles pd = NewProfiles();
  ProfilesDictionary d = pd.Dictionary();
  // The comparison is kept as a function so that it runs in the loop at the end, where a failure
  // is reported under the name of its case.
  struct Case {
    const char* name;
    bool want;
    std::function<bool()> equal;
  };
  // The first view stays usable while the second entry is appended: the table holds pointers to
  // records, so growing it moves the pointers and not the records.
  auto fn = [&](int32_t name, int64_t start) {
    Function f = d.FunctionTable().AppendEmpty();
    f.SetNameStrindex(name);
    f.SetStartLine(start);
    return f;
  };
  // Leaves the value empty; the cases that compare values fill it in themselves.
  auto kv = [&](int32_t key, int32_t unit) {
    KeyValueAndUnit a = d.AttributeTable().AppendEmpty();
    a.SetKeyStrindex(key);
    a.SetUnitStrindex(unit);
    return a;
  };
  // Lines are told apart by line number alone; their other fields keep their defaults.
  auto loc = [&](int32_t mapping, std::vector<int32_t> attrs, std::vector<int64_t> lines) {
    Location l = d.LocationTable().AppendEmpty();
    l.SetMappingIndex(mapping);
    for (int32_t a : attrs) l.AttributeIndices().Append(a);
    for (int64_t n : lines) l.Lines().AppendEmpty().SetLineNumber(n);
    return l;
  };
  auto stack = [&](std::vector<int32_t> locs) {
    Stack s = d.StackTable().AppendEmpty();
    for (int32_t l : locs) s.LocationIndices().Append(l);
    return s;
  };
  auto mapping = [&](uint64_t start, std::vector<int32_t> attrs) {
    Mapping m = d.MappingTable().AppendEmpty();
    m.SetMemoryStart(start);
    for (int32_t a : attrs) m.AttributeIndices().Append(a);
    return m;
  };
  std::vector<Case> cases = {
      {"same function", true, [&] { return fn(1, 2).Equal(fn(1, 2)); }},
      {"function start line", false, [&] { return fn(1, 2).Equal(fn(1, 3)); }},
      {"function name position", false, [&] { return fn(1, 2).Equal(fn(2, 2)); }},
      {"attribute values", true,
       [&] {
         auto a = kv(1, 2), b = kv(1, 2);
         a.Value().SetInt(5);
         b.Value().SetInt(5);
         return a.Equal(b);
       }},
      {"attribute value differs", false,
       [&] {
         // The number 5 and the text "5" differ because the kind of value counts, not only how it
         // would print.
         auto a = kv(1, 2), b = kv(1, 2);
         a.Value().SetInt(5);
         b.Value().SetStr("5");
         return a.Equal(b);
       }},
      {"attribute unit", false, [&] { return kv(1, 2).Equal(kv(1, 3)); }},
      // Values given as string positions compare by position.
      {"string positions equal", true,
       [&] {
         auto a = kv(1, 0), b = kv(1, 0);
         // Written straight into the record's variant, so that the value holds the position 4
         // itself and not a text.
         a.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(4);
         b.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(4);
         return a.Equal(b);
       }},
      {"string positions differ", false,
       [&] {
         auto a = kv(1, 0), b = kv(1, 0);
         a.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(4);
         b.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(5);
         return a.Equal(b);
       }},
      {"string position against empty", false,
       [&] {
         // Only one side holds a position, which settles the comparison before any value is read.
         auto a = kv(1, 0), b = kv(1, 0);
         a.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(4);
         return a.Equal(b);
       }},
      {"same location", true, [&] { return loc(1, {0, 2}, {3, 4}).Equal(loc(1, {0, 2}, {3, 4})); }},
      {"location attribute order", false, [&] { return loc(1, {0, 2}, {}).Equal(loc(1, {2, 0}, {})); }},
      {"location lines", false, [&] { return loc(1, {}, {3, 4}).Equal(loc(1, {}, {3})); }},
      {"location mapping", false, [&] { return loc(1, {}, {}).Equal(loc(2, {}, {})); }},
      {"line slices", true, [&] { return loc(0, {}, {7, 8}).Lines().Equal(loc(5, {1}, {7, 8}).Lines()); }},
      {"stacks", true, [&] { return stack({0, 1}).Equal(stack({0, 1})); }},
      {"stack order", false, [&] { return stack({0, 1}).Equal(stack({1, 0})); }},
      {"mappings", true, [&] { return mapping(4096, {1}).Equal(mapping(4096, {1})); }},
      {"mapping attributes", false, [&] { return mapping(4096, {1}).Equal(mapping(4096, {})); }},
      {"links", true, [&] { return d.LinkTable().AppendEmpty().Equal(d.LinkTable().AppendEmpty()); }},
      {"link span", false,
       [&] {
         // One non-zero byte in the span id is enough to differ from the link appended below,
         // whose ids are all zero.
         Link a = d.LinkTable().AppendEmpty();
         pcommon::SpanID s;
         s.bytes[7] = 1;
         a.SetSpanID(s);
         return a.Equal(d.LinkTable().AppendEmpty());
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.equal(), c.want) << c.name;
  // Read-only data compares like any other.
  Function f = fn(9, 9);
  pd.MarkReadOnly();
  EXPECT_TRUE(f.Equal(f));
}

// Follows one table through its growth, so the expected positions depend on the order of the
// calls.
TEST(SetFunctions, StringTable) {
  Profiles pd = NewProfiles();
  pcommon::StringSlice st = pd.Dictionary().StringTable();
  // An empty table first gets the empty text at position 0.
  EXPECT_EQ(*SetString(st, "cpu"), 1);
  EXPECT_EQ(st.AsRaw(), (std::vector<std::string>{"", "cpu"}));
  EXPECT_EQ(*SetString(st, "cpu"), 1);
  EXPECT_EQ(*SetString(st, "wall"), 2);
  // The zero entry is found by the ordinary search, like any other text, and nothing is appended.
  EXPECT_EQ(*SetString(st, ""), 0);
  EXPECT_EQ(st.Len(), 3);
  // Append does not look for duplicates, so the table now reads "", "cpu", "wall", "cpu" and the
  // search has two candidates, at 1 and 3.
  st.Append("cpu");
  EXPECT_EQ(*SetString(st, "cpu"), 1);  // the first of equal entries

  pd.MarkReadOnly();
  EXPECT_EQ(*SetString(st, "wall"), 2);  // finding in a read-only table works
  // The death check runs the call in a child process, so the test itself goes on afterwards.
  EXPECT_DEATH((void)SetString(st, "new"), "invalid access to shared data");

  // With no entries at all, even the empty text cannot be found: the zero entry has to be written
  // before the search starts, and that write is refused.
  Profiles empty = NewProfiles();
  empty.MarkReadOnly();
  EXPECT_DEATH((void)SetString(empty.Dictionary().StringTable(), ""), "invalid access to shared data");
}

// The entries come from a second tree, or stand alone, to show that they are copied into the table
// and that their own tree plays no part in the search.
TEST(SetFunctions, RecordTables) {
  Profiles pd = NewProfiles();
  ProfilesDictionary d = pd.Dictionary();
  Profiles other = NewProfiles();
  Function f = other.Dictionary().FunctionTable().AppendEmpty();
  // Positions 3 and 4 are just numbers here: SetFunction compares and copies them without looking
  // anything up, so no such strings need to exist.
  f.SetNameStrindex(3);
  f.SetFilenameStrindex(4);

  // Empty table: zero entry at 0, then the copy at 1.
  EXPECT_EQ(*SetFunction(d.FunctionTable(), f), 1);
  ASSERT_EQ(d.FunctionTable().Len(), 2);
  EXPECT_EQ(d.FunctionTable().At(0).NameStrindex(), 0);
  EXPECT_TRUE(d.FunctionTable().At(1).Equal(f));
  // The stored record is equal to the source but is a different object.
  EXPECT_NE(d.FunctionTable().At(1).orig(), f.orig());
  EXPECT_EQ(*SetFunction(d.FunctionTable(), f), 1);
  // The zero entry is found at 0.
  EXPECT_EQ(*SetFunction(d.FunctionTable(), other.Dictionary().FunctionTable().AppendEmpty()), 0);

  // A location owns its lines, so this also shows that the copy reaches nested records and keeps
  // their content.
  Location loc = other.Dictionary().LocationTable().AppendEmpty();
  loc.SetMappingIndex(2);
  loc.Lines().AppendEmpty().SetLineNumber(5);
  EXPECT_EQ(*SetLocation(d.LocationTable(), loc), 1);
  EXPECT_TRUE(d.LocationTable().At(1).Equal(loc));
  EXPECT_EQ(d.LocationTable().At(1).Lines().At(0).LineNumber(), 5);

  // Each entry from here on has some field set. One left at its defaults would equal the zero
  // entry and be found at 0 instead of being added at 1.
  Mapping m = other.Dictionary().MappingTable().AppendEmpty();
  m.SetFileOffset(7);
  EXPECT_EQ(*SetMapping(d.MappingTable(), m), 1);
  Link l = other.Dictionary().LinkTable().AppendEmpty();
  pcommon::TraceID t;
  t.bytes[0] = 1;
  l.SetTraceID(t);
  EXPECT_EQ(*SetLink(d.LinkTable(), l), 1);
  Stack s = other.Dictionary().StackTable().AppendEmpty();
  s.LocationIndices().Append(1, 2);
  EXPECT_EQ(*SetStack(d.StackTable(), s), 1);
  // The second call finds the copy made by the first, by comparing the location lists.
  EXPECT_EQ(*SetStack(d.StackTable(), s), 1);

  auto attr = NewKeyValueAndUnit();
  attr.SetKeyStrindex(1);
  attr.Value().SetStr("v");
  EXPECT_EQ(*SetAttribute(d.AttributeTable(), attr), 1);
  EXPECT_EQ(d.AttributeTable().At(1).Value().Str(), "v");
  // Changing the source after the first call leaves the stored "v" alone, so "w" is a new entry.
  // The table ends with the zero entry, "v" and "w".
  attr.Value().SetStr("w");
  EXPECT_EQ(*SetAttribute(d.AttributeTable(), attr), 2);
  EXPECT_EQ(d.AttributeTable().Len(), 3);

  pd.MarkReadOnly();
  EXPECT_EQ(*SetStack(d.StackTable(), s), 1);
  // The source stack belongs to the other tree and can still be changed. As 1, 2, 3 it no longer
  // matches the stored 1, 2, so the call has to append and is stopped.
  s.LocationIndices().Append(3);
  EXPECT_DEATH((void)SetStack(d.StackTable(), s), "invalid access to shared data");
}

// Calls the detail functions directly because they take the limit as an argument; reaching
// kMaxTableEntries through the public functions would need over two billion entries.
TEST(SetFunctions, TableLimit) {
  pi::State state;
  std::vector<std::string> strings = {"", "a"};
  // Two entries against a limit of 2: "b" is not found, and the size check refuses it before the
  // state is consulted.
  auto r = detail::FindOrAppendString(strings, &state, "b", 0, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrTooManyStringTableEntries());
  EXPECT_EQ(r.error().Message(), "too many entries in StringTable");
  EXPECT_EQ(*detail::FindOrAppendString(strings, &state, "a", 0, 2), 1);  // found: no limit
  EXPECT_EQ(strings.size(), 2u);

  struct Case {
    const char* want;
    std::function<Error()> run;
  };
  // Starts the table with a zero record, which brings it to the limit of 1 and skips the branch
  // for empty tables. The entry must differ from that record, or it would be found at 0 and there
  // would be no error.
  auto full = [](auto& table, const auto& entry) {
    pi::State st;
    using R = std::remove_cvref_t<decltype(entry)>;
    table.emplace_back(pi::RecordOps<R>::New());
    return detail::FindOrAppend(table, &st, entry, 0, 1).error();
  };
  std::vector<std::unique_ptr<pi::KeyValueAndUnit>> attrs;
  std::vector<std::unique_ptr<pi::Function>> fns;
  std::vector<std::unique_ptr<pi::Link>> links;
  std::vector<std::unique_ptr<pi::Location>> locs;
  std::vector<std::unique_ptr<pi::Mapping>> maps;
  std::vector<std::unique_ptr<pi::Stack>> stacks;
  // One non-zero field in each entry keeps it from matching the zero record placed by full.
  pi::KeyValueAndUnit a;
  a.KeyStrindex = 1;
  pi::Function f;
  f.StartLine = 1;
  pi::Link l;
  l.SpanId.bytes[0] = 1;
  pi::Location lo;
  lo.Address = 1;
  pi::Mapping m;
  m.FileOffset = 1;
  pi::Stack s;
  s.LocationIndices = {1};
  // The message names the table, so each case also checks that the record type leads to its own
  // limit error.
  std::vector<Case> cases = {
      {"too many entries in AttributeTable", [&] { return full(attrs, a); }},
      {"too many entries in FunctionTable", [&] { return full(fns, f); }},
      {"too many entries in LinkTable", [&] { return full(links, l); }},
      {"too many entries in LocationTable", [&] { return full(locs, lo); }},
      {"too many entries in MappingTable", [&] { return full(maps, m); }},
      {"too many entries in StackTable", [&] { return full(stacks, s); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run().Message(), c.want);
}

// The dictionary holds good and bad attributes side by side. Only the positions a record lists are
// checked, so the bad ones at 4 and 5 do no harm until a case asks for them.
TEST(FromAttributeIndices, BuildsAMap) {
  Profiles pd = NewProfiles();
  ProfilesDictionary d = pd.Dictionary();
  // Gives positions 0 to 4, so key 1 is "host", key 3 is "name" and text 4 is "v".
  d.StringTable().Append("", "host", "unit", "name", "v");
  // The unit is set on each attribute, yet it does not show up in the result: the map is built
  // from keys and values alone.
  auto add = [&](int32_t key) {
    KeyValueAndUnit a = d.AttributeTable().AppendEmpty();
    a.SetKeyStrindex(key);
    a.SetUnitStrindex(2);
    return a;
  };
  add(1).Value().SetStr("h1");                     // 0
  add(3).Value().SetInt(7);                        // 1
  add(1).Value().SetStr("h2");                     // 2
  // Alternative 8 of the variant has to be the one that FromAttributeIndices tests for as
  // kValueStringValueStrindex; changing the order of the alternatives would break these two lines.
  add(3).orig()->Value.Value.emplace<8>(4);        // 3: the name given as a string position
  add(9);                                          // 4: key past the string table
  add(3).orig()->Value.Value.emplace<8>(40);       // 5: value past the string table

  Sample s = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
  // Attributes 0 and 2 share the key "host", so three positions give two map entries.
  s.AttributeIndices().Append(0, 1, 2);
  auto r = FromAttributeIndices(d.AttributeTable(), s, d);
  ASSERT_OK(r);
  pcommon::OwnedMap& m = *r;
  ASSERT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Get("host").first.Str(), "h2");  // the later value in the earlier place
  EXPECT_EQ(m.Get("name").first.Int(), 7);
  m.PutStr("host", "changed");  // shares nothing with the dictionary
  EXPECT_EQ(d.AttributeTable().At(0).Value().Str(), "h1");

  struct Case {
    std::vector<int32_t> indices;
    int64_t want_len;  // on success
    std::string want_err;
  };
  // In the failing lists of two, the first position is valid, so the error comes after the map has
  // begun to fill. Position 6 is the first one past the six attributes. Attribute 5 has a good
  // key, so it gets as far as the check of its value.
  for (const auto& c : std::vector<Case>{
           {{3}, 1, ""},
           {{0, 6}, 0, "attribute index 6 out of bounds [0, 6)"},
           {{-1}, 0, "attribute index -1 out of bounds [0, 6)"},
           {{1, 4}, 0, "key string index 9 out of bounds [0, 5)"},
           {{5}, 0, "value string index 40 out of bounds [0, 5)"},
       }) {
    // A Mapping this time, where the first part used a Sample: both reach the same function
    // through the template on AttributeIndices.
    Mapping mp = d.MappingTable().AppendEmpty();
    for (int32_t i : c.indices) mp.AttributeIndices().Append(i);
    auto got = FromAttributeIndices(d.AttributeTable(), mp, d);
    // Also covers the case that succeeds, whose error is expected to have an empty message.
    EXPECT_EQ(got.error().Message(), c.want_err);
    if (got.ok()) EXPECT_EQ(got->Len(), c.want_len);
  }
  // Calls the overload for plain position lists, with no record involved. The slice is only read,
  // so it gets no state. Attribute 3 has key 3 and text position 4, which gives "name" the value
  // "v".
  std::vector<int32_t> idx{3};
  auto resolved = FromAttributeIndices(d.AttributeTable(), pcommon::Int32Slice(&idx, nullptr), d);
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->Get("name").first.Str(), "v");
}

}  // namespace
}  // namespace kes::pprofile

/*
 * Checks reads and writes of profile attributes, which a profile stores only as positions into a
 * dictionary shared by several profiles. Each test starts from the fixture's small dictionary,
 * drives the code through keyed or whole-map calls, and then compares one printed line holding
 * both tables and both position lists. That line shows side effects as well as results: entries
 * reused or added, positions replaced, and nothing touched after a failure. Expected positions
 * count on from the three entries the fixture creates, so the first added attribute lands at
 * position 3.
 */
#include "collection/pkg/ktl/contexts/internal/ctxprofilecommon/attributes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/pdata/internal/records.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ctxprofilecommon {
namespace {

namespace pi = pdata::internal;
using ktl::Value;

// A key carries either a text or an integer, and the other slot stays empty. The two helpers
// therefore build string and list indexing in turn.
ktl::dyn::KeyPtr Key(std::string s) { return std::make_shared<ktl::dyn::BaseKey>(std::move(s), std::nullopt, nullptr); }
ktl::dyn::KeyPtr Index(int64_t i) { return std::make_shared<ktl::dyn::BaseKey>(std::nullopt, i, nullptr); }

// One dictionary and two profiles of its container.
class AttributesTest : public ::testing::Test {
 protected:
  // strings: "" k v j ; attributes: 0 the zero entry, 1 k=v, 2 j=7 ; the first profile holds [1].
  void SetUp() override {
    // The order fixes the string positions used below: "" is 0, k is 1, v is 2 and j is 3.
    // AddAttribute takes these positions, not texts.
    for (const char* s : {"", "k", "v", "j"}) dict_.StringTable().Append(std::string(s));
    AddAttribute(0, Value());
    AddAttribute(1, Value::Str("v"));
    AddAttribute(3, Value::Int(7));
    p1_.AttributeIndices().Append(1);
  }

  // Appends an entry without looking for an equal one and without checking the key position. Tests
  // rely on this to plant a key outside the string table.
  void AddAttribute(int32_t key, const Value& v) {
    pprofile::KeyValueAndUnit kv = dict_.AttributeTable().AppendEmpty();
    kv.SetKeyStrindex(key);
    ASSERT_OK(ktlcommon::CopyValueTo(v, kv.Value()));
  }

  pprofile::ProfilesDictionary dict() const { return dict_.view(); }

  // Writing through a const profile works because AttributeIndices() gives a handle onto the
  // profile's own list. The error is returned instead of asserted, so that failure tests can
  // compare its message.
  Error Write(const pprofile::Profile& p, ktl::KeyList keys, const Value& v) {
    return WriteAttribute(Context(), nullptr, dict(), p.AttributeIndices(), keys, v);
  }
  Result<Value> Read(const pprofile::Profile& p, ktl::KeyList keys) {
    return ReadAttribute(Context(), nullptr, dict(), p.AttributeIndices(), keys);
  }

  // The dictionary and the profile's positions in one line:
  //   strings=[,k,v,j] attrs=[=,k=v,j=7] p1=[1] p2=[]
  std::string State() const {
    std::string out = "strings=[";
    const auto strings = dict_.StringTable();
    for (int64_t i = 0; i < strings.Len(); ++i) out += (i ? "," : "") + std::string(strings.At(i));
    out += "] attrs=[";
    const auto attrs = dict_.AttributeTable();
    for (int64_t i = 0; i < attrs.Len(); ++i) {
      const auto kv = attrs.At(i);
      const int32_t key = kv.KeyStrindex();
      // A key position outside the string table prints as its number, so a planted key 9 with the
      // text bad shows as "#9=bad". State() thus stays usable on the broken dictionaries that the
      // failure tests compare before and after.
      out += (i ? "," : "") + (key >= 0 && key < strings.Len() ? std::string(strings.At(key)) : "#" + std::to_string(key));
      out += "=" + kv.Value().AsString();
      // A unit is printed only when set. No expected text contains one, so a write that set a unit
      // by mistake would fail the comparison.
      if (kv.UnitStrindex() != 0) out += "/" + std::to_string(kv.UnitStrindex());
    }
    out += "] p1=" + Positions(p1_) + " p2=" + Positions(p2_);
    return out;
  }
  static std::string Positions(const pprofile::Profile& p) {
    std::string out = "[";
    const auto idx = p.AttributeIndices();
    for (int64_t i = 0; i < idx.Len(); ++i) out += (i ? "," : "") + std::to_string(idx.At(i));
    return out + "]";
  }

  pprofile::OwnedProfilesDictionary dict_ = pprofile::NewProfilesDictionary();
  pprofile::OwnedProfile p1_ = pprofile::NewProfile();
  pprofile::OwnedProfile p2_ = pprofile::NewProfile();
};

TEST_F(AttributesTest, ReadsThroughTheDictionary) {
  auto m = ReadAttributes(dict(), p2_.AttributeIndices());
  ASSERT_OK(m);
  EXPECT_EQ(m->AsPMap().Len(), 0);
  // A key that no attribute has reads as nil, not as an error.
  auto absent = Read(p2_, {Key("k")});
  ASSERT_OK(absent);
  EXPECT_TRUE(absent->IsNil());

  p2_.AttributeIndices().Append(2, 1);
  m = ReadAttributes(dict(), p2_.AttributeIndices());
  ASSERT_OK(m);
  EXPECT_EQ(ktlcommon::FormatValue(*m), "map[j:7 k:v]");
  auto j = Read(p2_, {Key("j")});
  ASSERT_OK(j);
  EXPECT_EQ(j->AsInt(), 7);
  // A further key on a scalar fails as for any map.
  EXPECT_EQ(Read(p2_, {Key("j"), Key("x")}).error().Message(), "type Int does not support string indexing");
}

// Keyed writes, one sequence per row: the dictionary and both profiles afterwards.
TEST_F(AttributesTest, KeyedWriteSequences) {
  struct Step {
    // Picks the target of the step: p2_, which starts empty, when true, and p1_, which starts as
    // [1], when false.
    bool second_profile;
    ktl::KeyList keys;
    Value value;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want;
  };
  // Superseded entries stay in the table, so positions only grow. In the replacement row, j=1
  // becomes entry 3 and is appended, giving [1,3]; then k=w becomes entry 4 and takes the slot
  // that held 1, giving [4,3]. In the second nested row, the map with x alone stays at 3 while the
  // profile moves on to the enlarged map at 4.
  const Case cases[] = {
      {"new key on an empty profile interns key and entry",
       {{true, {Key("n")}, Value::Str("x")}},
       "strings=[,k,v,j,n] attrs=[=,k=v,j=7,n=x] p1=[1] p2=[3]"},
      {"the same write twice changes nothing more",
       {{true, {Key("n")}, Value::Str("x")}, {true, {Key("n")}, Value::Str("x")}},
       "strings=[,k,v,j,n] attrs=[=,k=v,j=7,n=x] p1=[1] p2=[3]"},
      {"an existing entry is reused",
       {{true, {Key("k")}, Value::Str("v")}},
       "strings=[,k,v,j] attrs=[=,k=v,j=7] p1=[1] p2=[1]"},
      {"a new value replaces the position in place; the old entry stays",
       {{false, {Key("j")}, Value::Int(1)}, {false, {Key("k")}, Value::Str("w")}},
       "strings=[,k,v,j] attrs=[=,k=v,j=7,j=1,k=w] p1=[4,3] p2=[]"},
      {"two profiles given one attribute share its entry",
       {{false, {Key("n")}, Value::Bool(true)}, {true, {Key("n")}, Value::Bool(true)}},
       "strings=[,k,v,j,n] attrs=[=,k=v,j=7,n=true] p1=[1,3] p2=[3]"},
      {"a nested key on an absent attribute makes a map",
       {{true, {Key("m"), Key("x")}, Value::Str("y")}},
       R"(strings=[,k,v,j,m] attrs=[=,k=v,j=7,m={"x":"y"}] p1=[1] p2=[3])"},
      {"a nested key on a present map keeps its other entries",
       {{true, {Key("m"), Key("x")}, Value::Str("y")}, {true, {Key("m"), Key("z")}, Value::Int(1)}},
       R"(strings=[,k,v,j,m] attrs=[=,k=v,j=7,m={"x":"y"},m={"x":"y","z":1}] p1=[1] p2=[4])"},
      {"an integer key pads the absent attribute into a list",
       {{true, {Key("l"), Index(1)}, Value::Int(3)}},
       "strings=[,k,v,j,l] attrs=[=,k=v,j=7,l=[null,3]] p1=[1] p2=[3]"},
      {"nil empties the value",
       {{false, {Key("k")}, Value()}},
       "strings=[,k,v,j] attrs=[=,k=v,j=7,k=] p1=[3] p2=[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework prepares the fixture once per test, not once per row, so each row rebuilds it
    // by hand. Without this, entries of earlier rows would shift the expected positions or be
    // reused.
    dict_ = pprofile::NewProfilesDictionary();
    p1_ = pprofile::NewProfile();
    p2_ = pprofile::NewProfile();
    SetUp();
    for (const auto& s : c.steps) ASSERT_OK(Write(s.second_profile ? p2_ : p1_, s.keys, s.value));
    EXPECT_EQ(State(), c.want);
  }
}

TEST_F(AttributesTest, KeyedWriteIntoAnEmptyDictionaryGivesTablesTheirZeroEntries) {
  dict_ = pprofile::NewProfilesDictionary();
  // SetUp left position 1 in this profile, which would be out of bounds in the new, empty
  // attribute table.
  p1_.AttributeIndices().FromRaw({});
  ASSERT_OK(Write(p1_, {Key("k")}, Value::Str("v")));
  // Position 0 is filled with the empty string and the zero entry first, so the key k and its
  // attribute both land at 1.
  EXPECT_EQ(State(), "strings=[,k] attrs=[=,k=v] p1=[1] p2=[]");
  auto v = Read(p1_, {Key("k")});
  ASSERT_OK(v);
  EXPECT_EQ(v->AsString(), "v");
}

// A failed keyed write returns the read's message (positions outside a table, a key that does not
// resolve, a value the conversion refuses) and leaves tables and positions as they were.
TEST_F(AttributesTest, FailedKeyedWriteChangesNothing) {
  struct Case {
    const char* name;
    std::vector<int32_t> positions;  // of the first profile
    ktl::KeyList keys;
    Value value;
    const char* error;
  };
  // The table holds three entries, so 0 to 2 are the valid positions. The first row shows that
  // every position is checked: 1 is valid and n is a new key, yet the write fails on 5.
  const Case cases[] = {
      {"position past the table", {1, 5}, {Key("n")}, Value::Str("x"), "attribute index 5 out of bounds [0, 3)"},
      {"negative position", {-1}, {Key("k")}, Value::Str("x"), "attribute index -1 out of bounds [0, 3)"},
      {"position of the table's length", {3}, {Key("k")}, Value::Str("x"), "attribute index 3 out of bounds [0, 3)"},
      {"integer key", {1}, {Index(0)}, Value::Str("x"),
       "unable to resolve a string index in map: invalid key type"},
      {"nested key on a text", {1}, {Key("k"), Key("x")}, Value::Str("x"), "type Str does not support string indexing"},
      {"unconvertible value", {1}, {Key("k")}, Value::Duration(5),
       "unsupported type time.Duration for set operation; current value type is Str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the positions are reset between rows. The dictionary can be kept because each row also
    // verifies that it did not change.
    p1_.AttributeIndices().FromRaw(c.positions);
    const std::string before = State();
    Error err = Write(p1_, c.keys, c.value);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(State(), before);
  }
}

TEST_F(AttributesTest, KeyIndexOutsideTheStringTable) {
  AddAttribute(9, Value::Str("bad"));  // position 3
  p1_.AttributeIndices().Append(3);
  const std::string before = State();
  EXPECT_EQ(ReadAttributes(dict(), p1_.AttributeIndices()).error().Message(), "key string index 9 out of bounds [0, 4)");
  // The read fails although position 1, which comes first, already answers k. A bad key anywhere
  // in the list fails the whole read.
  EXPECT_EQ(Read(p1_, {Key("k")}).error().Message(), "key string index 9 out of bounds [0, 4)");
  EXPECT_EQ(Write(p1_, {Key("k")}, Value::Str("x")).Message(), "key string index 9 out of bounds [0, 4)");
  EXPECT_EQ(State(), before);
}

// An attribute whose value is a string-table reference reads, and is taken over by a keyed write,
// as its text.
TEST_F(AttributesTest, ValuesGivenAsStringReferences) {
  pprofile::KeyValueAndUnit kv = dict_.AttributeTable().AppendEmpty();  // position 3
  kv.SetKeyStrindex(3);
  // Sets the reference form of the value directly in the underlying record; 2 is the string
  // position of "v".
  kv.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(2);
  p2_.AttributeIndices().Append(3);
  auto v = Read(p2_, {Key("j")});
  ASSERT_OK(v);
  EXPECT_EQ(v->AsString(), "v");
  // A list index on the copied text fails: the reference was resolved to a text, not kept empty.
  EXPECT_EQ(Write(p2_, {Key("j"), Key("x")}, Value::Int(1)).Message(), "type Str does not support string indexing");

  // Position 40 lies outside the four strings. The write below targets another key, n, and still
  // fails on this value of j.
  kv.orig()->Value.Value.emplace<pi::AnyValue::kValueStringValueStrindex>(40);
  const std::string before = State();
  EXPECT_EQ(Write(p2_, {Key("n")}, Value::Int(1)).Message(), "value string index 40 out of bounds [0, 4)");
  EXPECT_EQ(State(), before);
}

// The keyed write's position step compares key positions, its value step key texts: with one key
// text at two positions a write adds a second attribute of that key.
TEST_F(AttributesTest, OneKeyTextAtTwoPositions) {
  dict_.StringTable().Append(std::string("k"));  // position 4
  AddAttribute(4, Value::Str("other"));          // position 3
  p1_.AttributeIndices().FromRaw(std::vector<int32_t>{3});
  // The text k is found at string position 1, while the profile's entry uses position 4. The two
  // do not match, so entry 4 is appended and the list becomes [3,4] instead of [4].
  ASSERT_OK(Write(p1_, {Key("k")}, Value::Str("w")));
  EXPECT_EQ(State(), "strings=[,k,v,j,k] attrs=[=,k=v,j=7,k=other,k=w] p1=[3,4] p2=[]");
}

TEST_F(AttributesTest, WholeMapWrites) {
  p1_.AttributeIndices().FromRaw(std::vector<int32_t>{1, 2});
  auto m = pcommon::NewMap();
  m.PutStr("b", "1");
  m.PutStr("k", "v");
  // The map replaces the whole list: b=1 is new and becomes entry 3, k=v is found at 1, and j
  // drops out of the profile while its entry stays in the table.
  ASSERT_OK(WriteAttributes(dict(), p1_.AttributeIndices(), Value::PMap(m)));
  EXPECT_EQ(State(), "strings=[,k,v,j,b] attrs=[=,k=v,j=7,b=1] p1=[3,1] p2=[]");

  // A plain map is converted (keys in order); nil removes every attribute.
  auto plain = std::make_shared<ktlcommon::PlainMap>();
  plain->emplace("j", Value::Int(7));
  ASSERT_OK(WriteAttributes(dict(), p1_.AttributeIndices(), Value::Map(plain)));
  // j=7 equals the existing entry 2, so that entry is reused.
  EXPECT_EQ(Positions(p1_), "[2]");
  ASSERT_OK(WriteAttributes(dict(), p1_.AttributeIndices(), Value()));
  EXPECT_EQ(Positions(p1_), "[]");

  // A value GetMap refuses changes nothing.
  p1_.AttributeIndices().Append(1);
  const std::string before = State();
  EXPECT_EQ(WriteAttributes(dict(), p1_.AttributeIndices(), Value::Str("x")).Message(),
            "failed to convert type string into pcommon.Map");
  EXPECT_EQ(State(), before);

  // The whole-map read gives a copy: writing it back is the same attributes.
  p1_.AttributeIndices().FromRaw(std::vector<int32_t>{2, 1});
  auto read = ReadAttributes(dict(), p1_.AttributeIndices());
  ASSERT_OK(read);
  ASSERT_OK(WriteAttributes(dict(), p1_.AttributeIndices(), read->Own()));
  // Both attributes are found again at 2 and 1, so the table does not grow and the order of
  // positions is kept.
  EXPECT_EQ(State(), "strings=[,k,v,j,b] attrs=[=,k=v,j=7,b=1] p1=[2,1] p2=[]");
}

}  // namespace
}  // namespace kes::ctxprofilecommon
